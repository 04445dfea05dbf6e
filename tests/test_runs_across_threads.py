"""Runs of one `Api`, or of two, on several threads that call each other from their callbacks:
a call from another thread never sees a scan half done, a wait for a turn never closes a
circle, and every call either runs or is refused with a log line.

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
queried = []


def slow(path):                     # a host whose get_children takes its time
    if threading.current_thread() is not threading.main_thread():
        queried.append(time.monotonic())
        time.sleep(0.02)


rig.HOOKS["query"] = slow
found = {}
for name, call in CALLS.items():
    after = call()
    queried.clear()
    scan, answers = rig.in_thread(api.scene.scanner.upload_buffer)
    while not queried:
        time.sleep(0.001)
    during = call()                 # on the main thread, while the worker scans
    returned = time.monotonic()
    scan.join(30)
    found[name] = {"during": during, "after": after, "scan": repr(answers),
                   "after_the_scan": returned > max(queried)}
print(json.dumps(found))
"""


def test_a_validation_a_buffer_read_or_an_export_during_a_scan_waits_for_the_whole_buffer():
    found = child(DURING_A_SCAN)
    for name, seen in found.items():
        assert seen["scan"] == "[True]", name
        assert seen["during"] == seen["after"], name
        assert seen["after_the_scan"], name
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
report["circles"] = sum("Waits For This One" in line for line in lines)
print(json.dumps(report))
"""


def assert_each_call_ran_or_was_refused(report, rounds):
    assert report["ended"] == rounds, report
    assert report["errors"] == [], report
    # A call that did not run logged one refusal; one that ran logged none.
    assert len(report["not_ran"]) == report["refusals"], report
    assert set(report["queues"]) <= {12}, report      # checks saw their whole queue
    assert set(report["reads"]) <= {4}, report        # reads saw the whole buffer


@pytest.mark.parametrize("first, second, shared", [
    ("validation", "scan", True),   # a check scans; the scan's host validates
    ("scan", "scan", False),        # each host's get_children scans the other Api
], ids=["validation-and-scan-of-one-Api", "scans-of-two-Apis"])
def test_two_runs_that_call_each_other_in_end_and_a_circle_is_refused(first, second, shared):
    report = child(CROSSING.format(first=first, second=second, shared=shared, rounds=10))
    assert_each_call_ran_or_was_refused(report, 10)
    assert report["circles"] >= 1, report             # the waits met in a circle, and ended
    assert report["calls"] == 40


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
seen = []


def validate():
    while not stop.is_set():
        api.scene.buffer.validate()
        incompatibles = list(api.scene.buffer.incompatibles)
        seen.append((incompatibles, api.scene.buffer.is_valid() if len(seen) % 4 == 0 else True))


workers = [threading.Thread(target=validate, daemon=True) for _ in range(2)]
for worker in workers:
    worker.start()
scans = [api.scene.scanner.upload_buffer() for _ in range(100)]
stop.set()
for worker in workers:
    worker.join(30)
print(json.dumps({"scans": scans, "seen": seen, "buckets": len(api.scene.buffer.get()),
                  "refusals": [line for line in rig.settle(lines) if rig.REFUSED in line]}))
"""


def test_buffer_validations_on_two_threads_while_the_main_thread_scans_see_only_valid_hierarchies():
    found = child(VALIDATIONS_DURING_SCANS)
    assert found["scans"] == [True] * 100 and found["buckets"] == 4
    assert len(found["seen"]) >= 10, found["seen"]
    assert all(incompatibles == [] and valid for incompatibles, valid in found["seen"]), found
    assert found["refusals"] == []


A_SCAN_AND_AN_UPDATE = r"""
import json, threading, time, tempfile
from support import thread_rig as rig

first = {first!r}
api = rig.make_api(tempfile.mkdtemp())
host = api.scene.scanner._op
entered = threading.Event()


def slow(name):
    def hook(*args):
        if threading.current_thread() is not threading.main_thread() or first == "scan":
            entered.set()
            time.sleep(0.2 if name == "erase" else 0.01)
    return hook


rig.HOOKS["erase" if first == "update" else "query"] = slow(first)


def update():                       # an interface thread stores the buffer
    api.scene.buffer.update()


host.selection = ["|grp_0", "|grp_1"]
if first == "update":
    updater, _ = rig.in_thread(update)
    entered.wait(10)
    scanned = api.scene.scanner.upload_buffer()
else:
    scanner, answers = rig.in_thread(api.scene.scanner.upload_buffer)
    entered.wait(10)
    updater, _ = rig.in_thread(update)
    scanner.join(30)
    scanned = answers[0]
updater.join(30)
rig.HOOKS.clear()
buffer = [b.name for b in api.scene.buffer.get()]
stored = host.stored()
api.scene.buffer.load()             # as when the scene opens again
print(json.dumps({{"scanned": scanned, "buffer": buffer, "stored": len(stored),
                  "loaded": [b.name for b in api.scene.buffer.get()]}}))
"""


@pytest.mark.parametrize("first", ["update", "scan"])
def test_a_scan_and_another_threads_buffer_update_never_overlap_so_the_scene_stores_the_scan(first):
    found = child(A_SCAN_AND_AN_UPDATE.format(first=first))
    assert found["scanned"] is True
    assert found["buffer"] == found["loaded"] == ["grp_0", "grp_1"] and found["stored"] == 2


MIXED_CALLS = r"""
import json, random, threading, time, tempfile
from support import thread_rig as rig

lines = rig.install_log()
api = rig.make_api(tempfile.mkdtemp())
host = api.scene.scanner._op
rig.HOOKS["query"] = lambda path: time.sleep(0.0005)
rig.HOOKS["erase"] = lambda: time.sleep(0.002)
rig.HOOKS["load"] = lambda: time.sleep(0.002)
NAMES = ["grp_0", "grp_1", "grp_2", "grp_3"]
buffer = api.scene.buffer
wrong, done = [], []


def names(buckets):
    return sorted(b.name for b in buckets)


def play(seed):
    rng = random.Random(seed)
    for _ in range(25):
        kind = rng.choice(["scan", "reload", "validate", "update", "rename", "get_checked", "load"])
        if kind == "scan":
            answer = api.scene.scanner.upload_buffer() is True and names(buffer.get()) == NAMES
        elif kind == "reload":
            answer = api.scene.scanner.reload_buffer() is None
        elif kind == "validate":
            buffer.validate()
            answer = list(buffer.incompatibles) == []
        elif kind == "update":
            answer = buffer.update() is None
        elif kind == "rename":
            answer = buffer.rename("grp_", "grp_") is None
        elif kind == "get_checked":
            answer = names(buffer.get_checked()) == NAMES
        else:
            answer = buffer.load() is None and names(buffer.get()) == NAMES
        (done if answer else wrong).append(kind)


seed = {seed!r}
ended = rig.together(*[lambda n=n: play(seed * 10 + n) for n in range(3)])
before = host.stored()
buffer.update()
print(json.dumps({{"ended": ended, "wrong": wrong, "done": len(done),
                  "stored_is_the_buffer": host.stored() == before,
                  "refusals": [line for line in rig.settle(lines) if rig.REFUSED in line]}}))
"""


@pytest.mark.parametrize("seed", range(4))
def test_random_mixes_of_scans_and_buffer_calls_on_three_threads(seed):
    found = child(MIXED_CALLS.format(seed=seed))
    assert found["ended"] and found["wrong"] == [] and found["done"] == 75, found
    assert found["stored_is_the_buffer"] and found["refusals"] == []


# -- a signal handler that calls the module inside a wait ----------------------------------------

HANDLER_INSIDE_A_WAIT = r"""
import json, signal, threading, time, tempfile
from support import thread_rig as rig

lines = rig.install_log()
folder = tempfile.mkdtemp()
a, b = rig.make_api(folder + "/a"), rig.make_api(folder + "/b")
circle = {circle!r}
scanning, handled = threading.Event(), []
release_w1 = threading.Event()


def w1_query(path):                          # W1's scan of A holds A until told
    scanning.set()
    release_w1.wait(30)


def w2_query(path):                          # W2's scan of B reads (or scans) A once
    if threading.current_thread().name == "W2" and not handled_w2:
        handled_w2.append(a.scene.scanner.upload_buffer() if circle else a.scene.buffer.get())


handled_w2 = []
rig.HOOKS[("query", a)] = lambda path: w1_query(path) if threading.current_thread().name == "W1" else None
w1 = threading.Thread(target=a.scene.scanner.upload_buffer, name="W1", daemon=True)
w1.start()
scanning.wait(10)
rig.HOOKS[("query", b)] = w2_query


def on_signal(signum, frame):                # the handler on main reads B's buffer
    handled.append(b.scene.buffer.get())


signal.signal(signal.SIGUSR1, on_signal)
w2 = threading.Thread(target=b.scene.scanner.upload_buffer, name="W2", daemon=True)


def later():
    time.sleep(0.3)                          # main now waits for A behind W1's scan
    w2.start()
    time.sleep(0.3)                          # W2 waits for A behind main
    signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
    time.sleep(0.3)
    release_w1.set()


threading.Thread(target=later, daemon=True).start()
main_read = a.scene.buffer.get()             # waits for W1's scan of A
w1.join(30)
w2.join(30)
print(json.dumps({{"ended": not (w1.is_alive() or w2.is_alive()),
                  "main": None if main_read is None else len(main_read),
                  "handled": [None if h is None else len(h) for h in handled],
                  "w2": [h if isinstance(h, bool) or h is None else len(h) for h in handled_w2],
                  "refusals": [line for line in rig.settle(lines) if rig.REFUSED in line]}}))
"""


def test_a_signal_handler_that_reads_a_buffer_inside_a_wait_ends():
    found = child(HANDLER_INSIDE_A_WAIT.format(circle=False), timeout=60)
    assert found["ended"] and found["main"] == 4 and found["w2"] == [4], found
    assert found["handled"] == [4] and found["refusals"] == [], found


def test_a_circle_that_a_signal_handlers_call_closes_is_refused():
    # W2's scan of B scans A, so it waits behind main's read of A: the handler's read of B
    # would wait for W2, which waits for main.
    found = child(HANDLER_INSIDE_A_WAIT.format(circle=True), timeout=60)
    assert found["ended"] and found["main"] == 4 and found["w2"] == [True], found
    assert found["handled"] == [None], found
    assert found["refusals"] == ["Scan Already Running On A Thread That Waits For This One"]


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


def test_a_process_forked_during_a_scan_plans_from_what_the_scan_left_and_scans_again():
    found = child(FORK_DURING_A_SCAN, timeout=60)
    assert found["left"] < 4                        # the scan had emptied the buffer
    assert found["planned"] == 3 * found["left"]    # three meshes a hierarchy
    assert found["scanned"] is True and found["after"] == 4


A_SCAN_DURING_A_BUFFER_CALL = r"""
import json, threading, time, tempfile
from support import thread_rig as rig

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
inside, found = [False], {{}}


def slow(*args):                    # the buffer call's host methods, on the main thread
    if threading.current_thread() is threading.main_thread():
        inside[0] = True
        entered.set()
        time.sleep(0.005)
        inside[0] = False
    elif inside[0]:
        overlaps.append(True)       # the scan's host method ran inside the buffer call


def scan():
    entered.wait(10)
    return api.scene.scanner.upload_buffer() if run == "scan" else api.scene.scanner.reload_buffer()


for name, call in CALLS.items():
    rig.HOOKS.clear()
    assert api.scene.scanner.upload_buffer() is True
    entered, overlaps = threading.Event(), []
    for site in ("query", "erase", "load", "remove"):
        rig.HOOKS[site] = slow
    worker, answers = rig.in_thread(scan)
    call()
    worker.join(30)
    found[name] = {{"entered": entered.is_set(), "overlaps": len(overlaps),
                   "answer": repr(answers), "buckets": len(buffer.get())}}
print(json.dumps(found))
"""


@pytest.mark.parametrize("run", ["scan", "reload"])
def test_a_scan_or_reload_that_starts_during_another_threads_buffer_call_waits_for_it(run):
    found = child(A_SCAN_DURING_A_BUFFER_CALL.format(run=run))
    for name, seen in found.items():
        assert seen["entered"] and seen["overlaps"] == 0, (name, seen)
        assert seen["answer"] == ("[True]" if run == "scan" else "[None]"), (name, seen)
        if run == "scan":
            assert seen["buckets"] == 4, (name, seen)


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
