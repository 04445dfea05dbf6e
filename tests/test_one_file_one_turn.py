"""Every name that reaches one shared file takes that file's one turn: hosts in different folders
linked to one file merge into it as hosts of one folder do. A writer's temporary file holds its
lock from before it has a name, so a tidy-up, stalled or not, never removes a live writer's file;
no tidy-up removes a file the process takes turns on, whatever its name; and the temporary file of
a copy into ".corrupted" left by a killed writer goes at the next write.

Several processes, stops and kills run in child interpreters with time-outs; every step waits
for a handshake (a line on a pipe, a stopped state, a marker on disk), never for a time."""
import collections
import json
import os
import shutil
import signal
import subprocess
import tempfile
import textwrap
import time

import pytest

from core import Error, _File
from conftest import TESTING_DIR
from support.api_env import TempEnvironment, write_project
from support.subproc import PYTHON, python_env, run_python, spawn_python, together, wait_stopped

Queue = _File.Json.AccessQueue


def temporaries(folder, name):
    return sorted(n for n in os.listdir(folder) if n.startswith(name + ".tmp."))


def age_markers(folder):
    """Makes the markers in `folder` older than the abandonment threshold."""
    for name in os.listdir(folder):
        if ".id." in name or name.endswith(".lock"):
            past = time.time() - 100
            os.utime(os.path.join(folder, name), (past, past), follow_symlinks=False)


STALL = os.path.join(TESTING_DIR, "libcore_stall_flock.so")


def stalling(when):
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), STALL) if p)
    return {"LD_PRELOAD": preload, "CORE_STALL_FLOCK": when}


# --- links: one turn --------------------------------------------------------------------------

ROUND_WRITER = """
import sys
from support.statistics_files import store_at
from core import _Statistics
s = store_at({link!r})
print("ready", flush=True)
sys.stdin.readline()
for i in range(20):
    s.add(_Statistics.Type.Checks(1.0 + i, 0.5, "{tag} %d" % i, "pass"))
s.write()
print("written", flush=True)
"""


def test_hosts_linked_to_one_statistics_file_from_their_own_folders_lose_no_record(tmp_path):
    shared = tmp_path / "shared" / "statistics.json"
    shared.parent.mkdir()
    shared.write_text("{}")
    links = []
    for host in "abc":
        (tmp_path / host).mkdir()
        links.append(tmp_path / host / "statistics.json")
    links[0].symlink_to(shared)
    os.symlink(os.path.relpath(shared, links[1].parent), links[1])      # relative
    (tmp_path / "hop").mkdir()                                           # a chain of two links,
    (tmp_path / "hop" / "stats-link.json").symlink_to(shared)            # the middle one in
    links[2].symlink_to(tmp_path / "hop" / "stats-link.json")            # another folder
    expected = []
    for round_ in range(8):
        writers = []
        for host, link in zip("abc", links):
            tag = "%s round %d" % (host, round_)
            expected += ["%s %d" % (tag, i) for i in range(20)]
            writers.append(spawn_python(ROUND_WRITER.format(link=str(link), tag=tag),
                                        stdin=subprocess.PIPE))
        for out, err in together(writers):       # all write together
            assert out == "written\n", err
    names = collections.Counter(r["name"] for r in json.loads(shared.read_text())["checks"])
    assert names == collections.Counter(expected)
    assert all(link.is_symlink() for link in links)
    for folder in ("a", "b", "c", "hop", "shared"):
        assert [n for n in os.listdir(tmp_path / folder) if ".id." in n or ".lock" in n
                or ".tmp." in n] == []


SESSION = """
import os, sys
import core
from support.api_env import TempEnvironment
from support.fake_operator import FakeOperator
api = core.Api(FakeOperator(log=False), TempEnvironment({folder!r}))
os.environ["CORE_STALL_FLOCK"] = "place"      # stops right before its file goes in place
{write}
print("written", flush=True)
"""

WRITES = {
    "settings": "api.settings.write()",
    "statistics": "api.statistics.add(api.statistics.Type.FeedbackSent())\n"
                  "api.statistics.write()",
    "project": "project = api.project.get_current()\n"
               "project.description = 'saved through a link'\n"
               "project.save()",
}


def linked_file(tmp_path, env, kind):
    """Makes the environment's file of `kind` a symbolic link to a file that holds what it held:
    in another folder for the settings and the statistics, in the projects folder for a project
    (a project's link leads to a file of that folder). Returns the link and the file."""
    if kind == "project":
        folder = env.get_projects_directory()
        [name] = [n for n in os.listdir(folder) if n.endswith(".json")]
        link, target = os.path.join(folder, name), os.path.join(folder, "shared.json")
    else:
        link = env.get_settings_file() if kind == "settings" else env.get_statistics_file()
        os.makedirs(tmp_path / "shared", exist_ok=True)
        target = str(tmp_path / "shared" / os.path.basename(link))
    os.replace(link, target)
    os.symlink(target, link)
    return link, target


@pytest.mark.parametrize("kind", list(WRITES))
def test_a_write_through_a_link_takes_the_turn_of_the_file_it_leads_to(tmp_path, kind):
    # The session is stopped in its write's turn, right before its file goes in place: its
    # markers stand beside the file, none beside the link, and an access to the file itself
    # waits for it.
    env = TempEnvironment(tmp_path / "host")
    write_project(env, "Held")
    run_python(SESSION.format(folder=env.folder, write=WRITES[kind]))
    link, target = linked_file(tmp_path, env, kind)
    session = spawn_python(SESSION.format(folder=env.folder, write=WRITES[kind]),
                           env=stalling(""))
    try:
        line = session.stdout.readline()
        assert line.startswith("stalled %s.tmp." % target), line + session.stderr.read()
        wait_stopped(session)
        folder, name = os.path.split(target)
        assert name + ".lock" in os.listdir(folder)
        assert [n for n in os.listdir(folder) if n.startswith(name + ".id.")]
        link_name = os.path.basename(link)
        assert [n for n in os.listdir(os.path.dirname(link))
                if n.startswith(link_name + ".id.") or n == link_name + ".lock"] == []
        with pytest.raises(Error.AccessQueueTimeout):
            with Queue(target, access_timeout=0.2):
                pass
        os.kill(session.pid, signal.SIGCONT)
        out, err = session.communicate(timeout=120)
        assert out == "written\n", err
    finally:
        if session.poll() is None:
            os.kill(session.pid, signal.SIGCONT)
            session.kill()
            session.communicate()
    assert os.path.islink(link)
    with open(target, encoding="utf-8") as f:
        final = json.load(f)
    if kind == "statistics":
        assert len(final["feedback_sent"]) == 2
    elif kind == "project":
        assert final["description"] == "saved through a link"
    assert sorted(os.listdir(folder)) == sorted(
        [name] + ([link_name] if kind == "project" else []))


def test_markers_stand_beside_the_file_that_a_link_leads_to(tmp_path):
    target = tmp_path / "elsewhere" / "f.json"
    target.parent.mkdir()
    (tmp_path / "here").mkdir()
    link = tmp_path / "here" / "f.json"
    link.symlink_to(target)
    q = Queue(str(link), write=True)
    with q as data:                      # a dangling link: the file is made at its end
        assert q._path_lock == str(target) + ".lock"
        assert os.listdir(tmp_path / "here") == ["f.json"]
        data["n"] = 1
    assert link.is_symlink() and json.loads(target.read_text()) == {"n": 1}
    with q as data:
        assert os.listdir(tmp_path / "here") == ["f.json"]
        assert sorted(os.listdir(target.parent)) == sorted(
            ["f.json", "f.json.lock", os.path.basename(q._path_id)])
        assert q._path_lock == str(target) + ".lock"
        data["n"] = 2
    assert link.is_symlink() and json.loads(target.read_text()) == {"n": 2}
    assert os.listdir(target.parent) == ["f.json"]


def test_a_link_changed_during_the_turn_leaves_the_file_it_led_to_the_one_written(tmp_path):
    # The turn is the file's that the link reached when the turn was taken: that file is read
    # and written, never the one the link leads to meanwhile, whose turn it does not hold.
    first, second = tmp_path / "first.json", tmp_path / "second.json"
    first.write_text('{"file": "first"}')
    second.write_text('{"file": "second"}')
    link = tmp_path / "link.json"
    link.symlink_to(first)
    with Queue(str(link), write=True) as data:
        link.unlink()
        link.symlink_to(second)
        data["written"] = True
    assert json.loads(first.read_text()) == {"file": "first", "written": True}
    assert json.loads(second.read_text()) == {"file": "second"} and link.is_symlink()


READ_ONLY_TARGET = """
import os
from core import _File
link = {link!r}
with _File.Json.AccessQueue(link) as data:
    print(data)
try:
    with _File.Json.AccessQueue(link, write=True) as data:
        data["b"] = 2
    print("written")
except PermissionError as e:
    print("refused", e.filename == link)
print(sorted(os.listdir(os.path.dirname(link))), sorted(os.listdir({folder!r})))
"""


def test_a_link_into_a_folder_it_may_not_write_into_is_read_with_markers_beside_the_link():
    # Markers cannot stand beside the file, and the file cannot be replaced either: the turn is
    # taken beside the link, the read goes on and the write is refused, naming the link.
    top = tempfile.mkdtemp(prefix="core-link-", dir="/tmp")
    try:
        os.chmod(top, 0o755)
        folder, here = os.path.join(top, "kept"), os.path.join(top, "here")
        os.mkdir(folder)
        with open(os.path.join(folder, "f.json"), "w") as f:
            f.write('{"a": 1}')
        os.mkdir(here)
        os.chmod(here, 0o777)
        link = os.path.join(here, "f.json")
        os.symlink(os.path.join(folder, "f.json"), link)
        code = textwrap.dedent(READ_ONLY_TARGET.format(link=link, folder=folder))
        if os.geteuid() == 0:           # root writes anywhere: read as an ordinary user
            proc = subprocess.run([PYTHON, "-c", code], env=python_env(), capture_output=True,
                                  text=True, timeout=60, user=65534, group=65534)
        else:
            os.chmod(folder, 0o555)
            proc = subprocess.run([PYTHON, "-c", code], env=python_env(), capture_output=True,
                                  text=True, timeout=60)
        assert proc.stdout.splitlines() == [
            "{'a': 1}", "refused True", "['f.json'] ['f.json']"], proc.stderr
    finally:
        os.chmod(os.path.join(top, "kept"), 0o755)
        shutil.rmtree(top, ignore_errors=True)


# --- a live writer's temporary file ------------------------------------------------------------

KILLED = """
import resource, signal
from core import _File
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY))
_File.Json.write({path!r}, "x" * 100)
"""

WRITER = """
import os, sys
from support.statistics_files import store_at
from core import _Statistics
s = store_at({path!r})
for i in range({count}):
    s.add(_Statistics.Type.Checks(1.0 + i, 0.5, "{tag} %d" % i, "pass"))
print("ready", flush=True)
sys.stdin.readline()
s.write()
print("written", flush=True)
"""


def test_a_stalled_tidy_up_never_removes_a_live_writers_temporary_file(tmp_path):
    # A live writer that holds no lock on its markers (as a build before the markers' locks) is
    # stopped in its turn with its temporary file whole, right before it goes in place, and a
    # writer killed mid-write leaves its own. A tidy-up then takes the turn over as abandoned
    # (by the markers' age) and stops right after it took the dead writer's lock. The live
    # writer goes on while the tidy-up is stopped: its turn was taken, so it puts nothing in
    # place and removes its own file; then the tidy-up ends, having removed the dead writer's
    # file only.
    path = str(tmp_path / "statistics.json")
    live = spawn_python(WRITER.format(path=path, count=1000, tag="live"),
                        env=dict(stalling("place"), CORE_MARKERS_UNLOCKED="1"),
                        stdin=subprocess.PIPE)
    tidy = None
    try:
        assert live.stdout.readline() == "ready\n", live.stderr.read()
        live.stdin.write("go\n")
        live.stdin.flush()
        line = live.stdout.readline()
        assert line.startswith("stalled %s.tmp." % path), line + live.stderr.read()
        wait_stopped(live)
        own = os.path.basename(line.split(" ", 1)[1].rstrip("\n"))
        assert temporaries(tmp_path, "statistics.json") == [own]
        killed = run_python(KILLED.format(path=path), check=False)
        assert killed.returncode == -signal.SIGXFSZ, killed.stderr
        [dead] = set(temporaries(tmp_path, "statistics.json")) - {own}
        age_markers(tmp_path)                    # the live writer's turn now looks abandoned
        tidy = spawn_python(WRITER.format(path=path, count=1, tag="tidy"), env=stalling("after"),
                            stdin=subprocess.PIPE)
        assert tidy.stdout.readline() == "ready\n", tidy.stderr.read()
        tidy.stdin.write("go\n")
        tidy.stdin.flush()
        assert tidy.stdout.readline() == "stalled %s\n" % (tmp_path / dead)
        wait_stopped(tidy)
        assert temporaries(tmp_path, "statistics.json") == sorted([dead, own])
        os.kill(live.pid, signal.SIGCONT)
        out, err = live.communicate(timeout=120)
        assert out == "written\n" and "The file's turn was taken over" in err, err
        assert temporaries(tmp_path, "statistics.json") == [dead]
        os.kill(tidy.pid, signal.SIGCONT)
        out, err = tidy.communicate(timeout=120)
        assert out == "written\n", err
    finally:
        for proc in (live, tidy):
            if proc and proc.poll() is None:
                os.kill(proc.pid, signal.SIGCONT)
                proc.kill()
                proc.communicate()
    assert temporaries(tmp_path, "statistics.json") == []
    assert "FileNotFoundError" not in err


LOCKED_AT_ONCE = """
import os, sys
from core import _File
for n in range(20):
    _File.Json.write({path!r}, {{"n": n}})
    with _File.Json.AccessQueue({path!r}, write=True) as data:
        data["m"] = n
print("written", flush=True)
"""


def test_a_writer_never_locks_a_temporary_file_that_others_can_see_already(tmp_path):
    # A writer stopped right before it locks a temporary file that has its name would leave it
    # to any tidy-up meanwhile: none ever stops so.
    path = str(tmp_path / "f.json")
    writer = spawn_python(LOCKED_AT_ONCE.format(path=path), env=stalling("before"))
    try:
        out = writer.stdout.readline()
    finally:
        if writer.poll() is None and out != "written\n":
            os.kill(writer.pid, signal.SIGCONT)
            writer.kill()
        _, err = writer.communicate(timeout=120)
    assert out == "written\n", out + err
    assert _File.Json.read(path) == {"n": 19, "m": 19}


# --- the process's own files -------------------------------------------------------------------

TEMPORARY_NAMED = """
import os
import core
from support.api_env import TempEnvironment
from support.fake_operator import FakeOperator

class Named(TempEnvironment):
    def get_statistics_file(self):
        return os.path.join(self.folder, "settings.json.tmp.0badf00d")

api = core.Api(FakeOperator(log=False), Named({folder!r}))
api.statistics.add(api.statistics.Type.FeedbackSent())
api.statistics.write()
api.settings.write()
api.settings.write()
print(sorted(os.listdir({folder!r})))
"""


def test_a_statistics_file_named_as_the_settings_files_temporary_file_is_kept(tmp_path):
    out = run_python(TEMPORARY_NAMED.format(folder=str(tmp_path))).stdout
    assert out.split("\n")[0] == str(["projects", "settings.json", "settings.json.tmp.0badf00d"])
    held = json.loads((tmp_path / "settings.json.tmp.0badf00d").read_text())
    assert len(held["feedback_sent"]) == 1


def test_a_file_taken_turns_on_is_never_deleted_as_an_abandoned_marker(tmp_path):
    own = tmp_path / "f.json.lock"             # a file of its own, named as f.json's marker
    with Queue(str(own), write=True) as data:
        data["kept"] = True
    past = time.time() - 100
    os.utime(own, (past, past))
    with pytest.raises(FileExistsError):     # no marker (it holds something): f.json has no turn
        with Queue(str(tmp_path / "f.json"), access_timeout=20):
            pass
    assert json.loads(own.read_text()) == {"kept": True}


# --- a copy into ".corrupted" ------------------------------------------------------------------

DAMAGED_SESSION = """
import os, resource, signal
import core
from support.api_env import TempEnvironment
from support.fake_operator import FakeOperator
api = core.Api(FakeOperator(log=False), TempEnvironment({folder!r}))
with open({path!r}, "w") as f:                   # damaged while the host runs
    f.write("{{" + "x" * {size})
if {kill!r}:
    # The copy into ".corrupted" dies as soon as it holds a few bytes.
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY))
{write}
"""


@pytest.mark.parametrize("kind", ["settings", "statistics"])
def test_a_copy_into_corrupted_left_by_a_killed_writer_goes_at_the_next_write(tmp_path, kind):
    env = TempEnvironment(tmp_path)
    path = env.get_settings_file() if kind == "settings" else env.get_statistics_file()
    corrupted = tmp_path / ".corrupted"
    for size in (100, 200):
        killed = run_python(DAMAGED_SESSION.format(folder=str(tmp_path), path=path, size=size,
                                                   kill=True, write=WRITES[kind]), check=False)
        assert killed.returncode == -signal.SIGXFSZ, killed.stderr
        age_markers(tmp_path)
        # The last killed writer's partial copy only: the one before it went.
        [left] = [n for n in os.listdir(corrupted) if ".tmp." in n]
        stem = os.path.splitext(os.path.basename(path))[0]
        assert left.startswith(stem + "-") and ".json.tmp." in left
        assert os.path.getsize(corrupted / left) == 16
    run_python(DAMAGED_SESSION.format(folder=str(tmp_path), path=path, size=300, kill=False,
                                      write=WRITES[kind]))
    assert [n for n in os.listdir(corrupted) if ".tmp." in n] == []
    # (the damaged files a start met were moved there whole)
    assert sorted(os.path.getsize(corrupted / n) for n in os.listdir(corrupted)) == [101, 201, 301]
