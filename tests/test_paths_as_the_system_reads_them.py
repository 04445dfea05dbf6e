"""A shared file's path means what it means to the system: ".." after a linked folder goes where
the system goes, and only names the system resolves to one file share its turn. A write through
a link whose file is gone makes the file at the link's end and keeps the link, as open() does;
where it cannot (a loop, a folder that does not exist), it fails clearly, naming the link, so
sharing never ends silently. A copy into ".corrupted" that cannot be named never blocks the
writes of its file.

Several hosts run in child interpreters with time-outs; every step waits for a handshake (a
line on a pipe), never for a time."""
import errno
import json
import os
import subprocess

import pytest

import core
from core import Error, _File
from support.api_env import TempEnvironment, write_project
from support.fake_operator import FakeOperator
from support.statistics_files import store_at
from support.paths import deep_folder
from support.subproc import run_python, spawn_python, together

Queue = _File.Json.AccessQueue


def queue_names(folder):
    return sorted(n for n in os.listdir(folder) if ".id." in n or n.endswith(".lock")
                  or ".tmp." in n)


class Pointed(TempEnvironment):
    """Its settings and statistics files are the paths it is given."""

    def __init__(self, folder, settings, statistics):
        super().__init__(folder)
        self.settings, self.statistics = str(settings), str(statistics)

    def get_settings_file(self):
        return self.settings

    def get_statistics_file(self):
        return self.statistics


# --- ".." after a linked folder -------------------------------------------------------------------


def linked_folder(tmp_path):
    """host/lnk -> ../real/sub: `host/lnk/../NAME` is `real/NAME` to the system."""
    (tmp_path / "host").mkdir()
    (tmp_path / "real" / "sub").mkdir(parents=True)
    (tmp_path / "host" / "lnk").symlink_to("../real/sub")
    return str(tmp_path / "host" / "lnk") + "/.."


HOST_WRITES = """
import sys
import core
from support.api_env import TempEnvironment
from support.fake_operator import FakeOperator


class Pointed(TempEnvironment):
    def get_settings_file(self):
        return {shared!r} + "/settings.json"

    def get_statistics_file(self):
        return {shared!r} + "/statistics.json"


api = core.Api(FakeOperator(log=False), Pointed({folder!r}))
print("ready", flush=True)
sys.stdin.readline()
for i in range(10):
    api.statistics.add(api.statistics.Type.Checks(1.0 + i, 0.5, "{tag} %d" % i, "pass"))
api.statistics.write()
api.settings.export.directory = "~/{tag}"
api.settings.write()
print("written", flush=True)
"""


def test_dotdot_after_a_linked_folder_reaches_the_file_the_system_opens(tmp_path):
    # The module shortened `host/lnk/../statistics.json` as text to `host/statistics.json`: that
    # host's records never met the shared `real/statistics.json`.
    through = linked_folder(tmp_path)
    real = tmp_path / "real"
    hosts = [spawn_python(HOST_WRITES.format(folder=str(tmp_path / tag), shared=shared, tag=tag),
                          stdin=subprocess.PIPE)
             for tag, shared in (("dotdot", through), ("direct", str(real)))]
    for out, err in together(hosts):         # both write together
        assert out == "written\n" and "Error" not in err, err
    checks = [r["name"] for r in json.loads((real / "statistics.json").read_text())["checks"]]
    assert sorted(checks) == sorted("%s %d" % (tag, i) for tag in ("dotdot", "direct")
                                    for i in range(10))
    assert json.loads((real / "settings.json").read_text())["export"]["directory"] in (
        "~/dotdot", "~/direct")
    assert os.listdir(tmp_path / "host") == ["lnk"]
    assert queue_names(real) == [] and queue_names(real / "sub") == []


def test_only_names_the_system_resolves_to_one_file_share_its_turn(tmp_path):
    through = linked_folder(tmp_path)
    (tmp_path / "host" / "f.json").write_text('{"file": "host"}')
    (tmp_path / "real" / "f.json").write_text('{"file": "real"}')
    with Queue(through + "/f.json", write=True) as data:
        assert data == {"file": "real"}
        assert os.path.exists(tmp_path / "real" / "f.json.lock")
        # Another file, whatever its text: its turn is its own.
        with Queue(str(tmp_path / "host" / "f.json"), write=True, access_timeout=20) as other:
            assert other == {"file": "host"}
            other["written"] = "host"
        # The same file by another name waits for this turn.
        with pytest.raises(Error.AccessQueueTimeout):
            with Queue(str(tmp_path / "real" / "sub" / ".." / "f.json"), access_timeout=0.2):
                pass
        data["written"] = "real"
    assert _File.Json.read(str(tmp_path / "real" / "f.json")) == {"file": "real",
                                                                  "written": "real"}
    assert _File.Json.read(through + "/f.json") == {"file": "real", "written": "real"}
    assert _File.Json.read(str(tmp_path / "host" / "f.json")) == {"file": "host",
                                                                  "written": "host"}
    _File.Json.write(through + "/g.json", {"g": 1})
    assert _File.Json.read(str(tmp_path / "real" / "g.json")) == {"g": 1}
    assert sorted(os.listdir(tmp_path / "host")) == ["f.json", "lnk"]


# --- links whose file is gone ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["settings", "statistics"])
def test_a_linked_host_keeps_sharing_after_the_shared_file_was_moved_aside(tmp_path, kind):
    # Host D uses the shared file itself, host L reaches it through a link. The file is
    # damaged and D's start moves it into ".corrupted": L's next write found its link dangling
    # and replaced the link with a file of its own, and the two never merged again.
    shared = TempEnvironment(tmp_path / "shared")
    linked = TempEnvironment(tmp_path / "linked")
    name = kind + ".json"
    os.symlink(os.path.join(shared.folder, name), os.path.join(linked.folder, name))
    host_l = core.Api(FakeOperator(log=False), linked)
    with open(os.path.join(shared.folder, name), "w") as f:
        f.write("{damaged")
    host_d = core.Api(FakeOperator(log=False), shared)
    assert not os.path.exists(os.path.join(shared.folder, name))          # moved aside
    for api, tag in ((host_l, "linked"), (host_d, "shared")):
        if kind == "statistics":
            api.statistics.add(api.statistics.Type.Checks(1.0, 0.5, tag, "pass"))
            api.statistics.write()
        else:
            api.settings.export.directory = "~/" + tag
            api.settings.write()
    assert os.path.islink(os.path.join(linked.folder, name))
    held = _File.Json.read(os.path.join(shared.folder, name))
    if kind == "statistics":
        assert sorted(r["name"] for r in held["checks"]) == ["linked", "shared"]
    else:
        assert held["export"]["directory"] == "~/shared"
        assert _File.Json.read(os.path.join(linked.folder, name)) == held
    assert queue_names(shared.folder) == [] and queue_names(linked.folder) == []


@pytest.mark.parametrize("write", [
    "_File.Json.write(link, {'n': 1})",
    "with _File.Json.AccessQueue(link, write=True) as data:\n    data['n'] = 1",
    "store_at(link).write()",
], ids=["Json.write", "AccessQueue", "statistics"])
@pytest.mark.parametrize("chain", [1, 3])
def test_a_write_through_a_link_whose_file_is_gone_makes_the_file_at_its_end(tmp_path, write,
                                                                             chain):
    end = tmp_path / "elsewhere" / "f.json"
    end.parent.mkdir()
    link = tmp_path / "here" / "f.json"
    link.parent.mkdir()
    hops = [link] + [tmp_path / "here" / ("hop%d.json" % n) for n in range(1, chain)]
    for hop, to in zip(hops, hops[1:] + [end]):
        hop.symlink_to(os.path.relpath(to, hop.parent))
    exec(write, {"_File": _File, "store_at": store_at, "link": str(link)})
    assert all(hop.is_symlink() for hop in hops)
    held = json.loads(end.read_text())
    assert held == {"n": 1} if write.startswith(("_File", "with")) else "checks" in held
    assert sorted(os.listdir(end.parent)) == ["f.json"]
    assert queue_names(link.parent) == []


UNFOLLOWED = """
import json, logging, os, sys
import core
from support.api_env import TempEnvironment, write_project
from support.fake_operator import FakeOperator
from support.logs import RootRecords
records = RootRecords()
logging.getLogger().addHandler(records)
logging.getLogger().setLevel(logging.DEBUG)
env = TempEnvironment({folder!r})
write_project(env, "Held")
name = [n for n in os.listdir(env.get_projects_directory()) if n.endswith(".json")][0]
link = {{"settings": env.get_settings_file(), "statistics": env.get_statistics_file(),
        "project": os.path.join(env.get_projects_directory(), name)}}[{kind!r}]
api = core.Api(FakeOperator(log=False), env)
project = api.project.get_current()
records.settle()
records.messages.clear()
if os.path.lexists(link):
    os.remove(link)
{make}
if {kind!r} == "settings":
    api.settings.write()
elif {kind!r} == "statistics":
    api.statistics.add(api.statistics.Type.FeedbackSent())
    api.statistics.write()
else:
    project.description = "saved"
    project.save()
print(json.dumps([link, records.settle()]))
"""

CANNOT_FOLLOW = {
    "a loop": ("os.symlink(os.path.basename(link) + '.b', link)\n"
               "os.symlink(os.path.basename(link), link + '.b')",
               errno.ELOOP, "Too many levels of symbolic links"),
    "a link to itself": ("os.symlink(os.path.basename(link), link)",
                         errno.ELOOP, "Too many levels of symbolic links"),
    "a link into a missing folder": ("os.symlink(os.path.join('missing', 'f.json'), link)",
                                     errno.ENOENT, "No such file or directory"),
}


@pytest.mark.parametrize("case", list(CANNOT_FOLLOW))
@pytest.mark.parametrize("kind", ["settings", "statistics", "project"])
def test_a_write_through_a_link_that_cannot_be_followed_fails_naming_the_link(tmp_path, kind,
                                                                              case):
    # A loop was said to be replaced by a regular file, and `_File.Json.write` replaced it;
    # a link into a missing folder was replaced by a file of its own.
    make, code, text = CANNOT_FOLLOW[case]
    out = run_python(UNFOLLOWED.format(folder=str(tmp_path), kind=kind, make=make))
    link, logged = json.loads(out.stdout)
    assert os.path.islink(link)
    kind_of_error = "FileNotFoundError" if code == errno.ENOENT else "OSError"
    failure = "%s: [Errno %d] %s: '%s'" % (kind_of_error, code, text, link)
    if kind == "project" and code == errno.ENOENT:   # a link out of the projects folder
        failure = "ValueError: Not a Project File Name: '%s'" % os.path.basename(link)
    assert failure in logged, logged
    folder = os.path.dirname(link)
    assert queue_names(folder) == [] and not os.path.exists(os.path.join(folder, "missing"))
    with pytest.raises(OSError) as caught:
        _File.Json.write(link, {"n": 1})
    assert (caught.value.errno, caught.value.filename) == (code, link)
    assert os.path.islink(link)


# --- a copy aside that cannot be named ------------------------------------------------------------


@pytest.mark.parametrize("length", [4070, 4082])
@pytest.mark.parametrize("kind", ["settings", "statistics"])
def test_a_copy_aside_that_cannot_be_named_never_blocks_the_writes(tmp_path, kind, length,
                                                                   root_records):
    # The file, damaged while the host runs, is copied into ".corrupted" by the next write;
    # where that copy's path would pass the system's limit, every later write failed with
    # ENAMETOOLONG naming a ".corrupted/..." path, and nothing the host held reached the file.
    folder = deep_folder(tmp_path, length - 40)
    name = kind + "." + "x" * (length - len(folder) - len(kind) - 7) + ".json"
    path = os.path.join(folder, name)
    assert len(path) == length
    env = Pointed(tmp_path / "env", path if kind == "settings" else tmp_path / "s.json",
                  path if kind == "statistics" else tmp_path / "t.json")
    api = core.Api(FakeOperator(log=False), env)
    for damage in (b"", b"{cut"):
        with open(path, "wb") as f:
            f.write(damage)
        for n in range(2):
            if kind == "statistics":
                api.statistics.add(api.statistics.Type.FeedbackSent())
                api.statistics.write()
            else:
                api.settings.export.directory = "~/%d" % n
                api.settings.write()
            held = _File.Json.read(path)
            if kind == "statistics":
                assert len(held["feedback_sent"]) == (3 if damage else 1) + n
            else:
                assert held["export"]["directory"] == "~/%d" % n
    logged = root_records.settle()
    refusal = "Corrupted File Not Copied, The Copy's Name Is Too Long: %s" % path
    assert logged.count(refusal) == 2, logged
    assert not [line for line in logged if "File name too long" in line], logged
    assert queue_names(folder) == []
