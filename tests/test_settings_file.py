"""The settings store: reading with its version and shape tests, writing through the access
queue, sections and defaults, and several processes sharing one settings file."""
import json
import os
import subprocess

import pytest

import core
from support.preload import UNLOCKED
from support.subproc import spawn_python

S = core._Settings

DEFAULTS = {
    "version": 4,
    "check": {"directories": [], "mode": 0, "list": {}, "presets": []},
    "export": {"mode": 0, "directory": "~"},
    "workspace": {"project": "", "check_updates": False},
    "server": {"enabled": False, "host": "localhost", "port": 8080, "erase_sent": False},
}


class Env:
    def __init__(self, path, target="maya", scope="2023.1"):
        self.path, self.target, self.scope = str(path), target, scope

    def get_settings_file(self):
        return self.path


@pytest.fixture(autouse=True)
def server_variable(monkeypatch):
    monkeypatch.setenv("VARNO-SERVER", "before")


@pytest.fixture
def path(tmp_path):
    return tmp_path / "settings.json"


def store(content):
    """Writes `content` as the settings file content: JSON for values, raw for bytes."""

    def put(path):
        path.write_bytes(content if isinstance(content, bytes) else
                         json.dumps(content, indent=2, ensure_ascii=False).encode())

    return put


def corrupted(path):
    folder = path.parent / ".corrupted"
    return sorted(p.read_bytes() for p in folder.iterdir()) if folder.exists() else []


def read(path):
    return json.loads(path.read_text(encoding="utf-8"))


def test_defaults_without_a_file(path, root_records):
    settings = S(Env(path))
    assert settings.data == DEFAULTS and list(settings.data) == list(DEFAULTS)
    assert not path.exists() and os.environ["VARNO-SERVER"] == "localhost:8080"
    assert root_records.settle() == ["Incompatible Settings Version - " + str(path)]
    assert settings.version == S.version == 4
    assert settings.urls.latest.endswith("/validator/downloads/maya/2023.1/latest/")
    settings.write()
    assert read(path) == DEFAULTS


@pytest.mark.parametrize("content", [{"version": 3, "check": {"mode": 1}}, {"check": {"mode": 1}},
                                     {"version": "4", "check": {"mode": 1}}, {}])
def test_a_file_of_another_version_is_kept_until_written_and_backed_up(path, root_records,
                                                                       content):
    store(content)(path)
    before = path.read_bytes()
    settings = S(Env(path))
    assert settings.data == DEFAULTS and path.read_bytes() == before
    assert root_records.settle() == ["Incompatible Settings Version - " + str(path)]
    settings.write()
    assert read(path) == DEFAULTS and corrupted(path) == [before]
    settings.write()
    assert len(corrupted(path)) == 1  # a file of the current version is not copied


def test_version_four_as_a_float_is_accepted(path):
    store({"version": 4.0, "check": {"mode": 1}})(path)
    assert S(Env(path)).check.mode == 1


@pytest.mark.parametrize("content", [[1, 2], "text", 4, None, True])
def test_a_file_that_is_not_an_object_is_moved_aside(path, root_records, content):
    store(content)(path)
    before = path.read_bytes()
    settings = S(Env(path))
    assert settings.data == DEFAULTS and not path.exists() and corrupted(path) == [before]
    assert root_records.settle() == ["Incompatible Settings File"]
    settings.write()
    assert read(path) == DEFAULTS


def test_a_file_that_turns_into_no_object_before_a_write(path, root_records):
    store(DEFAULTS)(path)
    settings = S(Env(path))
    settings.workspace.project = "p.json"
    store([1])(path)  # written by someone else meanwhile
    settings.write()
    assert read(path)["workspace"]["project"] == "p.json"
    assert corrupted(path) == [b"[\n  1\n]"]
    assert root_records.settle() == ["Incompatible Settings File"]


@pytest.mark.parametrize("content", [b"", b"{\"version\": 4,", b"\xff\xfe{}", b"{}{}"])
def test_an_unreadable_file_is_moved_aside(path, root_records, content):
    store(content)(path)
    settings = S(Env(path))
    assert settings.data == DEFAULTS and not path.exists() and corrupted(path) == [content]
    assert root_records.settle() == ["Read Corrupted Settings: " + str(path)]
    settings.write()
    assert read(path) == DEFAULTS


def trailing_comma(path):
    """The bytes a hand edit leaves that puts a comma after the last member of the JSON
    object in the file at `path`."""
    text = path.read_text(encoding="utf-8").rstrip()
    assert text.endswith("}")
    return (text[:-1].rstrip() + ",\n}\n").encode()


@pytest.mark.parametrize("damage", [trailing_comma, lambda path: b"", lambda path: b"\xff{}"],
                         ids=["trailing comma", "emptied", "not utf-8"])
def test_a_file_damaged_while_the_host_runs_is_kept_aside_and_replaced(path, root_records,
                                                                       damage):
    store(USER)(path)
    settings = S(Env(path))
    settings.check.presets.add("before", S.Check.Config({}))
    settings.write()
    damaged = damage(path)
    path.write_bytes(damaged)
    root_records.settle()
    root_records.messages.clear()
    settings.check.presets.add("after", S.Check.Config({}))
    settings.write()
    written = read(path)
    assert written == settings.data and written["export"] == USER["export"]
    assert [p["name"] for p in written["check"]["presets"]] == ["after", "before"]
    assert corrupted(path) == [damaged]
    assert root_records.settle() == ["Read Corrupted Settings: " + str(path)]
    root_records.messages.clear()
    # the same damage met again is logged again and kept once; another one is kept beside it,
    # even within the same second
    for again in (damaged, damaged, b"{"):
        path.write_bytes(again)
        settings.write()
        assert read(path) == settings.data
    assert corrupted(path) == sorted([damaged, b"{"])
    assert root_records.settle() == ["Read Corrupted Settings: " + str(path)] * 3


def test_a_write_that_fails_after_keeping_a_damaged_file_keeps_it_once(path, root_records):
    settings = S(Env(path))
    settings.export.directory = {"no JSON form"}
    path.write_bytes(b"{oops")
    root_records.settle()
    root_records.messages.clear()
    settings.write()
    settings.write()
    assert path.read_bytes() == b"{oops" and corrupted(path) == [b"{oops"]
    logged = root_records.settle()
    assert logged[0::2] == ["Read Corrupted Settings: " + str(path)] * 2
    assert len(logged) == 4 and all(m.startswith("TypeError: ") for m in logged[1::2])


def test_a_missing_folder_is_logged_on_reading_and_writing(tmp_path, root_records):
    path = tmp_path / "missing" / "settings.json"
    settings = S(Env(path))
    settings.write()
    assert not path.parent.exists()
    messages = root_records.settle()
    assert len(messages) == 2 and all(m.startswith("FileNotFoundError: ") for m in messages)


def test_a_failing_data_leaves_the_file_as_it_was(path, root_records):
    store(DEFAULTS)(path)
    before = path.read_bytes()
    settings = S(Env(path))
    settings.export = object()
    settings.write()
    assert path.read_bytes() == before
    assert root_records.settle()[-1].startswith("AttributeError: ")


def test_sections_hold_values_unconverted_and_drop_unknown_keys(path):
    store({"version": 4, "extra": 1,
           "check": {"mode": 7, "other": True},
           "export": {"mode": 2, "directory": 5, "x": 1},
           "workspace": {"check_updates": True, "y": 2},
           "server": {"port": "80", "z": 3}})(path)
    settings = S(Env(path))
    assert (settings.check.mode, settings.export.mode, settings.export.directory) == (7, 2, 5)
    assert (settings.workspace.project, settings.workspace.check_updates) == ("", True)
    settings.write()
    written = read(path)
    assert list(written) == ["version", "check", "export", "workspace", "server"]
    assert written["check"] == {"directories": [], "mode": 7, "list": {}, "presets": []}
    assert written["export"] == {"mode": 2, "directory": 5}
    assert written["workspace"] == {"project": "", "check_updates": True}
    assert written["server"]["port"] == "80" and "z" not in written["server"]


def test_changes_reach_the_file_only_when_written(path):
    S(Env(path)).write()
    settings = S(Env(path))
    settings.export.directory = "~/out"
    assert read(path)["export"]["directory"] == "~"
    settings.write()
    assert read(path)["export"]["directory"] == "~/out"


def test_round_trip_is_byte_for_byte(path, tmp_path):
    checks = tmp_path / "checks"
    checks.mkdir()
    content = {
        "version": 4,
        "check": {
            "directories": [{"name": "Мои проверки", "path": str(checks), "enabled": False}],
            "mode": 1,
            "list": {"mesh.normals": {"enabled": True, "opened": True, "parameters": [
                {"as_info": False, "state": {"angle": 12.5, "names": ["ёж", "a"]}}]}},
            "presets": [
                {"stamp": "fedcba9876543210", "changed": 0.0, "name": "base", "list": {}},
                {"stamp": "0123456789abcdef", "changed": 1700000000.25, "name": "Ящик",
                 "list": {"a": {"enabled": True, "opened": False, "parameters": []}}},
            ],
        },
        "export": {"mode": 1, "directory": "~/экспорт"},
        "workspace": {"project": "Проект_0a1b2c3d.json", "check_updates": True},
        "server": {"enabled": True, "host": "server.local", "port": 9000, "erase_sent": True},
    }
    store(content)(path)
    before = path.read_bytes()
    S(Env(path)).write()
    assert path.read_bytes() == before


def test_stored_directories_are_normalised_and_filtered_on_the_next_write(path, tmp_path,
                                                                         monkeypatch):
    (tmp_path / "a").mkdir()
    monkeypatch.chdir(tmp_path)
    store({"version": 4, "check": {"directories": [
        {"name": "rel", "path": "a/."}, {"name": "again", "path": str(tmp_path / "a")},
        {"name": "gone", "path": str(tmp_path / "gone")}]}})(path)
    settings = S(Env(path))
    settings.check.directories.embed(core)  # the built-in entry is never stored
    settings.write()
    assert read(path)["check"]["directories"] == [
        {"name": "rel", "path": str(tmp_path / "a"), "enabled": True}]


@pytest.mark.parametrize("stored, expected", [
    ({"check": []}, DEFAULTS["check"]),
    ({"check": "x", "export": [1], "workspace": 5, "server": None}, DEFAULTS["check"]),
    ({"check": {"directories": "abc", "mode": 1}},
     {"directories": [], "mode": 1, "list": {}, "presets": []}),
    ({"check": {"directories": 5}}, DEFAULTS["check"]),
    ({"check": {"directories": [5, "x", None, {"path": 7}, {"path": None}]}}, DEFAULTS["check"]),
    ({"check": {"list": [1]}}, DEFAULTS["check"]),
    ({"check": {"list": {"a": 5, "b": {"enabled": True}}}},
     {"directories": [], "mode": 0, "list": {"b": {"enabled": True, "opened": False,
                                                     "parameters": []}}, "presets": []}),
    ({"check": {"presets": ["x", 5, None]}}, DEFAULTS["check"]),
])
def test_a_stored_value_of_the_wrong_shape_falls_back_to_its_defaults(path, root_records, stored,
                                                                     expected):
    store(dict(stored, version=4))(path)
    settings = S(Env(path))
    assert settings.data["check"] == expected
    assert settings.export.data == DEFAULTS["export"]
    messages = root_records.settle()
    assert messages and all(m.startswith("TypeError: ") for m in messages)


def test_a_preset_list_of_the_wrong_shape_gives_an_empty_preset(path, root_records):
    store({"version": 4, "check": {"presets": [
        {"name": "null", "list": None}, {"name": "array", "list": []},
        {"name": "records", "list": {"a": "x", "b": {"enabled": True}}}]}})(path)
    presets = S(Env(path)).check.presets
    assert presets.names == ["array", "null", "records"]
    assert [len(p) for p in presets] == [0, 0, 2] and list(presets)[2].config.data == {
        "b": {"enabled": True, "opened": False, "parameters": []}}
    assert len(root_records.settle()) == 3


def test_check_section_objects_are_built_from_the_file(path, tmp_path):
    (tmp_path / "c").mkdir()
    store({"version": 4, "check": {
        "directories": [{"name": "c", "path": str(tmp_path / "c")}],
        "list": {"a": {"enabled": True}},
        "presets": [{"name": "p", "list": {"a": {"enabled": True}}}]}})(path)
    check = S(Env(path)).check
    assert isinstance(check, S.Check.State)
    assert isinstance(check.directories, S.Check.Directory.List) and check.directories == [
        str(tmp_path / "c")]
    assert isinstance(check.config, S.Check.Config) and check.config.get("a").enabled is True
    assert isinstance(check.presets, S.Check.Presets) and check.presets.names == ["p"]


def test_environment_errors_leave_the_constructor(path):
    class Broken:
        target = "maya"

        def get_settings_file(self):
            return str(path)

        @property
        def scope(self):
            raise RuntimeError("no scope")

    with pytest.raises(RuntimeError):
        S(Broken())


WRITER = """
import json, core
class Env:
    target, scope = "maya", "1"
    def get_settings_file(self):
        return {path!r}
settings = core._Settings(Env())
settings.check.presets.add("{name}", core._Settings.Check.Config({{}}))
for i in range(40):
    settings.workspace.project = "{name}-%d" % i
    settings.export.directory = "{name}" * 200
    settings.write()
print(json.dumps(settings.data))
"""


def test_two_processes_write_whole_settings_in_turns(path, root_records):
    S(Env(path)).write()
    writers = [spawn_python(WRITER.format(path=str(path), name=name)) for name in ("a", "b")]
    held = []
    for writer in writers:
        out, err = writer.communicate(timeout=120)
        assert writer.returncode == 0 and "Error" not in err, err
        held.append(json.loads(out))
    # the settings of the process that wrote last stand whole
    assert read(path) in held and corrupted(path) == []
    assert not [p for p in path.parent.iterdir() if p.name.startswith("settings.json.")]


def test_a_write_waits_for_the_turn_of_another_holder(path):
    S(Env(path)).write()
    before = path.read_bytes()
    code = WRITER.format(path=str(path), name="w").replace("range(40)", "range(1)")
    with core._File.Json.AccessQueue(str(path)):
        writer = spawn_python(code + "\nimport sys; sys.stderr.write('written')\n")
        # the writer is started and constructed its settings only once it had its own turn
        # for reading; it cannot get one while this block holds the file
        try:
            writer.wait(timeout=1.5)
        except Exception:
            pass
        assert writer.poll() is None and path.read_bytes() == before
    out, err = writer.communicate(timeout=120)
    assert writer.returncode == 0 and json.loads(out)["workspace"]["project"] == "w-0"
    assert read(path)["workspace"]["project"] == "w-0"


# --- settings that could not be read are never replaced without a copy ----------------------------


USER = {
    "version": 4,
    "check": {"directories": [], "mode": 1, "list": {}, "presets": []},
    "export": {"mode": 2, "directory": "~/exports"},
    "workspace": {"project": "", "check_updates": True},
    "server": {"enabled": True, "host": "studio.local", "port": 9000, "erase_sent": True},
}

KEPT = "Unread Settings Copied to .corrupted Before Writing: "

HOLDER = """
import time
from core import _File
with _File.Json.AccessQueue({path!r}, write=True):
    print("held", flush=True)
    time.sleep(600)
"""

# A host whose settings read meets the turn of a holder that died without a lock on its markers
# (a build before the markers' locks, whose markers are judged by their age): it waits out the
# queue's time-out, goes on with the defaults, and constructing the Api applies the one project
# and writes the settings, which gets its turn once the dead holder's markers have aged out.
HOST = """
import json, logging, sys
import core
from support.api_env import TempEnvironment, write_project
from support.fake_operator import FakeOperator
from support.logs import RootRecords
records = RootRecords()
logging.getLogger().addHandler(records)
logging.getLogger().setLevel(logging.DEBUG)
env = TempEnvironment({folder!r})
project = write_project(env, "Alpha")
print("ready", flush=True)
sys.stdin.readline()
api = core.Api(FakeOperator(), env)
print(json.dumps({{"project": project, "held": api.settings.data, "logged": records.settle()}}))
"""


def test_a_host_that_timed_out_on_reading_keeps_a_copy_of_the_settings_it_replaces(tmp_path):
    path = tmp_path / "settings.json"
    store(USER)(path)
    before = path.read_bytes()
    host = spawn_python(HOST.format(folder=str(tmp_path)), stdin=subprocess.PIPE)
    holder = None
    try:
        assert host.stdout.readline() == "ready\n", host.stderr.read()
        # the host reads right after the holder dies, well before its markers age out
        holder = spawn_python(HOLDER.format(path=str(path)), env=UNLOCKED)
        assert holder.stdout.readline() == "held\n", holder.stderr.read()
        holder.kill()  # dies in its turn: its unlocked markers stay until they age out
        holder.communicate(timeout=20)
        host.stdin.write("go\n")
        host.stdin.flush()
        out, err = host.communicate(timeout=240)
    finally:
        for proc in (host, holder):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert host.returncode == 0, err
    result = json.loads(out)
    logged = result["logged"]
    assert "AccessQueueTimeout: Await Time for File Access is Out" in logged
    # the defaults were held and the applied project written ...
    assert result["held"]["export"] == DEFAULTS["export"]
    assert read(path)["workspace"]["project"] == result["project"]
    # ... but the user's settings that were never read are kept whole beside the file
    assert corrupted(path) == [before]
    assert KEPT + str(path) in logged
    assert not [p for p in tmp_path.iterdir() if p.name.startswith("settings.json.")]


def test_only_the_first_write_after_an_unread_file_keeps_a_copy(tmp_path, root_records):
    folder = tmp_path / "settings"
    path = folder / "settings.json"
    settings = S(Env(path))  # the folder is missing: the file cannot be read
    assert root_records.settle()[0].startswith("FileNotFoundError: ")
    folder.mkdir()
    store(USER)(path)  # another host writes its settings meanwhile
    before = path.read_bytes()
    settings.export.directory = "~/mine"
    settings.write()
    assert read(path)["export"] == {"mode": 0, "directory": "~/mine"}
    assert corrupted(path) == [before]
    assert root_records.settle()[-1] == KEPT + str(path)
    settings.write()  # the file now holds what this store wrote: nothing more to keep
    assert len(corrupted(path)) == 1



# --- a name too long for the access queue's markers -------------------------------------------


def test_a_settings_file_named_too_long_for_its_markers_is_never_read_nor_replaced(
        tmp_path, root_records):
    # 243 bytes: its lock marker fits, an id marker with a long id does not. Whatever id an
    # access draws, the file is refused, so the user's settings are never read at one access
    # and replaced by the defaults (their bytes kept aside) at another.
    path = tmp_path / ("s" * 238 + ".json")
    store(USER)(path)
    before = path.read_bytes()
    for _ in range(40):
        settings = S(Env(path))
        assert settings.data == DEFAULTS
        settings.export.directory = "~/mine"
        settings.write()
        logged = root_records.settle()
        root_records.messages.clear()
        assert len(logged) == 2 and all(
            m.startswith("OSError: [Errno 36] File name too long: ") for m in logged), logged
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == [path.name]


def test_a_statistics_file_named_too_long_for_its_markers_is_never_read_nor_replaced(
        tmp_path, root_records):
    path = tmp_path / ("t" * 238 + ".json")
    kept = {"version": 1, "checks": [], "validate": [
        {"project": "p.json", "timestamp": 1.0, "speed": 1.0}], "export": []}
    store(kept)(path)
    before = path.read_bytes()

    class StatisticsEnv:
        def get_statistics_file(self):
            return str(path)

    for n in range(40):
        statistics = core._Statistics(StatisticsEnv())
        assert statistics._data["validate"] == []
        statistics.add(core._Statistics.Type.Validate(float(n), 1.0, "q.json"))
        statistics.write()
        logged = root_records.settle()
        root_records.messages.clear()
        assert len(logged) == 2 and all("File name too long" in m for m in logged), logged
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == [path.name]


# --- a host whose settings and statistics files are damaged by hand while it runs ------------

RUNNING_HOST = """
import json, logging, os, sys, types
import core
from support.api_env import TempEnvironment
from support.fake_operator import FakeOperator, scene_from_text
from support.logs import RootRecords
records = RootRecords()
logging.getLogger().addHandler(records)
logging.getLogger().setLevel(logging.DEBUG)
package = os.path.join({folder!r}, "host_checks")
os.makedirs(package)
open(os.path.join(package, "__init__.py"), "w").close()
with open(os.path.join(package, "host_check.py"), "w") as f:
    f.write("import core\\n"
            "class _Base(core.Check.Base):\\n"
            "    category = 'object'\\n"
            "class Passing(_Base):\\n"
            "    class_id, long_name, short_name = 'passing', 'Passing', 'pass'\\n"
            "    def check(self, path, parameters):\\n"
            "        pass\\n")
checks = types.ModuleType("host_checks")
checks.__file__ = os.path.join(package, "__init__.py")
op = FakeOperator(scene_from_text("a : mesh\\n"), selection=["|a"], log=False)
api = core.Api(op, TempEnvironment({folder!r}), checks=checks)
for control in api.validator.checklist.workspace:
    control.enabled = True
    if control.parameters.length == 0:
        control.parameters.append_task()

def session(name):
    api.validator.checklist.workspace.preset.create(name)
    api.settings.write()
    api.validator.start()  # selection mode: records the run and writes the statistics

session("Before")
print("ready", flush=True)
sys.stdin.readline()  # the files are edited by hand now
records.settle()
records.messages.clear()
session("After")
print(json.dumps(records.settle()))
"""


def test_a_host_keeps_its_session_when_its_files_are_damaged_while_it_runs(tmp_path):
    host = spawn_python(RUNNING_HOST.format(folder=str(tmp_path)), stdin=subprocess.PIPE)
    try:
        assert host.stdout.readline() == "ready\n", host.stderr.read()
        damaged = {}
        for name in ("settings.json", "statistics.json"):
            damaged[name] = trailing_comma(tmp_path / name)
            (tmp_path / name).write_bytes(damaged[name])
        host.stdin.write("go\n")
        host.stdin.flush()
        out, err = host.communicate(timeout=120)
    finally:
        if host.poll() is None:
            host.kill()
            host.communicate()
    assert host.returncode == 0, err
    logged = json.loads(out)
    assert [m for m in logged if "Corrupted" in m or "Error" in m] == [
        "Read Corrupted Settings: " + str(tmp_path / "settings.json"),
        "Read Corrupted Statistics: " + str(tmp_path / "statistics.json")]
    presets = read(tmp_path / "settings.json")["check"]["presets"]
    assert [p["name"] for p in presets] == ["After", "Before"]
    statistics = read(tmp_path / "statistics.json")
    assert len(statistics["validate"]) == 2 and len(statistics["checks"]) == 2
    kept = sorted((tmp_path / ".corrupted").iterdir())
    assert [p.name.split("-")[0] for p in kept] == ["settings", "statistics"]
    assert [p.read_bytes() for p in kept] == [damaged["settings.json"], damaged["statistics.json"]]
