"""No call of the module waits for another thread, and a call is refused only for a run or a
change of the buffer that overlaps another thread's run or change of its `Api`, or one nested in
a scan on its own thread: reads of the
buffer from a signal handler, the planning of a validation or an export beside a scan, scans
started from the hooks of a buffer call inside a scan, and a seeded random mix of threads,
signal handlers and nested calls over two `Api` objects.

The cases run in a fresh interpreter with a time-out, over the `Api` of support/thread_rig.py
(4 groups of 3 meshes, the hooked check on every mesh).
"""
import json
import random

import pytest

from support import thread_rig as rig
from support.subproc import run_python


def child(code, timeout=120):
    """Runs `code` in a fresh interpreter; its last printed line, decoded from JSON."""
    out = run_python(code, timeout=timeout)
    return json.loads(out.stdout.strip().splitlines()[-1])


# -- a signal handler's calls while another thread's read is in the host -----------------------

HANDLER_DURING_A_READ = r"""
import json, signal, threading, tempfile
from support import thread_rig as rig

lines = rig.install_log()
api = rig.make_api(tempfile.mkdtemp())
reading, release, handled = threading.Event(), threading.Event(), threading.Event()


def query(path):                             # the worker's is_match stays in the host
    if threading.current_thread().name == "reader":
        reading.set()
        release.wait(30)


rig.HOOKS["query"] = query
answers = {}


def on_signal(signum, frame):
    answers["handler"] = [len(api.scene.buffer.get()), api.scene.buffer.exists(),
                          api.scene.scanner.upload_buffer(), len(api.scene.buffer.get())]
    handled.set()


signal.signal(signal.SIGUSR1, on_signal)
reader = threading.Thread(target=lambda: answers.setdefault("read", api.scene.buffer.is_match()),
                          name="reader", daemon=True)
reader.start()
reading.wait(30)
signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
while not handled.wait(0.05):
    pass
release.set()
reader.join(30)
print(json.dumps({**answers, "ended": not reader.is_alive(),
                  "refusals": [line for line in rig.settle(lines) if rig.REFUSED in line]}))
"""


def test_a_signal_handlers_reads_and_scan_while_another_threads_read_runs_are_not_refused():
    found = child(HANDLER_DURING_A_READ, timeout=60)
    assert found["ended"] and found["read"] is True, found
    assert found["handler"] == [4, True, True, 4] and found["refusals"] == [], found


# -- scans, validations and exports started from the hooks of a buffer call inside a scan -------

NESTED_FROM_HOOKS = r"""
import json, os, tempfile, threading
from support import thread_rig as rig

lines = rig.install_log()
api = rig.make_api(tempfile.mkdtemp())
api.validator.start()
queued = len(rig.tasks(api))
buffer = api.scene.buffer
out = tempfile.mkdtemp()
depth, answers = [0], []


def remove_hook(*args):                      # every hook scans, validates and exports: uncapped
    depth[0] += 1
    try:
        at = depth[0]
        answers.append([at, api.scene.scanner.upload_buffer(), api.validator.start(),
                        api.export.project(out)])
    finally:
        depth[0] -= 1


CALLS = {"load": buffer.load, "erase": buffer.erase, "clear": lambda: buffer.clear(selected=True)}
found = {}
for name, call in CALLS.items():
    for where in ("main", "worker"):
        rig.HOOKS.clear()
        assert api.scene.scanner.upload_buffer() is True
        answers.clear()
        rig.HOOKS["remove"] = remove_hook
        if where == "main":
            call()
        else:
            worker, errors = rig.in_thread(call)
            worker.join(60)
        rig.HOOKS.clear()
        found[name + " on " + where] = {
            "answers": answers[:], "buckets": sorted(b.name for b in buffer.get()),
            "incompatibles": list(buffer.incompatibles), "queue": len(rig.tasks(api)),
            "exported": sorted(os.listdir(out))}
print(json.dumps({"found": found, "queued": queued,
                  "refusals": sorted(set(line for line in rig.settle(lines) if rig.REFUSED in line))}))
"""


def test_a_scan_from_a_buffer_calls_hook_goes_on_and_what_starts_inside_it_is_refused():
    # The hook's scan goes on (it is inside a buffer call, not a scan); its own erase runs the
    # hook again, inside that scan: the scan, validation and export there are refused, so the
    # scans nest two deep at most, and every buffer left holds whole hierarchies.
    report = child(NESTED_FROM_HOOKS, timeout=240)
    assert report["refusals"] == ["Scan Already Running"], report
    names = ["grp_0", "grp_1", "grp_2", "grp_3"]
    for name, seen in report["found"].items():
        answers = seen["answers"]
        assert {depth for depth, *_ in answers} == {1, 2}, (name, answers)
        for depth, scanned, validated, exported in answers:
            assert (scanned, validated, exported) == ((True, None, None) if depth == 1 else
                                                      (False, None, None)), (name, answers)
        assert seen["incompatibles"] == [], (name, seen)
        # The hook's scans fill the buffer again while the call empties it: the load then adds
        # what it loaded after what they made.
        assert set(seen["buckets"]) <= set(names), (name, seen)
        if name.startswith("load"):
            assert set(seen["buckets"]) == set(names), (name, seen)


# -- a seeded random mix of threads, signal handlers and nested calls over two Apis --------------

RANDOM_MIX = r"""
import json, random, signal, threading, tempfile
from support import thread_rig as rig

random.seed({seed!r})
lines = rig.install_log()
folder = tempfile.mkdtemp()
runs = rig.Runs(tempfile.mkdtemp(), pause=0.001)
apis = [rig.make_api(folder + "/a"), rig.make_api(folder + "/b")]
for api in apis:
    api.validator.start()
kinds = list(rig.SITES)
handler_steps = []


def step():
    kind = random.choice(kinds)
    site = rig.SITES[kind]
    plan = [(site, random.choice(kinds), random.choice(apis))
            for _ in range(random.randint(0, 2) if site else 0)]
    return kind, random.choice(apis), plan


def history(steps):
    def play():
        for kind, api, plan in steps:
            runs.run(kind, api, plan=plan)
    return play


def on_signal(signum, frame):                # a handler on main runs one more call
    if handler_steps:
        kind, api, _ = handler_steps.pop()
        runs.run(kind, api)


signal.signal(signal.SIGUSR1, on_signal)
main = threading.main_thread().ident


def signals(count):
    def send():
        for _ in range(count):
            signal.pthread_kill(main, signal.SIGUSR1)
            threading.Event().wait(random.uniform(0.001, 0.02))
    return send


def play_round():
    # Two histories on threads and one on main, where the handler's calls land inside its runs.
    threads = [threading.Thread(target=target, daemon=True)
               for target in (history([step() for _ in range(4)]),
                              history([step() for _ in range(4)]), signals(6))]
    for thread in threads:
        thread.start()
    history([step() for _ in range(4)])()
    for thread in threads:
        thread.join(60)
    return not any(thread.is_alive() for thread in threads)


ended = 0
for _ in range(4):
    handler_steps[:] = [step() for _ in range(6)]
    ended += play_round()
report = runs.report(lines)
report["ended"] = ended
print(json.dumps(report))
"""


@pytest.mark.parametrize("seed", [random.randrange(1 << 30) for _ in range(4)])
def test_random_mixes_of_threads_signal_handlers_and_nested_calls_end_and_refuse_only_runs_and_changes(seed):
    report = child(RANDOM_MIX.format(seed=seed), timeout=240)
    assert report["ended"] == 4, report
    assert report["errors"] == [], report
    # Each call that did not run logged one refusal (within the budget of its line), and only
    # runs and changes of the buffer (an update, which raises its line and calls no host method)
    # are refused: never a read or a fix. Checks saw their whole queue and reads the whole buffer.
    assert rig.refusal_lines_fit(len(report["not_ran"]), report["refusals"]), report
    assert set(report["not_ran"]) <= {"scan", "reload", "validation", "export", "update"}, report
    assert set(report["refused"]) <= {"Buffer Change Already Running", "Scan Already Running"}
    assert set(report["queues"]) <= {12} and set(report["reads"]) <= {4}, report
