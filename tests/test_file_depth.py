"""The shared JSON files nest at most 1,000 levels of arrays and objects: every such file is read
and written whatever the depth of the caller's stack and the interpreter's recursion limit, and a
file that nests deeper is one that does not decode."""
import json

import pytest

from support.subproc import run_python

AT_DEPTH = r"""
import json, logging, os, sys
import core
from core import _File
from support.depth import at_depth, deepest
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


def value(levels):
    made = []
    for _ in range(levels - 1):
        made = [made]
    return made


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
        results[name] = outcome(lambda: _File.Json.write(path, value(levels)))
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
        "logged": ["Read Corrupted Settings: %s" % (tmp_path / "settings.json")]}
