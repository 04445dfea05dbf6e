"""A shared file's turn is held until it is given back: a live process keeps its markers however
long it is stopped or slow (it holds their flock), a marker that no live process holds is
abandoned whatever its date, and where no lock tells (a build that took none, a file system
without flock) age decides. A write whose turn was taken from it never puts its file in place.
Files named as another file's markers are no markers; a call of a thread inside its own turn of
a file never waits for that turn; a forked child's queue objects are free.

Stops, kills and forks run in child interpreters with time-outs; every step waits for a
handshake (a line on a pipe, a stopped state, a marker on disk), never for a time."""
import json
import os
import signal
import subprocess
import time

import pytest

from core import Error, _File, _Statistics
from support.api_env import TempEnvironment
from support.preload import UNLOCKED, preloaded
from support.statistics_files import store_at
from support.subproc import run_python, spawn_python, wait_stopped

Queue = _File.Json.AccessQueue


def markers(folder):
    return sorted(n for n in os.listdir(folder) if ".id." in n or n.endswith(".lock"))


def date(folder, seconds):
    """Moves the date of the markers in `folder` by `seconds` (into the past when negative)."""
    for name in markers(folder):
        then = time.time() + seconds
        os.utime(os.path.join(folder, name), (then, then), follow_symlinks=False)


def names(path):
    return [record["name"] for record in _File.Json.read(str(path)).get("checks", [])]


def temporaries(folder):
    return [n for n in os.listdir(folder) if ".tmp." in n]


# --- a stopped writer -----------------------------------------------------------------------------

# A host that adds its record and writes the statistics, stopped by the preloaded library right
# before its file goes in place; once it goes on, it says so and writes again when told.
STOPPED_WRITER = """
import os, sys
from support.statistics_files import store_at
from core import _Statistics
s = store_at({path!r})
s.add(_Statistics.Type.Checks(1.0, 0.5, "A", "pass"))
os.environ["CORE_STALL_FLOCK"] = "place"
s.write()
print("went on", flush=True)
sys.stdin.readline()
s.write()
print("written again", flush=True)
"""


def stopped_writer(path, extra):
    """Host A, stopped right before its statistics file goes in place."""
    writer = spawn_python(STOPPED_WRITER.format(path=str(path)), env=preloaded(**extra),
                          stdin=subprocess.PIPE)
    line = writer.stdout.readline()
    assert line.startswith("stalled %s.tmp." % path), line + writer.stderr.read()
    wait_stopped(writer)
    assert len(markers(path.parent)) == 2
    return writer


def go_on(writer):
    os.kill(writer.pid, signal.SIGCONT)
    assert writer.stdout.readline() == "went on\n", writer.stderr.read()
    writer.stdin.write("again\n")
    writer.stdin.flush()
    out, err = writer.communicate(timeout=120)
    assert out == "written again\n", err
    return err


B_WRITES = """
from support.statistics_files import store_at
from core import _Statistics
s = store_at({path!r})
s.add(_Statistics.Type.Checks(2.0, 0.5, "B", "pass"))
s.write()
"""


@pytest.mark.parametrize("nameless", [True, False], ids=["nameless", "named only"])
def test_a_stopped_writer_keeps_its_turn_however_long_it_is_stopped(tmp_path, nameless):
    # Host A is stopped right before its file goes in place, its markers older than the
    # threshold: they counted as abandoned, B took the turn, and A's file, put in place on
    # SIGCONT, replaced B's record. A live holder keeps its turn: B waits.
    path = tmp_path / "statistics.json"
    writer = stopped_writer(path, {} if nameless else {"CORE_NO_TMPFILE": "1"})
    try:
        date(tmp_path, -100)
        with pytest.raises(Error.AccessQueueTimeout):
            with Queue(str(path), write=True, access_timeout=0.3):
                pass
        assert len(markers(tmp_path)) == 2
    finally:
        err = go_on(writer)
    assert "Error" not in err, err
    store = store_at(path)
    store.add(_Statistics.Type.Checks(2.0, 0.5, "B", "pass"))
    store.write()
    assert names(path) == ["A", "B"]
    assert markers(tmp_path) == [] and temporaries(tmp_path) == []


@pytest.mark.parametrize("taken", [
    "A held no lock, B judged by age",
    "B judged by age alone, as an older build",
    "a hand removed the markers",
])
@pytest.mark.parametrize("nameless", [True, False], ids=["nameless", "named only"])
def test_a_writer_whose_turn_was_taken_never_puts_its_file_in_place(tmp_path, taken, nameless):
    # Where A's turn could be taken from it while it was stopped, B writes its record, and A,
    # going on, puts nothing in place: B's record survives, A's write fails clearly, and A's
    # record, still in memory, reaches the file at A's next write.
    path = tmp_path / "statistics.json"
    extra = {} if nameless else {"CORE_NO_TMPFILE": "1"}
    if taken.startswith("A held no lock"):
        extra["CORE_MARKERS_UNLOCKED"] = "1"
    writer = stopped_writer(path, extra)
    try:
        if taken == "a hand removed the markers":
            for name in markers(tmp_path):
                os.remove(tmp_path / name)
        else:
            date(tmp_path, -100)
        run_python(B_WRITES.format(path=str(path)),
                   env=UNLOCKED if taken.startswith("B judged") else None)
        assert names(path) == ["B"]
    finally:
        err = go_on(writer)
    assert "OSError: [Errno 16] The file's turn was taken over; nothing was written: " \
           "'%s'" % path in err, err
    assert names(path) == ["B", "A"]
    assert markers(tmp_path) == [] and temporaries(tmp_path) == []


# --- markers that no live process holds ---------------------------------------------------------


@pytest.mark.parametrize("shift", [10 ** 6, 0, -10 ** 6], ids=["future", "now", "past"])
def test_a_marker_that_no_live_process_holds_is_taken_over_at_once_whatever_its_date(tmp_path,
                                                                                      shift):
    # A killed holder's markers, dated in the future (a clock set back, another machine's
    # clock): every access waited and failed until the clock passed them.
    path = tmp_path / "f.json"
    holder = spawn_python(f"""
        import time
        from core import _File
        with _File.Json.AccessQueue({str(path)!r}, write=True):
            print("held", flush=True)
            time.sleep(600)
    """)
    assert holder.stdout.readline() == "held\n", holder.stderr.read()
    holder.kill()
    holder.communicate()
    date(tmp_path, shift)
    with Queue(str(path), write=True, access_timeout=0.3) as data:
        data["n"] = 1
    assert _File.Json.read(str(path)) == {"n": 1} and markers(tmp_path) == []


def test_a_marker_no_lock_tells_about_is_judged_by_age_counted_from_its_first_sight(tmp_path):
    # An empty marker that no lock tells about (an older build's, a file system without
    # flock) is live while it is new. Dated in the future, it is new from when this process
    # first saw it, not until the clock passes its date.
    path = tmp_path / "f.json"
    lock = tmp_path / "f.json.lock"
    lock.touch()
    for threshold in (5, 30):
        with pytest.raises(Error.AccessQueueTimeout):
            with Queue(str(path), access_timeout=0.2, life_duration_threshold=threshold):
                pass
    os.utime(lock, (time.time() + 10 ** 6,) * 2)
    with pytest.raises(Error.AccessQueueTimeout):
        with Queue(str(path), access_timeout=0.2, life_duration_threshold=30):
            pass
    # (a wait that outlasts the threshold since that first look takes it over)
    with Queue(str(path), write=True, access_timeout=20, life_duration_threshold=0.5) as data:
        data["n"] = 1
    assert _File.Json.read(str(path)) == {"n": 1} and markers(tmp_path) == []


# --- files named as another file's markers --------------------------------------------------------

# A host whose statistics file is named as a marker of its settings file, beside it.
NAMED_AS_MARKER = """
import os
import core
from support.api_env import TempEnvironment
from support.fake_operator import FakeOperator


class Named(TempEnvironment):
    def get_statistics_file(self):
        return os.path.join(self.folder, {name!r})


api = core.Api(FakeOperator(log=False), Named({folder!r}))
api.statistics.add(api.statistics.Type.FeedbackSent())
api.statistics.write()
"""

# Another host of the same folder writes and reads its settings.
SETTINGS_HOST = """
import json, logging
import core
from support.api_env import TempEnvironment
from support.fake_operator import FakeOperator
from support.logs import RootRecords
records = RootRecords()
logging.getLogger().addHandler(records)
logging.getLogger().setLevel(logging.DEBUG)
api = core.Api(FakeOperator(log=False), TempEnvironment({folder!r}))
api.settings.export.directory = "~/mine"
api.settings.write()
print(json.dumps(records.settle()))
"""


@pytest.mark.parametrize("old", [False, True], ids=["new", "older than the threshold"])
@pytest.mark.parametrize("name", ["settings.json.id.1", "settings.json.id.999999999",
                                  "settings.json.lock"])
def test_a_file_named_as_a_marker_is_no_marker(tmp_path, name, old):
    # A statistics file so named made every settings access wait 30 seconds and fail while it
    # was new, and once old, it was deleted as an abandoned marker, also while its host held it.
    # Markers are empty files: a file that holds something is never taken for one. One named
    # as an id marker is neither waited for nor deleted; one named as the lock marker leaves
    # the settings file no turn: every access fails at once, naming it.
    run_python(NAMED_AS_MARKER.format(name=name, folder=str(tmp_path)))
    statistics = tmp_path / name
    held = statistics.read_bytes()
    assert len(json.loads(held)["feedback_sent"]) == 1
    if old:
        os.utime(statistics, (time.time() - 100,) * 2)
    logged = json.loads(run_python(SETTINGS_HOST.format(folder=str(tmp_path))).stdout)
    assert not [line for line in logged if "Timeout" in line], logged
    assert statistics.read_bytes() == held
    if name.endswith(".lock"):
        refusal = "FileExistsError: [Errno 17] File exists: '%s'" % statistics
        assert refusal in logged and not (tmp_path / "settings.json").exists()
    else:
        assert _File.Json.read(str(tmp_path / "settings.json"))["export"]["directory"] == "~/mine"
    assert markers(tmp_path) == [name]


@pytest.mark.parametrize("content", [b"{}", b"x"])
def test_only_an_empty_file_is_ever_taken_for_an_abandoned_marker(tmp_path, content):
    path = tmp_path / "f.json"
    for name in ("f.json.id.5", "f.json.lock.id.5"):
        (tmp_path / name).write_bytes(content)
    (tmp_path / "f.json.id.7").touch()
    date(tmp_path, -100)
    with Queue(str(path), write=True, access_timeout=5) as data:
        assert not os.path.exists(tmp_path / "f.json.id.7")  # empty and old: abandoned
        data["n"] = 1
    q = Queue(str(tmp_path / "f.json.lock"), access_timeout=5)
    assert q._get_editors_sequence() == []
    q._delete_outdated(str(tmp_path / "f.json.id.5"))
    assert markers(tmp_path) == ["f.json.id.5", "f.json.lock.id.5"]
    assert (tmp_path / "f.json.id.5").read_bytes() == content


# --- a call inside its own thread's turn ------------------------------------------------------

# While the module holds the turn of the file, the collector runs plug-in code (a gc.callbacks
# entry, or a __del__ it collects) that writes the same file.
FINALIZER = """
import gc, json, logging, os, threading
import core
from support.api_env import TempEnvironment
from support.fake_operator import FakeOperator
from support.logs import RootRecords
records = RootRecords()
logging.getLogger().addHandler(records)
logging.getLogger().setLevel(logging.DEBUG)
env = TempEnvironment({folder!r})
api = core.Api(FakeOperator(log=False), env)
path = env.get_{kind}_file()
for _ in range(200):                            # a file whose read allocates
    api.statistics.add(api.statistics.Type.FeedbackSent())
api.statistics.write()
api.settings.write()
fired = []


def write_from_inside():
    fired.append(True)
    if {kind!r} == "statistics":
        api.statistics.add(api.statistics.Type.Checks(1.0, 0.5, "from a finalizer", "pass"))
        api.statistics.write()
    else:
        api.settings.export.directory = "~/from a finalizer"
        api.settings.write()


class Finalized:
    def __del__(self):
        write_from_inside()


def collecting(phase, info):
    if fired or phase != "start" or not os.path.exists(path + ".lock"):
        return
    if threading.current_thread() is not threading.main_thread():
        return
    if {hook!r} == "__del__":
        cycle = Finalized()
        cycle.me = cycle                       # collected by the collection that starts
    else:
        write_from_inside()


gc.callbacks.append(collecting)
gc.set_threshold(1)
if {kind!r} == "statistics":
    api.statistics.add(api.statistics.Type.FeedbackSent())
    api.statistics.write()
else:
    api.settings.write()
gc.callbacks.remove(collecting)
gc.set_threshold(700)
gc.collect()
api.statistics.write()
api.settings.write()
with open(path, encoding="utf-8") as f:
    held = json.load(f)
print(json.dumps([bool(fired), records.settle(), held]))
"""


@pytest.mark.parametrize("hook", ["gc.callbacks", "__del__"])
@pytest.mark.parametrize("kind", ["statistics", "settings"])
def test_a_finalizer_inside_the_files_turn_is_refused_at_once_and_loses_nothing(tmp_path, kind,
                                                                               hook):
    # It waited for its own thread's turn, and failed after 30 seconds.
    out = run_python(FINALIZER.format(folder=str(tmp_path), kind=kind, hook=hook), timeout=240)
    fired, logged, held = json.loads(out.stdout)
    assert fired
    path = os.path.join(str(tmp_path), kind + ".json")
    assert "File In Use By An Outer Call Of This Thread: %s" % path in logged, logged
    assert "AccessQueueTimeout: Await Time for File Access is Out" in logged
    if kind == "statistics":                   # kept for the next write
        assert [r["name"] for r in held["checks"]] == ["from a finalizer"]
        assert len(held["feedback_sent"]) == 201
    else:
        assert held["export"]["directory"] == "~/from a finalizer"
    assert markers(tmp_path) == []


def test_another_thread_inside_a_turn_is_waited_for_and_another_file_goes_on(tmp_path):
    # Only an outer call of the same thread on the same file is refused: a turn of another file
    # nests, and another thread's turn is waited for.
    one, two = str(tmp_path / "one.json"), str(tmp_path / "two.json")
    with Queue(one, write=True) as outer:
        with Queue(two, write=True) as inner:
            inner["n"] = 2
        outer["n"] = 1
    assert _File.Json.read(one) == {"n": 1} and _File.Json.read(two) == {"n": 2}
    out = run_python(f"""
        import threading
        from core import _File
        held, done = threading.Event(), threading.Event()

        def hold():
            with _File.Json.AccessQueue({one!r}, write=True) as data:
                held.set()
                done.wait()
                data["n"] = 3

        holder = threading.Thread(target=hold)
        holder.start()
        held.wait()
        threading.Timer(0.5, done.set).start()
        with _File.Json.AccessQueue({one!r}, write=True, access_timeout=60) as data:
            print(data["n"])
    """)
    assert out.stdout == "3\n"


# --- forks --------------------------------------------------------------------------------------

FORKED = """
import os, signal, threading, time
from core import _File
from support.waiting import inside_call
path = {path!r}
shared = _File.Json.AccessQueue(path, write=True, access_timeout=120)
inside, go = threading.Event(), threading.Event()


def waiting():
    data = shared.__enter__()                  # waits for another process's turn
    data["parent"] = True
    shared.__exit__(None, None, None)


def in_block():
    with shared as data:
        inside.set()
        go.wait(60)
        data["parent"] = True


if {state!r} == "waiting in its call":
    open(path + ".lock", "w").close()          # another process's turn
    worker = threading.Thread(target=waiting)
    worker.start()
    while worker.is_alive() and not inside_call(worker, waiting):
        time.sleep(0.001)
else:
    worker = threading.Thread(target=in_block)
    worker.start()
    inside.wait(60)
child = os.fork()
if child == 0:
    signal.alarm(60)                           # a child that hangs ends itself
    if {state!r} == "waiting in its call":
        os.remove(path + ".lock")              # the other process gives its turn back
    with shared as data:
        data["child"] = True
    os._exit(0)
go.set()
_, status = os.waitpid(child, 0)
worker.join(60)
print(os.waitstatus_to_exitcode(status), sorted(_File.Json.read(path)))
"""


@pytest.mark.parametrize("state", ["waiting in its call", "inside its block"])
def test_a_forked_childs_queue_objects_are_free(tmp_path, state):
    # Forked while another thread waited inside the object's call, the child's `with queue:`
    # waited for good (the call was of a thread the child does not have); forked while another
    # thread was inside the object's block, it was refused as entered already.
    path = tmp_path / "f.json"
    out = run_python(FORKED.format(path=str(path), state=state), timeout=240)
    assert out.stdout == "0 ['child', 'parent']\n", out.stderr
    assert markers(tmp_path) == []


OWN_TURN = """
import os
from core import _File
path = {path!r}
shared = _File.Json.AccessQueue(path, write=True)
data = shared.__enter__()
data["parent"] = True
child = os.fork()
if child == 0:                                 # inside a copy of the parent's turn
    data["child"] = True
    try:
        shared.__exit__(None, None, None)
        print("child wrote", flush=True)
    except OSError as e:
        print("child refused", e.errno, flush=True)
    print(len([n for n in os.listdir(os.path.dirname(path)) if ".id." in n or ".lock" in n]),
          flush=True)
    os._exit(0)
os.waitpid(child, 0)
shared.__exit__(None, None, None)
print(_File.Json.read(path))
"""


def test_a_forked_childs_copy_of_the_turn_it_forked_in_stays_the_parents(tmp_path):
    # The child wrote in the copy of the turn and deleted the parent's markers: another process
    # could take the turn while the parent still held it.
    out = run_python(OWN_TURN.format(path=str(tmp_path / "f.json")))
    assert out.stdout == "child refused 16\n2\n{'parent': True}\n", out.stderr
    assert markers(tmp_path) == []
