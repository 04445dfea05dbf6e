"""Runs of one `Api`, or of two, on several threads that call each other from their callbacks:
a call from another thread never sees a scan half done, no call waits for another thread's
run, and every call either runs or is refused with a log line.

The cases with threads run in a fresh interpreter with a time-out, over the `Api` of
support/thread_rig.py (4 groups of 3 meshes, the hooked check on every mesh).
"""
import itertools
import json
import random

import pytest

from support import thread_rig as rig
from support.subproc import run_python


def child(code, timeout=120):
    """Runs `code` in a fresh interpreter; its last printed line, decoded from JSON."""
    out = run_python(code, timeout=timeout)
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.fixture
def hooks():
    yield rig.HOOKS
    rig.HOOKS.clear()


# -- a call from another thread during a scan -------------------------------------------------

DURING_A_SCAN = r"""
import json, os, tempfile, threading, time
from support import thread_rig as rig

lines = rig.install_log()
api = rig.make_api(tempfile.mkdtemp())
api.validator.start()


def export():
    folder = tempfile.mkdtemp()
    api.export.project(folder)
    return sorted(os.listdir(folder))


CALLS = {
    "validation": lambda: (api.validator.start(), rig.tasks(api))[1],
    "get": lambda: [b.name for b in api.scene.buffer.get()],
    "get_checked": lambda: [b.name for b in api.scene.buffer.get_checked()],
    "get_path_groups": lambda: api.scene.buffer.get_path_groups(),
    "exists": lambda: api.scene.buffer.exists(),
    "export": export,
}
queried, release = threading.Event(), threading.Event()
waited = []


def slow(path):                     # the worker's scan stays in the host until the main call ends
    if threading.current_thread() is not threading.main_thread():
        queried.set()
        if not release.wait(30):
            waited.append(True)     # the main call waited for the scan: it never ended meanwhile


rig.HOOKS["query"] = slow
found = {}
for name, call in CALLS.items():
    after = call()
    queried.clear()
    release.clear()
    scan, answers = rig.in_thread(api.scene.scanner.upload_buffer)
    queried.wait(30)
    during = call()                 # on the main thread, while the worker's scan is in the host
    release.set()
    scan.join(30)
    found[name] = {"during": during, "after": after, "scan": repr(answers)}
print(json.dumps({"found": found, "waited": waited,
                  "refusals": [line for line in rig.settle(lines) if rig.REFUSED in line]}))
"""


def test_a_validation_a_buffer_read_or_an_export_during_a_scan_does_not_wait_and_sees_a_whole_buffer():
    # Each call ends while the other thread's scan is inside the host, and reads or plans from
    # the whole buffer as last put in place.
    report = child(DURING_A_SCAN)
    found = report["found"]
    assert report["waited"] == [] and report["refusals"] == [], report
    for name, seen in found.items():
        assert seen["scan"] == "[True]", name
        assert seen["during"] == seen["after"], name
    assert len(found["validation"]["during"]) == 12 and len(found["get"]["during"]) == 4


def test_a_scan_from_a_check_runs_and_calls_from_inside_a_scan_that_would_see_it_half_done_are_refused(
        tmp_path, hooks, root_records):
    api = rig.make_api(tmp_path)
    inner = []
    hooks["check"] = lambda path: inner.append(api.scene.scanner.upload_buffer()) if not inner else None
    api.validator.start()                       # a check scans its Api, as before
    assert inner == [True] and len(rig.tasks(api)) == 12
    assert [r.status for t in api.validator.queue for r in t.results].count("fail") == 4
    hooks.clear()
    inner.clear()

    def from_the_scan(path):                    # a host method of the scan that validates,
        if not inner:                           # exports and reads the buffer
            inner.extend([api.validator.start(), api.export.project(str(tmp_path / "out")),
                          len(api.scene.buffer.get())])
    hooks["query"] = from_the_scan
    assert api.scene.scanner.upload_buffer() is True
    assert inner == [None, None, 0]             # the read is the scan's own: it goes on
    assert root_records.settle().count("Scan Already Running") == 2
    assert not (tmp_path / "out").exists() and len(api.scene.buffer.get()) == 4


# -- two runs that call each other --------------------------------------------------------------

CROSSING = r"""
import json, tempfile
from support import thread_rig as rig

lines = rig.install_log()
folder = tempfile.mkdtemp()
runs = rig.Runs(tempfile.mkdtemp())
a = rig.make_api(folder + "/a")
b = a if {shared!r} else rig.make_api(folder + "/b")
for api in {{a, b}}:
    api.validator.start()                          # a queue to fix
first, second = {first!r}, {second!r}
ended = 0
for _ in range({rounds!r}):
    ended += rig.together(lambda: runs.run(first, a, plan=[(rig.SITES[first], second, b)]),
                          lambda: runs.run(second, b, plan=[(rig.SITES[second], first, a)]))
report = runs.report(lines)
report["ended"] = ended
print(json.dumps(report))
"""


def assert_each_call_ran_or_was_refused(report, rounds):
    assert report["ended"] == rounds, report
    assert report["errors"] == [], report
    # A call that did not run logged one refusal (within the budget of its line); one that ran
    # logged none. Only runs and changes of the buffer (an update) that overlap another run or
    # change are refused, or that a scan's host method makes: never a read or a fix. A refused
    # update raised its line and called no host method.
    assert rig.refusal_lines_fit(len(report["not_ran"]), report["refusals"]), report
    assert set(report["not_ran"]) <= {"scan", "reload", "validation", "export", "update"}, report
    assert set(report["refused"]) <= {"Buffer Change Already Running", "Scan Already Running"}
    assert set(report["queues"]) <= {12}, report      # checks saw their whole queue
    assert set(report["reads"]) <= {4}, report        # reads saw the whole buffer


@pytest.mark.parametrize("first, second, shared", [
    ("validation", "scan", True),   # a check scans; the scan's host validates
    ("scan", "scan", False),        # each host's get_children scans the other Api
], ids=["validation-and-scan-of-one-Api", "scans-of-two-Apis"])
def test_two_runs_that_call_each_other_end_and_an_overlapping_one_is_refused(first, second, shared):
    report = child(CROSSING.format(first=first, second=second, shared=shared, rounds=10))
    assert_each_call_ran_or_was_refused(report, 10)
    # Two outer calls a round, each with its inner call unless the outer one was refused.
    assert 20 + 20 - len(report["not_ran"]) <= report["calls"] <= 40, report


KINDS = ["scan", "reload", "validation", "fix", "export"]


@pytest.mark.parametrize("first, second", list(itertools.combinations_with_replacement(KINDS, 2)) +
                         [(call, run) for call in ("update", "read") for run in KINDS[:3]] +
                         [("update", "update"), ("update", "read")])
def test_every_pair_of_runs_calling_each_other_ends_on_one_Api_and_on_two(first, second):
    for shared in (True, False):
        report = child(CROSSING.format(first=first, second=second, shared=shared, rounds=3))
        assert_each_call_ran_or_was_refused(report, 3)


RANDOM_HISTORY = r"""
import json, random, tempfile
from support import thread_rig as rig

random.seed({seed!r})
lines = rig.install_log()
folder = tempfile.mkdtemp()
runs = rig.Runs(tempfile.mkdtemp(), pause=0.001)
apis = [rig.make_api(folder + "/a"), rig.make_api(folder + "/b")]
for api in apis:
    api.validator.start()
kinds = list(rig.SITES)


def history(steps):
    def play():
        for kind, api, plan in steps:
            runs.run(kind, api, plan=plan)
    return play


def step():
    kind = random.choice(kinds)
    site = rig.SITES[kind]
    plan = [(site, random.choice(kinds), random.choice(apis))
            for _ in range(random.randint(0, 2) if site else 0)]
    return kind, random.choice(apis), plan


ended = sum(rig.together(*[history([step() for _ in range(4)]) for _ in range(3)])
            for _ in range(4))
report = runs.report(lines)
report["ended"] = ended
print(json.dumps(report))
"""


@pytest.mark.parametrize("seed", [random.randrange(1 << 30) for _ in range(3)])
def test_random_histories_of_three_threads_on_two_Apis_end_and_see_whole_runs(seed):
    report = child(RANDOM_HISTORY.format(seed=seed))
    assert_each_call_ran_or_was_refused(report, 4)


# -- a scan and a buffer call of another thread never overlap, in either order ----------------

VALIDATIONS_DURING_SCANS = r"""
import json, threading, time, tempfile
from support import thread_rig as rig

lines = rig.install_log()
api = rig.make_api(tempfile.mkdtemp())
rig.HOOKS["query"] = lambda path: time.sleep(0.001)      # a host that answers in 1 ms
stop = threading.Event()
seen, refused = [], []


def validate():
    while not stop.is_set():
        time.sleep(0.001)           # a validation at a time leaves the scans room to run
        try:
            api.scene.buffer.validate()
        except RuntimeError as error:   # refused at once while a scan or validate() runs
            refused.append(str(error))
        incompatibles = list(api.scene.buffer.incompatibles)
        seen.append((incompatibles, api.scene.buffer.is_valid() if len(seen) % 4 == 0 else True))


workers = [threading.Thread(target=validate, daemon=True) for _ in range(2)]
for worker in workers:
    worker.start()
scans = []
while scans.count(True) < 100 and len(scans) < 20000:
    scans.append(api.scene.scanner.upload_buffer())
    if scans[-1] is False:
        time.sleep(0.001)           # refused at once while a validation runs: tried again
stop.set()
for worker in workers:
    worker.join(30)
print(json.dumps({"scans": scans, "seen": seen, "buckets": len(api.scene.buffer.get()),
                  "refused": refused,
                  "refusals": [line for line in rig.settle(lines) if rig.REFUSED in line]}))
"""


def test_buffer_validations_on_two_threads_while_the_main_thread_scans_see_only_valid_hierarchies():
    # A buffer check and a scan of one Api never overlap: the later one is refused at once (a
    # scan False, is_valid() False, validate() raises RuntimeError with its line), so no check
    # lists a valid hierarchy, whether its validate() ran or was refused.
    found = child(VALIDATIONS_DURING_SCANS)
    assert set(found["scans"]) <= {True, False} and found["scans"].count(True) == 100
    assert found["buckets"] == 4
    assert len(found["seen"]) >= 10, found["seen"]
    assert all(incompatibles == [] for incompatibles, _ in found["seen"]), found
    assert set(found["refused"]) <= {"Scan Already Running"}, found
    refused = (found["scans"].count(False) + [valid for _, valid in found["seen"]].count(False)
               + len(found["refused"]))
    assert min(refused, rig.REFUSAL_BUDGET) <= len(found["refusals"]), found
    assert set(found["refusals"]) <= {"Scan Already Running"}, found


A_SCAN_AND_AN_UPDATE = r"""
import json, threading, tempfile
from support import thread_rig as rig

first = {first!r}
lines = rig.install_log()
api = rig.make_api(tempfile.mkdtemp())
host = api.scene.scanner._op
entered, release = threading.Event(), threading.Event()


def hold(*args):                    # the first call stays in the host until the other was made
    if threading.current_thread().name == "first":
        entered.set()
        release.wait(30)


def attempt(call):
    try:
        return call()
    except RuntimeError as error:
        return str(error)


rig.HOOKS["erase" if first == "update" else "query"] = hold
host.selection = ["|grp_0", "|grp_1"]
scan, update = api.scene.scanner.upload_buffer, api.scene.buffer.update   # an interface thread stores
answers = []
worker = threading.Thread(target=lambda: answers.append(attempt(update if first == "update" else scan)),
                          name="first", daemon=True)
worker.start()
entered.wait(10)
during = attempt(scan if first == "update" else update)
release.set()
worker.join(30)
rig.HOOKS.clear()
stored_before = host.stored()
scanned = scan() if first == "update" else answers[0]
buffer = [b.name for b in api.scene.buffer.get()]
stored = host.stored()
api.scene.buffer.load()             # as when the scene opens again
print(json.dumps({{"during": during, "first": answers, "stored_before": len(stored_before or []),
                  "scanned": scanned, "buffer": buffer, "stored": len(stored),
                  "loaded": [b.name for b in api.scene.buffer.get()],
                  "refusals": [line for line in rig.settle(lines) if rig.REFUSED in line]}}))
"""


@pytest.mark.parametrize("first", ["update", "scan"])
def test_a_scan_and_another_threads_buffer_update_never_overlap_so_the_scene_stores_the_scan(first):
    # The later of the two is refused at once, changes nothing, and says so: a scan answers
    # False, an update raises RuntimeError with the line. The scene then stores the scan.
    found = child(A_SCAN_AND_AN_UPDATE.format(first=first))
    if first == "update":
        assert found["during"] is False and found["first"] == [None], found
        assert found["refusals"] == ["Buffer Change Already Running"], found
        assert found["stored_before"] == 4, found   # the update's store, whole
    else:
        assert found["during"] == "Scan Already Running" and found["first"] == [True], found
        assert found["refusals"] == ["Scan Already Running"], found
    assert found["scanned"] is True
    assert found["buffer"] == found["loaded"] == ["grp_0", "grp_1"] and found["stored"] == 2


MIXED_CALLS = r"""
import json, random, threading, time, tempfile
from support import thread_rig as rig

lines = rig.install_log()
api = rig.make_api(tempfile.mkdtemp())
host = api.scene.scanner._op
local = threading.local()


def counted(pause):                 # the host calls of each thread, counted
    def hook(*args):
        local.calls = getattr(local, "calls", 0) + 1
        time.sleep(pause)
    return hook


rig.HOOKS["query"] = counted(0.0005)
rig.HOOKS["erase"] = counted(0.002)
rig.HOOKS["load"] = counted(0.002)
NAMES = ["grp_0", "grp_1", "grp_2", "grp_3"]
buffer = api.scene.buffer
wrong, done, refused, changes_refused = [], [], [], []


def names(buckets):
    return sorted(b.name for b in buckets)


def change(kind, call):
    # Refused at once while another thread's scan, reload, check or change runs: RuntimeError
    # with the line, and no host method called.
    before = getattr(local, "calls", 0)
    try:
        return call()
    except RuntimeError as error:
        changes_refused.append(str(error))
        if getattr(local, "calls", 0) != before:
            wrong.append(kind + " refused after calling the host")
        raise


def play(seed):
    rng = random.Random(seed)
    for _ in range(25):
        kind = rng.choice(["scan", "reload", "validate", "update", "rename", "get_checked", "load"])
        try:
            if kind == "scan":
                # Refused at once while another thread's scan, reload, check or change runs.
                ran = api.scene.scanner.upload_buffer()
                answer = ran is False or (ran is True and names(buffer.get()) == NAMES)
                refused.append(ran is False)
            elif kind == "reload":
                ran = api.scene.scanner.reload_buffer()
                answer = ran in (None, False)
                refused.append(ran is False)
            elif kind == "validate":
                change(kind, buffer.validate)
                answer = list(buffer.incompatibles) == []
            elif kind == "update":
                answer = change(kind, buffer.update) is None
            elif kind == "rename":
                answer = change(kind, lambda: buffer.rename("grp_", "grp_")) is None
            elif kind == "get_checked":
                answer = names(buffer.get_checked()) == NAMES
            else:
                answer = change(kind, buffer.load) is None and names(buffer.get()) == NAMES
        except RuntimeError:
            answer = names(buffer.get()) == NAMES       # the refused change changed nothing
        (done if answer else wrong).append(kind)


seed = {seed!r}
ended = rig.together(*[lambda n=n: play(seed * 10 + n) for n in range(3)])
before = host.stored()
buffer.update()
print(json.dumps({{"ended": ended, "wrong": wrong, "done": len(done),
                  "stored_is_the_buffer": host.stored() == before,
                  "refused": refused.count(True), "changes_refused": changes_refused,
                  "refusals": [line for line in rig.settle(lines) if rig.REFUSED in line]}}))
"""


@pytest.mark.parametrize("seed", range(4))
def test_random_mixes_of_scans_and_buffer_calls_on_three_threads(seed):
    # Every scan that ran found its hierarchies, no validation listed one, every read saw the
    # whole buffer, and the scene stores the buffer. Only overlapping scans, reloads, checks
    # and changes are refused, each with its line; a refused change raised it, called no host
    # method and left the buffer whole.
    found = child(MIXED_CALLS.format(seed=seed))
    assert found["ended"] and found["wrong"] == [] and found["done"] == 75, found
    assert found["stored_is_the_buffer"]
    refused = found["refused"] + len(found["changes_refused"])
    assert rig.refusal_lines_fit(refused, len(found["refusals"])), found
    assert set(found["changes_refused"]) <= {"Scan Already Running",
                                              "Buffer Change Already Running"}, found
    assert set(found["refusals"]) <= {"Scan Already Running",
                                      "Buffer Change Already Running"}, found


# -- a signal handler that calls the module while other threads' runs are in the host ------------

HANDLER_DURING_RUNS = r"""
import json, signal, threading, time, tempfile
from support import thread_rig as rig

lines = rig.install_log()
folder = tempfile.mkdtemp()
a, b = rig.make_api(folder + "/a"), rig.make_api(folder + "/b")
nested = {nested!r}
scanning, w2_done, handled = threading.Event(), threading.Event(), threading.Event()
release_w1, release_w2 = threading.Event(), threading.Event()
answers = {{}}


def w1_query(path):                          # W1's scan of A stays in the host until told
    if threading.current_thread().name == "W1":
        scanning.set()
        release_w1.wait(30)


def w2_query(path):                          # W2's scan of B reads (or scans) A once, then stays
    if threading.current_thread().name == "W2" and "w2" not in answers:
        answers["w2"] = a.scene.scanner.upload_buffer() if nested else len(a.scene.buffer.get())
        w2_done.set()
        release_w2.wait(30)


rig.HOOKS[("query", a)] = w1_query
rig.HOOKS[("query", b)] = w2_query
w1 = threading.Thread(target=a.scene.scanner.upload_buffer, name="W1", daemon=True)
w1.start()
scanning.wait(30)
answers["main"] = len(a.scene.buffer.get())  # does not wait for W1's scan of A


def on_signal(signum, frame):                # the handler on main reads B and A, and scans A
    answers["handler"] = [len(b.scene.buffer.get()), b.scene.buffer.exists(),
                          a.scene.buffer.exists(), a.scene.scanner.upload_buffer()]
    handled.set()


signal.signal(signal.SIGUSR1, on_signal)
w2 = threading.Thread(target=b.scene.scanner.upload_buffer, name="W2", daemon=True)
w2.start()
w2_done.wait(30)
signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
while not handled.wait(0.05):                # the handler runs between two steps of main
    pass
release_w1.set()
release_w2.set()
w1.join(30)
w2.join(30)
print(json.dumps({{"ended": not (w1.is_alive() or w2.is_alive()), **answers,
                  "a": len(a.scene.buffer.get()), "b": len(b.scene.buffer.get()),
                  "refusals": [line for line in rig.settle(lines) if rig.REFUSED in line]}}))
"""


@pytest.mark.parametrize("nested", [False, True], ids=["W2-reads-A", "W2-scans-A"])
def test_a_signal_handlers_reads_during_other_threads_runs_are_never_refused(nested):
    # Nothing waits: main's read of A while W1 scans A, and the handler's reads of A and B while
    # W1 and W2 scan them, get the whole buffers. Only the scans of A that overlap W1's are
    # refused, each with its line.
    found = child(HANDLER_DURING_RUNS.format(nested=nested), timeout=60)
    assert found["ended"] and found["main"] == 4 and found["a"] == found["b"] == 4, found
    assert found["handler"] == [4, True, True, False], found
    assert found["w2"] == (False if nested else 4), found
    assert found["refusals"] == ["Scan Already Running"] * (1 + nested), found


FORK_DURING_A_SCAN = r"""
import json, os, threading, time, tempfile
from support import thread_rig as rig

api = rig.make_api(tempfile.mkdtemp())
scanning = threading.Event()


def slow(path):
    if threading.current_thread() is not threading.main_thread():
        scanning.set()
        time.sleep(0.05)


rig.HOOKS["query"] = slow
worker, _ = rig.in_thread(api.scene.scanner.upload_buffer)
scanning.wait(10)
read, write = os.pipe()
pid = os.fork()
if pid == 0:                                   # the child: only this thread, no other's turn
    rig.HOOKS.clear()
    found = {"left": len(api.scene.buffer.get())}
    api.validator.start()
    found["planned"] = len(rig.tasks(api))
    found["scanned"] = api.scene.scanner.upload_buffer()
    found["after"] = len(api.scene.buffer.get())
    os.write(write, json.dumps(found).encode())
    os._exit(0)
os.close(write)
child = json.loads(os.read(read, 1 << 16))
os.waitpid(pid, 0)
worker.join(30)
print(json.dumps(child))
"""


def test_a_process_forked_during_a_scan_plans_from_the_whole_buffer_and_scans_again():
    # The scan built its buffer apart: the child has the buffer as last put in place, and none
    # of the other thread's turns.
    found = child(FORK_DURING_A_SCAN, timeout=60)
    assert found["left"] == 4
    assert found["planned"] == 12                   # three meshes a hierarchy
    assert found["scanned"] is True and found["after"] == 4


A_SCAN_DURING_A_BUFFER_CALL = r"""
import json, threading, tempfile
from support import thread_rig as rig

lines = rig.install_log()
api = rig.make_api(tempfile.mkdtemp())
buffer, run = api.scene.buffer, {run!r}
CALLS = {{
    "load": lambda: buffer.load(),
    "update": lambda: buffer.update(),
    "erase": lambda: buffer.erase(),
    "clear": lambda: buffer.clear(selected=True),
    "_clear": lambda: buffer._clear(buffer.get()[:1]),
    "set": lambda: buffer.set(buffer.get()),
    "validate": lambda: buffer.validate(),
    "is_valid": lambda: buffer.is_valid(),
    "is_match": lambda: buffer.is_match(),
}}
found = {{}}
# The buckets left by each call alone on the scanned buffer (4 buckets, all checked).
ALONE = {{"erase": 0, "clear": 0, "_clear": 3}}


def scan():
    return api.scene.scanner.upload_buffer() if run == "scan" else api.scene.scanner.reload_buffer()


def during(*args):                  # the buffer call's first host method, on the main thread:
    if threading.current_thread() is threading.main_thread() and not answers:
        worker, got = rig.in_thread(scan)      # the other thread's scan, to its end
        worker.join(30)
        answers.extend(got or ["never ended"])


for name, call in CALLS.items():
    rig.HOOKS.clear()
    assert api.scene.scanner.upload_buffer() is True
    rig.settle(lines)
    lines.clear()
    answers = []
    for site in ("query", "erase", "load", "remove"):
        rig.HOOKS[site] = during
    call()
    rig.HOOKS.clear()
    found[name] = {{"answer": repr(answers), "buckets": len(buffer.get()), "alone": ALONE.get(name, 4),
                   "stored_is_the_buffer": (api.scene.scanner._op.stored() or []) ==
                   buffer.encode(buffer.get()),
                   "refusals": [line for line in rig.settle(lines) if rig.REFUSED in line]}}
print(json.dumps(found))
"""


@pytest.mark.parametrize("run", ["scan", "reload"])
def test_a_scan_or_reload_during_another_threads_buffer_call_is_refused_and_the_call_stands(run):
    # Nothing waits: a scan (or reload) that another thread starts while a change or a check of
    # the snapshot of its buffer runs is refused at once with the holder's line, and the buffer
    # and the stored copy end as the call alone leaves them. A read (is_match) refuses nothing:
    # the scan runs, to its end, inside it.
    found = child(A_SCAN_DURING_A_BUFFER_CALL.format(run=run))
    holders = {"validate": "Scan", "is_valid": "Scan", "is_match": None}
    for name, seen in found.items():
        holder = holders.get(name, "Buffer Change")
        if holder is None:
            assert seen["answer"] == ("[True]" if run == "scan" else "[None]"), (name, seen)
            assert seen["refusals"] == [] and seen["buckets"] == 4, (name, seen)
        else:
            assert seen["answer"] == "[False]", (name, seen)
            assert seen["refusals"] == [holder + " Already Running"], (name, seen)
            assert seen["buckets"] == seen["alone"], (name, seen)
        # The scene stores what the call stored, or the scan before it (_clear stores nothing).
        assert seen["stored_is_the_buffer"] == (name != "_clear"), (name, seen)


INSIDE_A_BUFFER_CALL = r"""
import json, tempfile
from support import thread_rig as rig

lines = rig.install_log()
api = rig.make_api(tempfile.mkdtemp())
buffer = api.scene.buffer
CALLS = {{                          # a buffer call, and the host method of it that calls back
    "update": (lambda: buffer.update(), "erase"),
    "load": (lambda: buffer.load(), "load"),
    "erase": (lambda: buffer.erase(), "erase"),
    "set": (lambda: buffer.set(buffer.get()), "remove"),
    "validate": (lambda: buffer.validate(), "query"),
    "is_match": (lambda: buffer.is_match(), "query"),
}}
INNER = {{
    "scan": lambda: api.scene.scanner.upload_buffer(),
    "validation": lambda: (api.validator.start(), len(rig.tasks(api)))[1],
    "read": lambda: len(buffer.get()),
}}
found = {{}}
for name, (call, site) in CALLS.items():
    for inner_name, inner in INNER.items():
        rig.HOOKS.clear()
        assert api.scene.scanner.upload_buffer() is True
        answers, entered = [], []

        def hook(*args, inner=inner):
            if not entered:                 # once: the inner run calls the same host methods
                entered.append(True)
                answers.append(inner())
        rig.HOOKS[site] = hook
        call()
        found[name + " / " + inner_name] = answers
refusals = [line for line in rig.settle(lines) if rig.REFUSED in line]
print(json.dumps({{"found": found, "refusals": refusals}}))
"""


def test_a_scan_validation_or_read_from_inside_a_buffer_call_on_its_thread_goes_on():
    found = child(INSIDE_A_BUFFER_CALL.format())
    assert found["refusals"] == []
    for name, answers in found["found"].items():
        assert len(answers) == 1, name
        if name.endswith("scan"):
            assert answers == [True], name
