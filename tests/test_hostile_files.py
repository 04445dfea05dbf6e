"""The shared files as a hostile user leaves them: folders under the names of markers, names and
paths at the system's limits, links that lead where no marker can stand or that cannot be
followed, damaged files reached through links, and writers reaching one file through several
names killed at random. Each access ends at once with the error Python would raise, naming the
path the caller gave, or goes on; none loses a record, leaves a marker or replaces a link.

Several processes, kills and other users run in child interpreters with time-outs; every step
waits for a handshake (a line on a pipe), never for a time."""
import errno
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import textwrap
import time

import pytest

import core
from core import Error, _File
from conftest import TESTING_DIR
from support.api_env import TempEnvironment, write_project
from support.fake_operator import FakeOperator
from support.paths import deep_folder
from support.subproc import PYTHON, python_env, spawn_python

Queue = _File.Json.AccessQueue


def queue_names(folder):
    return sorted(n for n in os.listdir(folder) if ".id." in n or n.endswith(".lock")
                  or ".tmp." in n)


def age(path):
    past = time.time() - 100
    os.utime(path, (past, past), follow_symlinks=False)


# --- folders under the names of markers -----------------------------------------------------------


@pytest.mark.parametrize("old", [False, True], ids=["new", "older than the threshold"])
@pytest.mark.parametrize("marker", ["f.json.id.1", "f.json.id.999999999"])
def test_a_folder_named_as_an_id_marker_is_neither_waited_for_nor_deleted(tmp_path, marker, old):
    # No access makes a folder: one named as an id marker held every access of the file until
    # the time-out, then, once old, failed each with IsADirectoryError and left its lock marker.
    path = tmp_path / "f.json"
    path.write_text('{"n": 0}')
    (tmp_path / marker).mkdir()
    if old:
        age(tmp_path / marker)
    for n in range(1, 4):
        with Queue(str(path), write=True, access_timeout=20) as data:
            data["n"] = n
    assert json.loads(path.read_text()) == {"n": 3}
    assert sorted(os.listdir(tmp_path)) == ["f.json", marker]


@pytest.mark.parametrize("old", [False, True], ids=["new", "older than the threshold"])
def test_a_folder_named_as_the_lock_marker_fails_every_access_at_once(tmp_path, old):
    path = tmp_path / "f.json"
    path.write_text('{"kept": true}')
    (tmp_path / "f.json.lock").mkdir()
    if old:
        age(tmp_path / "f.json.lock")
    entries = [lambda q: q.__enter__(), lambda q: q._assert_access(), lambda q: q._is_free()]
    for enter in entries:
        # (A time-out would raise Error.AccessQueueTimeout after 20 seconds.)
        with pytest.raises(IsADirectoryError) as caught:
            enter(Queue(str(path), write=True, access_timeout=20))
        assert caught.value.filename == str(tmp_path / "f.json.lock")
    assert sorted(os.listdir(tmp_path)) == ["f.json", "f.json.lock"]
    assert path.read_text() == '{"kept": true}'


# --- names and paths at the limits ----------------------------------------------------------------


@pytest.mark.parametrize("length, served", [(4080, True), (4082, True), (4083, False),
                                            (4090, False), (4095, False)])
def test_a_path_whose_markers_pass_the_path_limit_is_refused_at_every_access(tmp_path, length,
                                                                              served):
    # An id marker adds ".id." and up to 9 digits: a path near the limit was served only when
    # a short id happened to be drawn, and its refusals named a marker.
    folder = deep_folder(tmp_path, length - 40)
    path = os.path.join(folder, "f" * (length - len(folder) - 1))
    assert len(path) == length
    entries = [lambda q: q.__enter__(), lambda q: q._assert_access(), lambda q: q._is_next()]
    for attempt in range(60):
        queue = Queue(path, write=True, access_timeout=5)
        if served:
            with queue as data:
                data["n"] = attempt
            continue
        with pytest.raises(OSError) as caught:
            entries[attempt % len(entries)](queue)
        assert (caught.value.errno, caught.value.filename) == (errno.ENAMETOOLONG, path)
    assert os.listdir(folder) == ([os.path.basename(path)] if served else [])


def test_a_link_to_a_name_too_long_for_its_markers_is_refused_naming_the_link(tmp_path):
    target = tmp_path / ("n" * 245 + ".json")
    target.write_text('{"kept": true}')
    link = tmp_path / "f.json"
    link.symlink_to(target.name)
    with pytest.raises(OSError) as caught:
        with Queue(str(link), write=True, access_timeout=5):
            pass
    assert (caught.value.errno, caught.value.filename) == (errno.ENAMETOOLONG, str(link))
    assert sorted(os.listdir(tmp_path)) == sorted(["f.json", target.name])
    assert target.read_text() == '{"kept": true}'


# --- links that lead where no marker can stand, or that cannot be followed ------------------------


def test_a_link_into_a_folder_that_makes_no_files_takes_its_turn_beside_the_link(tmp_path):
    # /proc makes no files (ENOENT): the access failed with FileNotFoundError naming
    # "/proc/<pid>/status.lock", a path the caller never gave.
    link = tmp_path / "f.json"
    link.symlink_to("/proc/self/status")
    with pytest.raises(ValueError):                 # read, and it is no JSON
        with Queue(str(link), access_timeout=5):
            pass
    assert os.listdir(tmp_path) == ["f.json"] and link.is_symlink()


UNREACHABLE = """
import os, sys
from core import _File
link = sys.argv[1]
try:
    {write}
except OSError as e:
    print(type(e).__name__, e.filename == link)
print("link", os.path.islink(link), sorted(os.listdir(os.path.dirname(link))))
"""


@pytest.mark.parametrize("write", [
    "_File.Json.write(link, {'w': 1})",
    "with _File.Json.AccessQueue(link, write=True, access_timeout=5) as data:\n"
    "        data['w'] = 1",
], ids=["Json.write", "AccessQueue"])
def test_a_link_whose_file_may_not_be_reached_is_refused_and_kept(write):
    # A folder on the way that the writer may not search: `Json.write` took the link for a
    # dangling one and replaced it by a file of its own, where `open(link, "w")` is refused.
    top = tempfile.mkdtemp(prefix="core-hostile-", dir="/tmp")
    try:
        os.chmod(top, 0o755)
        here, secret = os.path.join(top, "here"), os.path.join(top, "secret")
        os.mkdir(here)
        os.chmod(here, 0o777)
        os.mkdir(secret)
        with open(os.path.join(secret, "f.json"), "w") as f:
            f.write('{"kept": true}')
        link = os.path.join(here, "f.json")
        os.symlink(os.path.join(secret, "f.json"), link)
        code = textwrap.dedent(UNREACHABLE.format(write=write))
        if os.geteuid() == 0:          # root searches every folder: written as an ordinary user
            os.chmod(secret, 0o700)
            proc = subprocess.run([PYTHON, "-c", code, link], env=python_env(),
                                  capture_output=True, text=True, timeout=60, user=65534,
                                  group=65534)
        else:
            os.chmod(secret, 0o600)
            proc = subprocess.run([PYTHON, "-c", code, link], env=python_env(),
                                  capture_output=True, text=True, timeout=60)
        assert proc.stdout.splitlines() == ["PermissionError True", "link True ['f.json']"], \
            proc.stderr
        os.chmod(secret, 0o755)
        with open(os.path.join(secret, "f.json")) as f:
            assert f.read() == '{"kept": true}'
    finally:
        os.chmod(os.path.join(top, "secret"), 0o755)
        shutil.rmtree(top, ignore_errors=True)


# --- a damaged file reached through a link ----------------------------------------------------


class Linked(TempEnvironment):
    """Its settings and statistics files are relative links to files of a shared folder."""

    def __init__(self, folder, shared):
        super().__init__(folder)
        for name in ("settings.json", "statistics.json"):
            os.symlink(os.path.relpath(os.path.join(shared, name), self.folder),
                       os.path.join(self.folder, name))


@pytest.mark.parametrize("content", [b"{broken", b"\0" * 64, b"", b"[1, 2]"],
                         ids=["cut", "zero-filled", "empty", "not an object"])
@pytest.mark.parametrize("kind", ["settings", "statistics"])
def test_a_damaged_file_reached_through_a_link_is_copied_aside_and_the_link_kept(
        tmp_path, kind, content):
    # The read moved the link into ".corrupted" (a relative one dangles there, keeping no
    # byte), and the host's next write made a file of its own under the link's name: it wrote
    # apart from the other hosts of the shared file from then on.
    shared = tmp_path / "shared"
    shared.mkdir()
    (shared / (kind + ".json")).write_bytes(content)
    env = Linked(tmp_path / "host", shared)
    api = core.Api(FakeOperator(log=False), env)
    link = tmp_path / "host" / (kind + ".json")
    assert link.is_symlink()
    [copy] = os.listdir(tmp_path / "host" / ".corrupted")
    assert not os.path.islink(tmp_path / "host" / ".corrupted" / copy)
    assert (tmp_path / "host" / ".corrupted" / copy).read_bytes() == content
    if kind == "settings":
        api.settings.write()
    else:
        api.statistics.add(api.statistics.Type.FeedbackSent())
        api.statistics.write()
    assert link.is_symlink()
    written = json.loads((shared / (kind + ".json")).read_text())
    assert "check" in written if kind == "settings" else len(written["feedback_sent"]) == 1
    assert os.listdir(tmp_path / "host" / ".corrupted") == [copy]    # the same bytes, once
    assert queue_names(shared) == [] and queue_names(tmp_path / "host") == []


def test_a_damaged_project_file_reached_through_a_link_is_copied_aside(tmp_path):
    env = TempEnvironment(tmp_path)
    name = write_project(env, "Held")
    folder = env.get_projects_directory()
    os.replace(os.path.join(folder, name), os.path.join(folder, "held.data"))  # not listed
    os.symlink("held.data", os.path.join(folder, name))
    with open(os.path.join(folder, "held.data"), "wb") as f:
        f.write(b'{"name": "Held", "rec')
    core.Api(FakeOperator(log=False), env)
    assert os.path.islink(os.path.join(folder, name))
    [copy] = os.listdir(os.path.join(folder, ".corrupted"))
    with open(os.path.join(folder, ".corrupted", copy), "rb") as f:
        assert f.read() == b'{"name": "Held", "rec'
    _File.move_corrupted(os.path.join(folder, name))           # the same bytes are kept once
    assert os.path.islink(os.path.join(folder, name))
    assert os.listdir(os.path.join(folder, ".corrupted")) == [copy]


# --- writers through several names, killed at random ----------------------------------------------

THRESHOLD = 2.0
STALL = os.path.join(TESTING_DIR, "libcore_stall_flock.so")

# A turn that a killed writer left is taken over once its markers are older than the threshold
# (which is at least the time-out): a writer waiting meanwhile times out and tries again, as a
# host's next write does.
LOOPING = """
import sys
from core import Error, _File
name, tag = sys.argv[1], sys.argv[2]
print("ready", flush=True)
i = 0
while True:
    try:
        with _File.Json.AccessQueue(name, write=True, access_timeout={threshold},
                                    life_duration_threshold={threshold}) as data:
            data.setdefault(tag, []).append(i)
    except Error.AccessQueueTimeout:
        continue
    print(i, flush=True)
    i += 1
"""


# A file system that makes no file without a name: each write makes its temporary file under
# its name and locks it at once.
NAMED_ONLY = {"LD_PRELOAD": " ".join(p for p in (os.environ.get("LD_PRELOAD"), STALL) if p),
              "CORE_NO_TMPFILE": "1"}


@pytest.mark.parametrize("extra", [None, NAMED_ONLY], ids=["nameless", "named only"])
def test_writers_of_one_file_through_several_names_killed_at_random_lose_no_turn(tmp_path,
                                                                                  extra):
    # The file itself, a link, a chain of two links, a relative link up through "..", and a
    # path through ".." to the file: every turn a writer saw end is in the file, whichever
    # writers died mid-turn; the file is whole JSON at every look; the next write leaves
    # nothing beside any name.
    for folder in ("a", "b", "c/deep"):
        (tmp_path / folder).mkdir(parents=True)
    shared = tmp_path / "a" / "f.json"
    shared.write_text("{}")
    (tmp_path / "b" / "l1.json").symlink_to(shared)
    (tmp_path / "b" / "l2.json").symlink_to("l1.json")
    (tmp_path / "c" / "deep" / "l3.json").symlink_to("../../b/l2.json")
    names = [str(shared), str(tmp_path / "b" / "l1.json"), str(tmp_path / "b" / "l2.json"),
             str(tmp_path / "c" / "deep" / "l3.json"), str(tmp_path / "b" / ".." / "a" / "f.json")]
    rng = random.Random(64)
    code = LOOPING.format(threshold=THRESHOLD)
    seen = {}                      # tag -> the last turn its writer reported ended
    writers = {}

    def launch(tag):
        writer = subprocess.Popen([PYTHON, "-c", textwrap.dedent(code), rng.choice(names), tag],
                                  env=python_env(extra), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        assert writer.stdout.readline() == "ready\n", writer.stderr.read()
        writers[tag] = writer
        seen[tag] = -1

    def follow(tag, turns):
        """Reads `turns` more reports of the writer's ended turns."""
        for _ in range(turns):
            line = writers[tag].stdout.readline()
            assert line, writers[tag].stderr.read()
            seen[tag] = int(line)

    def end(tag):
        """Reads the reports of the writer's turns that ended before it died."""
        for line in writers[tag].stdout:        # (through the buffer `follow` read into)
            seen[tag] = int(line)
        writers.pop(tag).wait(timeout=60)

    for k in range(4):
        launch("w%d" % k)
    for k in range(4, 16):
        victim = rng.choice(sorted(writers))
        follow(victim, rng.randint(0, 3))
        writers[victim].kill()            # anywhere in its next turn, or between two
        end(victim)
        with open(shared, "rb") as f:
            json.loads(f.read())          # whole at every look
        launch("w%d" % k)
    for tag in sorted(writers):
        follow(tag, 2)
    for tag in sorted(writers):
        writers[tag].send_signal(signal.SIGTERM)
        end(tag)
    for _ in range(30):                   # the writers' last markers go once abandoned
        try:
            with Queue(str(shared), write=True, access_timeout=THRESHOLD,
                       life_duration_threshold=THRESHOLD) as data:
                data["last"] = True
            break
        except Error.AccessQueueTimeout:
            pass
    written = json.loads(shared.read_text())
    assert written["last"] is True
    for tag, last in seen.items():
        # Its ended turns, and the one a kill may have cut right after its file went in place.
        turns = written.get(tag, [])
        assert turns[:last + 1] == list(range(last + 1)), (tag, last, turns[-3:])
        assert len(turns) in (last + 1, last + 2), (tag, last, turns[-3:])
    assert shared.is_file() and not shared.is_symlink()
    assert all(os.path.islink(n) for n in names[1:4])
    for folder in ("a", "b", "c/deep"):
        assert queue_names(tmp_path / folder) == [], folder


HELD = """
import os
from core import _File
print("ready", flush=True)
os.environ["CORE_STALL_FLOCK"] = "place"     # stops right before its file goes in place
_File.Json.write({path!r}, {{"held": True}})
print("written", flush=True)
"""


def test_a_live_writers_named_temporary_file_is_left_to_it(tmp_path):
    # Without nameless files, a live writer's temporary file has its name from the start: it
    # holds the lock all the same, so the turns' tidy-ups meanwhile leave it alone.
    path = tmp_path / "f.json"
    path.write_text("{}")
    writer = spawn_python(HELD.format(path=str(path)), env=dict(NAMED_ONLY))
    try:
        assert writer.stdout.readline() == "ready\n", writer.stderr.read()
        line = writer.stdout.readline()
        assert line.startswith("stalled %s.tmp." % path), line + writer.stderr.read()
        held = os.path.basename(line.split(" ", 1)[1].rstrip("\n"))
        for n in range(3):
            with Queue(str(path), write=True) as data:
                data["n"] = n
        assert queue_names(tmp_path) == [held]
    finally:
        os.kill(writer.pid, signal.SIGCONT)
    out, err = writer.communicate(timeout=120)
    assert out == "written\n", err
    assert json.loads(path.read_text()) == {"held": True} and queue_names(tmp_path) == []
