"""The shared JSON files nest at most 1,000 levels of arrays and objects: every such file is read
and written whatever the depth of the caller's stack and the interpreter's recursion limit, and a
file that nests deeper is one that does not decode."""
import json
import os
import sys

import pytest

import core
from support.api_env import TempEnvironment
from support.depth import lists
from support.fake_operator import FakeOperator, scene_from_dict
from support.subproc import run_python

AT_DEPTH = r"""
import json, logging, os, sys
import core
from core import _File
from support.depth import at_depth, deepest, lists
from support.logs import RootRecords

folder, frames, limit = ARGS
records = RootRecords()
logging.getLogger().addHandler(records)


class Env:
    target, scope = "maya", "2023.1"

    def __init__(self, path):
        self.path = path

    def get_settings_file(self):
        return self.path


def text(levels, inner="[]"):
    return "[" * (levels - 1) + inner + "]" * (levels - 1)


def outcome(work):
    try:
        work()
        return "ok"
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)


def work():
    results = {}
    path = os.path.join(folder, "f.json")
    for name, content in [("read 1000", text(1000)), ("read 1001", text(1001)),
                          ("read 3000", text(3000)),
                          ("brackets in a text", text(999, '["[[[{{\\"\\\\"]')),
                          ("read 1001, cut off", text(1001)[:-1])]:
        with open(path, "w") as f:
            f.write(content)
        results[name] = outcome(lambda: _File.Json.read(path))
    for name, levels in [("write 1000", 1000), ("write 1001", 1001)]:
        with open(path, "w") as f:
            f.write("{}")
        results[name] = outcome(lambda: _File.Json.write(path, lists(levels)))
        with open(path) as f:
            results[name] += " / " + ("as it was" if f.read() == "{}" else "written")
    settings = os.path.join(folder, "settings.json")
    with open(settings, "w") as f:
        f.write('{"check": %s}' % text(1000))
    core._Settings(Env(settings))
    results["settings moved"] = os.listdir(os.path.join(folder, ".corrupted"))
    return results


sys.setrecursionlimit(limit)
budget = deepest()
results = at_depth(frames, work)
results["budget"] = deepest() == budget
results["logged"] = records.settle()
print(json.dumps(results))
"""


@pytest.mark.parametrize("frames, limit", [(0, 1000), (30, 1000), (950, 1000), (0, 20000),
                                           (5000, 20000), (0, 200)])
def test_files_nest_1000_levels_whatever_the_callers_depth(tmp_path, frames, limit):
    args = f"ARGS = {str(tmp_path)!r}, {frames}, {limit}\n"
    out = json.loads(run_python(args + AT_DEPTH, timeout=60).stdout)
    too_deep = "JSONDecodeError: Nested too deeply: line 1 column 1001 (char 1000)"
    [moved] = out.pop("settings moved")
    assert moved.startswith("settings-") and moved.endswith(".json")
    assert out == {
        "read 1000": "ok", "read 1001": too_deep, "read 3000": too_deep,
        "brackets in a text": "ok", "read 1001, cut off": too_deep,
        "write 1000": "ok / written",
        "write 1001": "RecursionError: maximum recursion depth exceeded while encoding a JSON "
                      "object / as it was",
        "budget": True,
        "logged": ["Read Corrupted Settings, Nested Too Deeply: %s" % (tmp_path / "settings.json")]}


# --- settings and project files through the `Api`, whatever the caller's depth ----------------
#
# Each kind of file holds up to 1,000 levels wherever its deep value stands: a settings file's
# check list or preset, a project's export options, a rule's parameter values or its pattern
# tree. A host session reads it, applies it, copies it, compares it and writes it back whole
# from a shallow stack or from 300 or 950 frames deep.

DEEP_FILES = r"""
import json, logging, os, sys
import core
from support.api_env import TempEnvironment, node, record, rule, write_project
from support.depth import at_depth, deepest, lists
from support.fake_operator import FakeOperator, scene_from_dict
from support.logs import RootRecords

folder, frames, where, file_levels = ARGS
logs = RootRecords()
logging.getLogger().addHandler(logs)
STAMP = "0000000000000001"


def chain(levels):
    # A pattern tree `levels` entries deep, each the only child of the one above.
    tree = node(STAMP)
    for _ in range(levels - 1):
        tree = node(STAMP, tree)
    return tree


def parameters(value):
    return [{"as_info": False, "state": {"limit": {"value": value}}}]


# Where the deep value stands, and the levels around it: (file levels above it, how to place it).
entry = lambda value: {"enabled": True, "opened": False, "parameters": parameters(value)}
SETTINGS = {  # top, check, list, entry, parameters, set, state, limit: 8; a preset adds 2
    "check list": (8, lambda v: {"list": {"x.X": entry(v)}, "presets": []}),
    "preset": (10, lambda v: {"list": {}, "presets": [
        {"stamp": "5e75e75e75e75e75", "changed": 1.0, "name": "Deep", "list": {"x.X": entry(v)}}]}),
}
PROJECT = {  # top, records, record, export, options: 5; rules, rule, checklist ...: 11
    "export options": (5, lambda rec, v: rec["export"].update(options={"deep": v})),
    "parameter value": (11, lambda rec, v: rec["rules"][0]["checklist"].update({"x.X": entry(v)})),
    "pattern tree": (3, None),
}

env = TempEnvironment(folder)
sys.setrecursionlimit(20000)                      # the test's own json builds the files
if where in SETTINGS:
    above, place = SETTINGS[where]
    check = dict(mode=0, directories=[], **place(lists(file_levels - above)))
    settings = {"version": 4, "check": check}
    with open(env.get_settings_file(), "w", encoding="utf-8") as file:
        json.dump(settings, file, indent=2)
else:
    above, place = PROJECT[where]
    rec = record(rules=[rule(STAMP, "asset", "A")], pattern=[node(STAMP)])
    if place:
        place(rec, lists(file_levels - above))
    else:  # each entry of the tree is an object and its children a list: 2 levels a step
        rec["pattern"] = [chain((file_levels - above) // 2)]
    name = write_project(env, "Deep", records={1765700000: rec})
sys.setrecursionlimit(1000)


def session():
    api = core.Api(FakeOperator(scene_from_dict({})), env)
    done = {}
    if where in SETTINGS:
        api.validator.checklist.workspace.preset.sync_applied()   # compares configurations
        api.settings.write()
        done["presets"] = [(p.name, p.applied) for p in api.settings.check.presets]
        return done
    done["current"] = api.project.get_current().filename
    clone = api.project.get_clone()
    clone.name = "Copy"
    clone.save()
    current = api.project.get_current()
    done["changed"] = current.history.get_record().is_changed()
    current.description = "saved again"
    current.save()
    done["sent"] = str(api.http.projects_request())   # read below, with the test's own json
    return done


budget = deepest()
done = at_depth(frames, session)
done["budget"] = deepest() == budget
done["logged"] = [line for line in logs.settle() if "Incompatible Settings Version" not in line]
sys.setrecursionlimit(20000)
if "sent" in done:
    done["sent"] = len(json.loads(done["sent"])["projects"])
files = {}
for top, _, names in os.walk(folder):
    for name in names:
        if name.endswith(".json"):
            with open(os.path.join(top, name), encoding="utf-8") as file:
                files[os.path.relpath(os.path.join(top, name), folder)] = json.load(file)
done["files"] = files
print(json.dumps(done))
"""


def levels(value):
    """How deep `value` nests, counting arrays and objects."""
    inner = value.values() if isinstance(value, dict) else value if isinstance(value, list) else ()
    return 1 + max(map(levels, inner), default=0) if isinstance(value, (dict, list)) else 0


def run_deep(tmp_path, frames, where, file_levels):
    args = f"ARGS = {str(tmp_path)!r}, {frames}, {where!r}, {file_levels}\n"
    return json.loads(run_python(args + DEEP_FILES, timeout=120).stdout)


@pytest.fixture
def json_of_any_depth():
    """The test's own reading of the deep files it compares (the module needs no such help)."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(20000)
    yield
    sys.setrecursionlimit(limit)


@pytest.mark.parametrize("frames", [0, 300, 950])
@pytest.mark.parametrize("where", ["check list", "preset"])
def test_a_settings_file_of_1000_levels_is_written_back_whole(tmp_path, frames, where,
                                                             json_of_any_depth):
    out = run_deep(tmp_path, frames, where, 1000)
    assert out["logged"] == [] and out["budget"]
    settings = out["files"]["settings.json"]
    assert levels(settings) == 1000
    assert out["presets"] == ([["Deep", False]] if where == "preset" else [])
    check = settings["check"]
    form = check["presets"][0]["list"] if where == "preset" else check["list"]
    value = form["x.X"]["parameters"][0]["state"]["limit"]["value"]
    assert levels(value) == 1000 - (10 if where == "preset" else 8)


# (A pattern tree 498 levels deep is applied from 300 frames deep, not 950: the scan's own
# walk of the pattern it builds takes the caller's budget.)
@pytest.mark.parametrize("where, frames", [
    (where, frames) for where in ("export options", "parameter value", "pattern tree")
    for frames in (0, 300, 950) if (where, frames) != ("pattern tree", 950)])
def test_a_project_file_of_1000_levels_is_applied_and_saved_whole(tmp_path, frames, where,
                                                                 json_of_any_depth):
    out = run_deep(tmp_path, frames, where, 1000)
    files = out.pop("files")
    assert out == {"current": "deep_%08x.json" % 0xA001, "changed": False, "sent": 2,
                   "budget": True, "logged": []}
    projects = {form["name"]: form for name, form in files.items() if name.startswith("projects/")}
    assert sorted(projects) == ["Copy", "Deep"]           # the clone saved beside it
    assert projects["Deep"]["description"] == "saved again"
    for form in projects.values():
        assert levels(form) == 1000


@pytest.mark.parametrize("frames", [0, 950])
def test_a_project_file_nested_deeper_is_moved_aside_as_nested_too_deeply(tmp_path, frames,
                                                                          json_of_any_depth):
    out = run_deep(tmp_path, frames, "export options", 1001)
    path = tmp_path / "projects" / ("deep_%08x.json" % 0xA001)
    assert out["logged"] == ["Read Corrupted Project, Nested Too Deeply: %s" % path]
    assert out["current"] == "" and not path.exists()
    [moved] = os.listdir(tmp_path / "projects" / ".corrupted")
    assert moved.startswith("deep_%08x-" % 0xA001)


def test_a_settings_write_that_would_nest_deeper_leaves_the_file(tmp_path, root_records,
                                                                 json_of_any_depth):
    # A preset holds the check list two levels deeper than the "list" section does.
    env = TempEnvironment(tmp_path)
    entry = {"enabled": True, "opened": False,
             "parameters": [{"as_info": False, "state": {"limit": {"value": lists(999 - 8)}}}]}
    settings = {"version": 4, "check": {"mode": 0, "directories": [], "list": {"x.X": entry},
                                        "presets": []}}
    with open(env.get_settings_file(), "w", encoding="utf-8") as file:
        json.dump(settings, file)
    before = open(env.get_settings_file(), "rb").read()
    api = core.Api(FakeOperator(scene_from_dict({})), env)
    api.validator.checklist.workspace.preset.create("Deeper")
    api.settings.write()
    assert root_records.settle() == [
        "RecursionError: maximum recursion depth exceeded while encoding a JSON object"]
    assert open(env.get_settings_file(), "rb").read() == before
    assert [preset.name for preset in api.settings.check.presets] == ["Deeper"]


def test_a_settings_file_nested_too_deeply_that_a_write_meets_is_kept_aside(tmp_path,
                                                                            root_records):
    env = TempEnvironment(tmp_path)
    api = core.Api(FakeOperator(scene_from_dict({})), env)
    root_records.settle()
    root_records.messages.clear()                    # the first run's warning
    damaged = ("[" * 1001 + "]" * 1001).encode()
    with open(env.get_settings_file(), "wb") as file:
        file.write(damaged)
    api.settings.write()
    assert root_records.settle() == [
        "Read Corrupted Settings, Nested Too Deeply: %s" % env.get_settings_file()]
    [kept] = os.listdir(tmp_path / ".corrupted")
    assert (tmp_path / ".corrupted" / kept).read_bytes() == damaged
    with open(env.get_settings_file(), encoding="utf-8") as file:
        assert json.load(file)["version"] == 4
