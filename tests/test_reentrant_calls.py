"""Calls of the module made while another call of it is under way on the same thread, from code
that the module did not call: a finalizer (`__del__`) that the collector runs at any allocation,
or another thread switched in meanwhile. Each call gets scratch of its own; none sees another's
half made.

Each run is a fresh interpreter (a crash or a hang fails it, not the suite).
"""
import os

import pytest

from support.subproc import run_python

SANITIZED = bool(os.environ.get("CORE_SANITIZED"))

# The child: `api` and `other` over two folders. Garbage in a cycle whose `__del__` makes more
# such garbage, and runs OTHER_WORK(other) while the budget lasts. The collector collects at
# every allocation. It runs during the module's own work, which holds automatic collections
# off, once the host sets a threshold of its own there (a host may do so): in the hooks of
# `api`, or on another thread whose scan began before and ends in the middle of the load;
# either then gives the budget.
FINALIZER = r"""
import gc, os, tempfile, threading
import core
from support import thread_rig as rig

WORK, OTHER_WORK, ROUNDS, BY = {work!r}, {other_work!r}, {rounds!r}, {by!r}
folder = tempfile.mkdtemp()
api, other = rig.make_api(os.path.join(folder, "a")), rig.make_api(os.path.join(folder, "b"))
third = rig.make_api(os.path.join(folder, "c"))
other.scene.scanner._op.selection = ["|grp_0"]  # a small scan
DO = {{"scan": lambda a: a.scene.scanner.upload_buffer(),
       "reload": lambda a: a.scene.scanner.reload_buffer()}}
inner, budget = [], [0]
BUDGET = 6  # calls per hook: enough to reach the texts made next


class Garbage:
    def __init__(self):
        self.me = self

    def __del__(self):
        Garbage()
        if budget[0] > 0:
            budget[0] -= 1
            inner.append(DO[OTHER_WORK](other))


def collector_on(*args):
    gc.enable()
    gc.set_threshold(1)
    budget[0] = BUDGET


if BY == "host":
    for site in ("query", "append"):
        rig.HOOKS[(site, api)] = collector_on
else:
    # A worker's scan of `third` waits in a query for the main thread's load to begin, and the
    # load then waits, in a scan hook of `api`, for that scan to end.
    scanning, loading, scanned = threading.Event(), threading.Event(), threading.Event()

    def hold_scan(*args):
        if threading.current_thread().name == "worker" and not scanning.is_set():
            scanning.set()
            assert loading.wait(60)

    def wait_for_scan(*args):
        if not loading.is_set():
            loading.set()
            assert scanned.wait(60)
        budget[0] = BUDGET

    def worker():
        third.scene.scanner.upload_buffer()
        gc.set_threshold(1)
        scanned.set()

    rig.HOOKS[("query", third)] = hold_scan
    rig.HOOKS[("append", api)] = wait_for_scan

Garbage()
gc.set_threshold(1)
answers = []
for _ in range(ROUNDS):
    if BY == "thread":
        for event in (scanning, loading, scanned):
            event.clear()
        thread = threading.Thread(target=worker, name="worker")
        thread.start()
        assert scanning.wait(60)
    answers.append(DO[WORK](api))
    if BY == "thread":
        thread.join()
gc.disable()
print(len(inner) > ROUNDS, len(api.scene.buffer.get()), len(other.scene.buffer.get()),
      sorted(set(map(repr, answers))), sorted(set(map(repr, inner))))
"""

EXPECTED = {"scan": "['True']", "reload": "['None']"}


@pytest.mark.parametrize("work, other_work, by, rounds", [
    # The text of every name and path that a load makes: one argument tuple is kept for it.
    ("reload", "scan", "host", 210),
    ("reload", "reload", "host", 50),
    ("reload", "scan", "thread", 50),
])
def test_a_finalizer_that_calls_the_module_during_its_work_gets_its_own_scratch(
        work, other_work, by, rounds):
    if SANITIZED:  # every call there takes many times as long
        rounds = max(5, rounds // 10)
    out = run_python(FINALIZER.format(work=work, other_work=other_work, rounds=rounds, by=by),
                     timeout=600 if SANITIZED else 120, check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    other_buckets = 1 if other_work == "scan" else 4  # its scan selects one group of four
    assert out.stdout == f"True 4 {other_buckets} {EXPECTED[work]} {EXPECTED[other_work]}\n", \
        out.stderr[-3000:]


# The child: a save of `held` that finds its file holding another host kind's project and leaves
# it alone, while a finalizer saves another document of the collection at every collection.
SAVE_REFUSED = r'''
import gc, json, os, tempfile
import core
from support.projects import FakeApi, listed, project_form, write_project

api = FakeApi(tempfile.mkdtemp())
write_project(api.folder, "a.json", name="A", edit_timestamp=5.0)
path = write_project(api.folder, "b.json", name="B", edit_timestamp=5.0)
c = core._Project.Collection(api, "maya")
other, held = c.get("a.json"), c.get("b.json")
with open(path, "w", encoding="utf-8") as f:
    json.dump(project_form(name="Theirs", filename="b.json", target="blender"), f)
with open(path, "rb") as f:
    theirs = f.read()
saves = []


class Garbage:
    def __init__(self):
        self.me = self

    def __del__(self):
        Garbage()
        if armed:
            other.description = str(len(saves))
            saves.append(other.save())


armed = False
Garbage()
gc.set_threshold(1)
armed = True
held.description = "saved in this host"
held.save()
armed = False
gc.disable()
with open(path, "rb") as f:
    print(f.read() == theirs, listed(c), len(saves) > 0, len(api.saved) == len(saves))
'''


def test_a_save_made_by_a_finalizer_during_a_refused_save_leaves_it_refused():
    # The refused save neither writes nor files its document, whatever the saves made meanwhile
    # on its thread did with theirs.
    out = run_python(SAVE_REFUSED, timeout=600 if SANITIZED else 120, check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout == "True ['a.json'] True True\n", out.stderr[-3000:]
