"""A named pipe where the module reads or writes a file: at the settings file's path, at
the statistics file's path, in the projects folder under a project's name, or in place of
the current project's file. Opening a pipe that nobody writes waits for good; the module
refuses it at once with a log line, as it refuses a folder there, and leaves it as it is.

Each host runs in a child interpreter with a time-out, so a hang fails the test.
"""
import json
import os
import stat

import pytest

from support.subproc import run_python, spawn_python

HOST = """
import json, logging, os
from support.logs import RootRecords
records = RootRecords()
logging.getLogger().addHandler(records)
logging.getLogger().setLevel(logging.DEBUG)
import core
from support.api_env import TempEnvironment, node, project_form, record, record_events, rule
from support.fake_operator import FakeOperator, scene_from_text

env = TempEnvironment({folder!r})
alpha = os.path.join(env.get_projects_directory(), "alpha.json")
form = record(rules=[rule("a1fa000000000001", "Alpha 1")], pattern=[node("a1fa000000000001")],
              directory={out!r}, options={{"selected": "fbx"}})
with open(alpha, "w") as f:
    json.dump(project_form("Alpha", "alpha.json", records={{"100": form}}, selected=100), f)
pipe = {{"settings": env.get_settings_file(), "statistics": env.get_statistics_file(),
         "projects": os.path.join(env.get_projects_directory(), "beta.json")}}.get({place!r}, alpha)
if {place!r} != "current":
    os.mkfifo(pipe)
op = FakeOperator(scene_from_text("Car : mesh"), selection=["|Car"], log=False)
api = core.Api(op, env, export_options=[core.Parameters.Options("fbx", "FBX", "", ())])
api.settings.export.mode = core.Constants.Export.Mode.Project
fired = record_events(api)
assert api.settings.workspace.project == "alpha.json"
if {place!r} == "current":
    original = open(alpha, "rb").read()
    os.remove(alpha)
    {make}(alpha)
result = {{"pipe": pipe, "inode": os.lstat(pipe).st_ino}}
{action}
api.shutdown()
result["log"] = records.settle()
print(json.dumps(result))
"""

ACTIONS = {
    "start": """
api.settings.write()
api.statistics.write()
result["listed"] = sorted(h.filename for h in api.project.get_headers())
""",
    "delete_current": "api.project.delete_current()",
    "get_clone": """
clone = api.project.get_clone()
result["clone"] = [r["name"] for r in clone.history.get_record().data["rules"]]
""",
    "export": """
api.export.start()
result["fired"] = fired
result["exported"] = os.listdir({out!r})
""",
}


@pytest.mark.parametrize("place, action", [
    ("settings", "start"), ("statistics", "start"), ("projects", "start"),
    ("current", "delete_current"), ("current", "get_clone"), ("current", "export"),
], ids=["settings file at start", "statistics file at start", "a project's name at start",
        "delete_current", "get_clone", "export"])
def test_a_named_pipe_is_refused_at_once_and_left_as_it_is(tmp_path, place, action):
    folder, out = tmp_path / "work", tmp_path / "out"
    out.mkdir()
    code = HOST.format(folder=str(folder), out=str(out), place=place, make="os.mkfifo",
                       action=ACTIONS[action].format(out=str(out)))
    result = json.loads(run_python(code, timeout=60).stdout.splitlines()[-1])
    pipe = result["pipe"]
    after = os.lstat(pipe)
    assert stat.S_ISFIFO(after.st_mode) and after.st_ino == result["inode"]
    assert not os.path.exists(os.path.join(os.path.dirname(pipe), ".corrupted"))
    refused = "OSError: [Errno 22] Not a regular file: %r" % pipe
    if action == "start":
        # Every read and write of that file is refused; the rest of the host goes on.
        assert refused in result["log"]
        assert result["listed"] == ["alpha.json"]
    elif action == "delete_current":
        assert refused in result["log"]
    elif action == "get_clone":
        assert result["clone"] == ["Alpha 1"]   # the project as this host holds it
    else:
        assert result["fired"] == ["export_success"] and result["exported"]


REFUSED_DELETE = """
def as_held():
    current = api.project.get_current()
    return {"listed": [h.filename for h in api.project.get_headers()],
            "current": [current.filename, current.deleted, api.settings.workspace.project]}

api.project.delete_current()
result["refused"] = as_held()
(os.rmdir if os.path.isdir(alpha) else os.remove)(alpha)
with open(alpha, "wb") as f:              # the untouched file is back
    f.write(original)
result["back"] = as_held()
api.project.delete_current()
with open(alpha, encoding="utf-8") as f:
    result["deleted"] = json.load(f)["deleted"]
"""


@pytest.mark.parametrize("make", ["os.mkfifo", "os.mkdir"], ids=["named pipe", "folder"])
def test_a_refused_delete_of_the_current_project_changes_nothing(tmp_path, make):
    folder, out = tmp_path / "work", tmp_path / "out"
    out.mkdir()
    code = HOST.format(folder=str(folder), out=str(out), place="current", make=make,
                       action=REFUSED_DELETE)
    result = json.loads(run_python(code, timeout=60).stdout.splitlines()[-1])
    held = {"listed": ["alpha.json"], "current": ["alpha.json", False, "alpha.json"]}
    assert result["refused"] == held and result["back"] == held
    refused = ("OSError: [Errno 22] Not a regular file" if make == "os.mkfifo"
               else "IsADirectoryError: [Errno 21] Is a directory")
    assert "%s: %r" % (refused, result["pipe"]) in result["log"]
    assert "Current Project Not Deleted, Its File Was Not Written: %r" % result["pipe"] in (
        result["log"])
    assert result["deleted"] is True          # and deleted at the next call


# -- a named pipe put at the path while the file is written ---------------------------------

SWAPPER = """
import os, sys, time
path = sys.argv[1]
folder = os.path.dirname(path)
spare_file, spare_pipe = os.path.join(folder, "spare-file"), os.path.join(folder, "spare-pipe")
placed = destroyed = 0


def hold():
    until = time.perf_counter() + 0.0002
    while time.perf_counter() < until:
        pass


print("ready", flush=True)
while not os.path.exists(os.path.join(folder, "stop")):
    with open(spare_file, "w") as f:
        f.write("{}")
    os.replace(spare_file, path)
    os.mkfifo(spare_pipe)
    pipe = os.open(spare_pipe, os.O_RDONLY | os.O_NONBLOCK)   # never waits for a writer
    hold()
    os.replace(spare_pipe, path)
    placed += 1
    hold()
    # Nothing but the writer renames over the path while the pipe is there: a pipe
    # without a name left was replaced by its file.
    destroyed += os.fstat(pipe).st_nlink == 0
    os.close(pipe)
print(placed, destroyed, flush=True)
"""

WRITER = """
import os, sys, time
import core
path = sys.argv[1]
written = refused = 0
end = time.monotonic() + 1.0
while time.monotonic() < end:
    try:
        core._File.Json.write(path, {"a": 1})
        written += 1
    except OSError as e:
        assert "Not a regular file" in str(e), e
        refused += 1
open(os.path.join(os.path.dirname(path), "stop"), "w").close()
print(written, refused)
"""


def test_a_named_pipe_put_at_the_path_while_the_file_is_written_is_never_replaced(tmp_path):
    # Another process swaps the path between a file and a new named pipe as fast as it
    # can, while this one writes the file: every save of the settings, the statistics
    # and the projects writes this way. Checked before the write, a pipe put there
    # just after the check was replaced by the rename, hundreds of times a second.
    path = tmp_path / "settings.json"
    path.write_text("{}")
    swapper = spawn_python(SWAPPER.replace("sys.argv[1]", repr(str(path))))
    try:
        assert swapper.stdout.readline() == "ready\n", swapper.stderr.read()
        writer = run_python(WRITER.replace("sys.argv[1]", repr(str(path))), timeout=60)
        written, refused = map(int, writer.stdout.split())
        out, err = swapper.communicate(timeout=60)
    finally:
        swapper.kill()
    placed, destroyed = map(int, out.split())
    assert placed > 100 and written > 0 and refused > 0, (placed, written, refused, err)
    assert destroyed == 0, "%d of %d named pipes replaced" % (destroyed, placed)
    # What stands at the path is the last pipe, or a whole file.
    if not stat.S_ISFIFO(os.lstat(path).st_mode):
        assert json.loads(path.read_text()) in ({}, {"a": 1})
