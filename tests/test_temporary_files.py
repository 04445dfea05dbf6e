"""Temporary files of the shared files' writes: a write in the file's turn removes those that
writers no longer alive left beside the file (killed mid-write, of every file kind), and never
one that a live writer of another process is still filling."""
import os
import random
import signal
import time

import pytest

from core import _File, _Statistics
from support.api_env import TempEnvironment, write_project
from support.statistics_files import store_at
from conftest import TESTING_DIR
from support.subproc import run_python, spawn_python

SESSION = """
import core, os, resource, signal
from support.api_env import TempEnvironment
from support.fake_operator import FakeOperator
api = core.Api(FakeOperator(log=False), TempEnvironment({folder!r}))
if {kill!r}:
    # The write dies as soon as its temporary file holds a few bytes: past the size limit,
    # the kernel ends the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY))
{write}
"""

WRITES = {
    "settings": "api.settings.write()",
    "statistics": "api.statistics.add(api.statistics.Type.FeedbackSent())\n"
                  "api.statistics.write()",
    "project": "project = api.project.get_current()\n"
               "project.description = 'saved at %r' % os.getpid()\n"
               "project.save()",
}


def session(folder, kind, kill=False):
    return run_python(SESSION.format(folder=str(folder), kill=kill, write=WRITES[kind]),
                      check=not kill)


def age_markers(folder):
    """Makes the markers in `folder` older than the abandonment threshold, as they are for
    the next host once a killed one's markers have waited long enough."""
    for name in os.listdir(folder):
        if ".id." in name or name.endswith(".lock"):
            past = time.time() - 100
            os.utime(os.path.join(folder, name), (past, past))


@pytest.fixture
def env(tmp_path):
    env = TempEnvironment(tmp_path)
    write_project(env, "Held")
    return env


def target(env, kind):
    if kind == "settings":
        return env.get_settings_file()
    if kind == "statistics":
        return env.get_statistics_file()
    [name] = [n for n in os.listdir(env.get_projects_directory()) if n.endswith(".json")]
    return os.path.join(env.get_projects_directory(), name)


def temporaries(path):
    folder, name = os.path.split(path)
    return sorted(n for n in os.listdir(folder) if n.startswith(name + ".tmp."))


@pytest.mark.parametrize("kind", list(WRITES))
def test_the_next_write_removes_what_killed_writers_left(env, kind):
    session(env.folder, kind)
    path = target(env, kind)
    whole = open(path, "rb").read()
    left = []
    for _ in range(3):
        killed = session(env.folder, kind, kill=True)
        assert killed.returncode == -signal.SIGXFSZ, killed.stderr
        age_markers(os.path.dirname(path))
        # Each leaves a partial copy and the file as it was, having removed the copy that the
        # one before it left.
        [temporary] = temporaries(path)
        assert temporary not in left and open(path, "rb").read() == whole
        left.append(temporary)
    session(env.folder, kind)
    assert temporaries(path) == []
    assert [n for n in os.listdir(os.path.dirname(path)) if ".tmp." in n] == []


# --- a live writer --------------------------------------------------------------------------------


def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


STALL = os.path.join(TESTING_DIR, "libcore_stall_flock.so")


def stopped_mid_write(code, path, size, extra=None):
    """Starts `code`, a process that writes `size` bytes or more into `path` once it has set
    CORE_STALL_FLOCK to "place", and stops it (the preloaded library does) when its temporary
    file is filled, right before the file takes its place. Returns the process and the
    temporary file's name."""
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), STALL) if p)
    writer = spawn_python(code, env=dict(extra or {}, LD_PRELOAD=preload))
    assert writer.stdout.readline() == "ready\n", writer.stderr.read()
    line = writer.stdout.readline()
    assert line.startswith("stalled "), (line, writer.stderr.read())
    while state(writer.pid) != "T":
        time.sleep(0.001)
    temporary = os.path.basename(line[len("stalled "):].rstrip("\n"))
    folder = os.path.dirname(path)
    assert temporary in temporaries(path)
    assert os.path.getsize(os.path.join(folder, temporary)) >= size
    return writer, temporary


# The writers yield the processor to others, so that the test, which watches for their
# temporary file, sees it however busy the machine is.
IDLE = "os.nice(19)"


HELD_WRITER = """
import os
from core import _File
data = "x" * {size}
""" + IDLE + """
print("ready", flush=True)
os.environ["CORE_STALL_FLOCK"] = "place"
_File.Json.write({path!r}, data)
print("written", flush=True)
"""

BIG = 60_000_000


@pytest.mark.parametrize("kind", list(WRITES))
def test_a_write_of_the_file_leaves_a_live_writers_temporary_file(env, kind):
    # Another process writes the file outside the turns (as `_File.Json.write` does) and is
    # held mid-write: every write of the file meanwhile leaves its temporary file alone.
    session(env.folder, kind)
    path = target(env, kind)
    writer, temporary = stopped_mid_write(HELD_WRITER.format(size=BIG, path=path), path, BIG)
    try:
        session(env.folder, kind)
        session(env.folder, kind)
        assert temporaries(path) == [temporary]
    finally:
        os.kill(writer.pid, signal.SIGCONT)
    out, err = writer.communicate(timeout=120)
    assert out == "written\n", err
    assert temporaries(path) == [] and os.path.getsize(path) == BIG + 2


HELD_STATISTICS = """
import os
from support.statistics_files import store_at
from core import _Statistics
s = store_at({path!r})
for i in range(400_000):
    s.add(_Statistics.Type.Checks(1.0 + i, 0.5, "Held %d" % i, "pass"))
""" + IDLE + """
print("ready", flush=True)
os.environ["CORE_STALL_FLOCK"] = "place"
s.write()
print("written", flush=True)
"""


def test_a_turn_taken_over_as_abandoned_leaves_its_writers_temporary_file(tmp_path):
    # A writer that holds no lock on its markers (as a build before the markers' locks) is
    # stopped mid-write in its turn past the abandonment threshold: its markers count as
    # abandoned, and another process takes the turn and writes. The stopped writer's temporary
    # file stays; once it goes on, its turn is no longer its own: it puts nothing in place and
    # removes its temporary file, and the other's file stands.
    path = str(tmp_path / "statistics.json")
    writer, temporary = stopped_mid_write(HELD_STATISTICS.format(path=path), path, 1_000_000,
                                          extra={"CORE_MARKERS_UNLOCKED": "1"})
    try:
        assert [n for n in os.listdir(tmp_path) if ".id." in n]
        age_markers(tmp_path)
        other = store_at(path)
        other.add(_Statistics.Type.Checks(1.0, 0.5, "taken over", "pass"))
        other.write()
        assert temporaries(path) == [temporary]
    finally:
        os.kill(writer.pid, signal.SIGCONT)
    out, err = writer.communicate(timeout=120)
    assert out == "written\n" and "The file's turn was taken over" in err, err
    assert temporaries(path) == []
    assert [record["name"] for record in _File.Json.read(path)["checks"]] == ["taken over"]


# --- killed at random --------------------------------------------------------------------------


LOOPING_WRITER = """
import os
from support.statistics_files import store_at
from core import _Statistics
s = store_at({path!r})
for i in range(20_000):
    s.add(_Statistics.Type.Checks(1.0 + i, 0.5, "Check %d" % (i % 40), "pass"))
""" + IDLE + """
s.write()  # one whole write before any kill, however slow the machine
print("ready", flush=True)
n = 0
while True:
    n += 1
    s.add(_Statistics.Type.Checks(2.0 + n, 0.5, "Loop", "pass"))
    s.write()
"""


def test_writers_killed_at_random_leave_nothing_after_the_next_write(tmp_path):
    # Each writer writes in a loop and is killed at a random moment of a write that has its
    # temporary file; the next one's writes remove what it left.
    path = str(tmp_path / "statistics.json")
    rng = random.Random(59)
    left = []
    for _ in range(6):
        before = set(temporaries(path))
        writer = spawn_python(LOOPING_WRITER.format(path=path))
        assert writer.stdout.readline() == "ready\n"
        time.sleep(rng.uniform(0.0, 0.3))
        deadline = time.monotonic() + 20
        while not set(temporaries(path)) - before and time.monotonic() < deadline:
            pass
        writer.kill()
        writer.communicate(timeout=60)
        age_markers(tmp_path)
        left.append(len(temporaries(path)))
    assert max(left) == 1, left  # at most the last writer's
    s = store_at(path)
    s.write()
    assert temporaries(path) == []
    assert len(_File.Json.read(path)["checks"]) >= 20_000


FORKING_WRITER = """
import os, signal, sys, threading, time
from core import _File
path = {path!r}
folder, name = os.path.split(path)


def temporaries():
    return [n for n in os.listdir(folder) if n.startswith(name + ".tmp.")]


threading.Thread(target=_File.Json.write, args=(path, "x" * 60_000_000), daemon=True).start()
while not temporaries():
    pass
child = os.fork()
if child == 0:
    quiet = os.open(os.devnull, os.O_RDWR)
    os.dup2(quiet, 1)  # the test reads the parent's output to its end
    os.dup2(quiet, 2)
    time.sleep(60)
    os._exit(0)
print(child, " ".join(temporaries()), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_child_forked_during_a_write_does_not_keep_its_temporary_file_alive(tmp_path):
    # The writer forks (another thread forks while it fills its temporary file) and dies; the
    # child lives on, holding copies of the parent's descriptors but not its writes.
    path = str(tmp_path / "f.json")
    for _ in range(10):
        writer = spawn_python(FORKING_WRITER.format(path=path))
        out, err = writer.communicate(timeout=120)
        child, *seen = out.split()
        try:
            if not set(seen) & set(temporaries(path)):
                continue  # the write ended before the kill
            with _File.Json.AccessQueue(path, write=True):
                pass
            assert temporaries(path) == []
            assert state(int(child)) in "SR"  # the child is still alive
            return
        finally:
            os.kill(int(child), signal.SIGKILL)
    pytest.fail("the writer was never killed mid-write")


FORKS_DURING_WRITES = """
import os, sys, tempfile, threading
from core import _File
sys.setswitchinterval(1e-5)  # the forking thread runs between any two steps of a write
path = os.path.join(tempfile.mkdtemp(), "f.json")
stop = threading.Event()


def write():
    while not stop.is_set():
        _File.Json.write(path, "x" * 100)


threading.Thread(target=write, daemon=True).start()
holding = 0
for _ in range(100):
    child = os.fork()
    if child == 0:
        held = False
        for fd in os.listdir("/proc/self/fd"):
            try:
                held = held or ".tmp." in os.readlink("/proc/self/fd/" + fd)
            except OSError:
                pass
        os._exit(1 if held else 0)
    holding += os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
stop.set()
print(holding)
"""


def test_a_child_forked_at_any_step_of_a_write_holds_no_descriptor_of_its_temporary_file():
    # A copy would keep the writer's lock after the writer died, for as long as the child
    # lives, and so keep the file from every tidy-up.
    assert run_python(FORKS_DURING_WRITES, timeout=120).stdout.split() == ["0"]
