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


@pytest.mark.parametrize("first, second", list(itertools.combinations_with_replacement(KINDS, 2)))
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
