"""A process forked while other threads run calls of the module, hold or wait for a file's turn
or hand a log record over: the child starts with every lock and condition of the module new,
and its calls, from one thread or from several at once, run to their end.

Each case runs in a fresh interpreter (support/thread_rig.py's `Api`); each forked child ends
itself by SIGALRM if it hangs, which the parent reports.
"""
import json
import os

import pytest

# The sanitizer's allocator is not locked around a fork: a child forked while another thread of
# the parent allocates may wait in malloc for ever, whatever the module does (seen here: a child
# waiting in the sanitizer's SizeClassAllocator64 lock from PyThread_allocate_lock).
pytestmark = pytest.mark.skipif(
    bool(os.environ.get("CORE_SANITIZED")),
    reason="the sanitizer's allocator is not fork-safe while other threads allocate")

from support.subproc import run_python

FORKS = r'''
import dis, json, os, signal, sys, threading, time, tempfile
import core
from support import thread_rig as rig
from support.waiting import inside_call

STATES, FORKS = {states!r}, {forks!r}
lines = rig.install_log()
api = rig.make_api(tempfile.mkdtemp())
shared = os.path.join(tempfile.mkdtemp(), "shared.json")
held = os.path.join(tempfile.mkdtemp(), "held.json")  # the file of a wait that a handler forks in
buffer, scanner = api.scene.buffer, api.scene.scanner
ROUND = {{}}  # the event that lets this round's holder go on


def call_waiting(call, answers):
    answers.append(call())


def file_turn():
    with core._File.Json.AccessQueue(shared, True) as data:
        data["n"] = data.get("n", 0) + 1
        rig.hook("file")


def held_turn():
    with core._File.Json.AccessQueue(held, True):
        rig.hook("file")


def wait_for_held():
    queue = core._File.Json.AccessQueue(held, True)
    queue.__enter__()  # waits for the holder's turn: a signal handler runs inside this wait
    queue.__exit__(None, None, None)
    return []


def inside_nth_call(thread, function, n):
    """Whether `thread` runs `function` and has reached its `n`th call (from 0), or gone past it."""
    calls = [i.offset for i in dis.get_instructions(function) if i.opname == "CALL"]
    frame = sys._current_frames().get(thread.ident)
    while frame is not None and frame.f_code is not function.__code__:
        frame = frame.f_back
    return frame is not None and frame.f_lasti >= calls[n]


# Each state: the call that holds (a thread inside the host code at `site`), and the call of the
# same `Api` made meanwhile on a second thread, which waits for it.
HOLD = {{
    "scan": (scanner.upload_buffer, "query"),
    "buffer update": (buffer.update, "erase"),
    "validation": (api.validator.start, "check"),
    "file turn": (file_turn, "file"),
    "held file turn": (held_turn, "file"),
    "log hand-over": (lambda: core.Logger.info("handed over"), "log"),
}}
WAIT = {{
    "buffer call": buffer.get,
    "validation": api.validator.start,
    "scan": scanner.upload_buffer,
    "reload": scanner.reload_buffer,
    "held file": wait_for_held,
    None: None,
}}


def contend(hold, wait, then, wait_on_main=False):
    """Runs `hold` on a thread until it is inside the host code of its site, then `wait` on a
    second thread (or on this one) until it waits for the turn or has ended, runs `then()` in
    that state, and lets both go on. Returns what `then` answered and the waiter's answers."""
    call, site = HOLD[hold]
    inside, go, answers = threading.Event(), threading.Event(), []
    ROUND["go"] = go
    holder_name = "core-log" if hold == "log hand-over" else "holder"

    def stall(*args):
        if threading.current_thread().name == holder_name and not go.is_set():
            inside.set()
            go.wait(60)

    rig.HOOKS[site] = stall
    holder = threading.Thread(target=call, name="holder")
    holder.start()
    assert inside.wait(60), "the holder never reached the host code"
    if wait_on_main:
        call_waiting(WAIT[wait], answers)  # `then` runs in a signal handler inside its wait
        found = then.found
    elif WAIT[wait]:
        waiter = threading.Thread(target=call_waiting, args=(WAIT[wait], answers), name="waiter")
        waiter.start()
        while waiter.is_alive() and not inside_call(waiter, call_waiting):
            time.sleep(0.001)
        found = then()
    else:
        found = then()
    go.set()
    holder.join(60)
    if not wait_on_main and WAIT[wait]:
        waiter.join(60)
    del rig.HOOKS[site]
    return found, answers


def in_child():
    """The child's work: a scan, a buffer call and a validation on this thread, a shared file's
    turn, then three times a scan held in a host query while another thread's buffer call
    waits for it, and a log record."""
    signal.alarm(60)  # the default action ends a child that hangs
    rig.HOOKS.clear()
    found = {{"scan": scanner.upload_buffer(), "buckets": len(buffer.get())}}
    api.validator.start()
    found["tasks"] = len(rig.tasks(api))
    with core._File.Json.AccessQueue(shared, True) as data:
        data["child"] = os.getpid()
    found["waited"] = []
    for _ in range(3):  # each hand-over wakes the waiting threads
        _, answers = contend("scan", "buffer call", lambda: None)
        found["waited"] += [len(answer) for answer in answers]
    rig.settle(lines)
    return found


def fork():
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.write(write, json.dumps(in_child()).encode())
        os._exit(0)
    os.close(write)
    return read, pid


def ended(read, pid):
    with os.fdopen(read) as pipe:
        text = pipe.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        signalled = os.WTERMSIG(status)
        return "hung" if signalled == signal.SIGALRM else f"signal {{signalled}}"
    return json.loads(text) if text else f"status {{os.WEXITSTATUS(status)}}"


class ForkInHandler:
    """A fork from a signal handler that runs inside this thread's wait for a turn."""

    def __init__(self):
        self.found, self.child = None, False
        signal.signal(signal.SIGUSR1, self.handle)

    def handle(self, *args):
        if self.found is None and not self.child:
            read, pid = fork_or_mark(self)
            if pid:
                self.found = (read, pid)
                ROUND["go"].set()  # the holder goes on, and the wait this handler interrupted
            else:  # the child does its work from inside the handler, above the parent's wait
                os.write(self.write, json.dumps(in_child()).encode())
                os._exit(0)


def fork_or_mark(handler):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        handler.child, handler.write = True, write
        return None, 0
    os.close(write)
    return read, pid


results = []
for n in range(FORKS):
    hold, wait = STATES[n % len(STATES)]
    if wait == "signal":  # the waiting thread forks
        handler = ForkInHandler()
        me = threading.current_thread()

        def kick():
            while not inside_nth_call(me, wait_for_held, 1):
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGUSR1)

        threading.Thread(target=kick).start()
        _, answers = contend(hold, "held file", handler, wait_on_main=True)
        found = handler.found
    else:
        found, answers = contend(hold, wait, fork)
    results.append([hold, wait, ended(*found)])
    if not isinstance(results[-1][2], dict):
        break  # a child that hung or failed: the forks after it show nothing more
print(json.dumps(results))
'''


def forks(states, count):
    out = run_python(FORKS.format(states=states, forks=count), timeout=600, check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def assert_children_ran(results):
    for hold, wait, found in results:
        assert isinstance(found, dict), (hold, wait, found)
        assert (found["scan"], found["buckets"], found["tasks"]) == (True, 4, 12), (hold, wait)
        assert found["waited"] == [4, 4, 4], (hold, wait, found)


def test_children_forked_while_one_thread_holds_a_turn_and_another_waits_for_it_run():
    # 20 forks: a scan, a buffer call or a validation inside the host's code on one thread,
    # and a call of the same Api made meanwhile on another thread.
    states = [("scan", "buffer call"), ("scan", "validation"), ("scan", "scan"),
              ("buffer update", "reload"), ("validation", "validation")]
    assert_children_ran(forks(states, 20))


@pytest.mark.parametrize("state", [
    ("file turn", None),             # a thread inside a shared file's turn
    ("log hand-over", None),         # the log's worker inside the host's handler
    ("held file turn", "signal"),    # a thread waiting for a file turn forks, from a handler
])
def test_children_forked_from_any_thread_state_run(state):
    assert_children_ran(forks([state], 4))


SAVES = r'''
import json, os, signal, threading
import core

History, Record = core._Project.Settings.Record.History, core._Project.Settings.Record


class Settings:
    """A project's settings whose save stops at `stop` until `go` is set."""

    def __init__(self):
        self.saves, self.stop, self.inside, self.go = 0, None, threading.Event(), threading.Event()

    def save(self):
        self.saves += 1
        if self.stop and self.stop():
            self.inside.set()
            self.go.wait(60)


def child_saves(history):
    signal.alarm(60)
    settings = history._project_settings
    settings.stop = None
    return [history.save_record(Record(history, {"comment": "child"})), settings.saves]


def forked(history):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.write(write, json.dumps(child_saves(history)).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        text = pipe.read()
    _, status = os.waitpid(pid, 0)
    return json.loads(text) if text else "status %d" % status


found = {}
# Another thread is inside a save of the history when this one forks.
history = History(Settings())
history._project_settings.stop = lambda: threading.current_thread().name == "saver"
saver = threading.Thread(name="saver", target=history.save_record,
                         args=(Record(history, {"comment": "parent"}),))
saver.start()
assert history._project_settings.inside.wait(60)
found["other thread"] = forked(history)
found["parent while held"] = history.save_record(Record(history, {"comment": "refused"}))
history._project_settings.go.set()
saver.join(60)
found["parent after"] = history.save_record(Record(history, {"comment": "after"}))

# This thread forks from inside its own save: the child's copy of that save is its own.
history = History(Settings())
inner = {}
def fork_inside():
    inner["child"] = forked(history)
    return False
history._project_settings.stop = fork_inside
found["own save"] = [history.save_record(Record(history, {"comment": "own"})), inner["child"]]
print(json.dumps(found))
'''


def test_a_child_forked_while_another_thread_saves_a_record_saves_it_again():
    out = run_python(SAVES, timeout=120, check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    found = json.loads(out.stdout.strip().splitlines()[-1])
    assert found == {
        "other thread": [True, 2],           # the parent's save and the child's own
        "parent while held": False,          # the parent's save is still under way
        "parent after": True,
        # the child's save runs inside the copy of the save that forked: it is refused, as it
        # would be in the parent, and the copy then ends
        "own save": [True, [False, 1]],
    }
