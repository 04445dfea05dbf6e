"""The cyclic garbage collector is the host's: scans and validations hold its automatic
collections off while they run, and no call leaves them off once it ended (in a child forked
meanwhile either), nor changes what the host set meanwhile: its `gc.disable()`, `gc.enable()`
or `gc.set_threshold()`, from another thread or from a host method or check of the run itself.

Each case is a fresh interpreter with a time-out, over the `Api` of support/thread_rig.py.
"""
import json
import random

import pytest

from support.subproc import run_python

HOST_THRESHOLD = [500, 5, 5]  # the host's own, set before anything runs


def child(code, timeout=120):
    out = run_python(code, timeout=timeout, check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


# The child: a run of `api` waits in a host method or check (SITE) on the thread "run". The main
# thread forks meanwhile, or the run's own thread forks there (BY). The forked child, once its
# run has ended (when its own thread forked) or at once, makes 20,000 objects in reference cycles
# and drops each, then tells how the collector stands and how many of them it freed by itself.
FORK = r"""
import gc, json, os, tempfile, threading
import core
from support import thread_rig as rig

RUN, BY = {run!r}, {by!r}
gc.set_threshold(*{threshold!r})
api = rig.make_api(tempfile.mkdtemp())
inside, go = threading.Event(), threading.Event()
reader, writer = os.pipe()
freed = [0]


class Cycle:
    def __init__(self):
        self.me = self

    def __del__(self):
        freed[0] += 1


def report():  # in the forked child
    for _ in range(20_000):
        Cycle()
    os.write(writer, json.dumps({{"enabled": gc.isenabled(), "threshold": gc.get_threshold(),
                                  "freed": freed[0]}}).encode())
    os._exit(0)


def hold(*args):
    if threading.current_thread().name == "run" and not inside.is_set():
        inside.set()
        if BY == "its own thread":
            os.fork()                  # the child goes on with the run, and reports at its end
        else:
            assert go.wait(60)


def run():
    if RUN == "scan":
        api.scene.scanner.upload_buffer()
    else:
        api.validator.start()
    if os.getpid() != parent:
        report()


parent = os.getpid()
rig.HOOKS["query" if RUN == "scan" else "check"] = hold
thread = threading.Thread(target=run, name="run")
thread.start()
assert inside.wait(60)
if BY == "another thread" and os.fork() == 0:
    report()
go.set()
thread.join(60)
os.close(writer)
found = json.loads(os.read(reader, 1 << 16))
found["parent"] = {{"enabled": gc.isenabled(), "threshold": gc.get_threshold()}}
print(json.dumps(found))
"""


@pytest.mark.parametrize("by", ["another thread", "its own thread"])
@pytest.mark.parametrize("run", ["scan", "validation"])
def test_a_child_forked_during_a_run_collects_its_cyclic_garbage_by_itself(run, by):
    found = child(FORK.format(run=run, by=by, threshold=HOST_THRESHOLD))
    host = {"enabled": True, "threshold": HOST_THRESHOLD}
    assert {"enabled": found["enabled"], "threshold": found["threshold"]} == host, found
    assert found["freed"] >= 19_000, found      # all but the last young generation's
    assert found["parent"] == host, found


# The child: a run waits on the thread "run" in a host method or check (SITE) while the host
# changes the collector (CHANGE) there or from the main thread meanwhile (WHERE); then the run
# ends. It tells how the collector stands after, and what the host code saw: the threshold
# before the change and the switch right after it.
CHANGE = r"""
import gc, json, tempfile, threading
import core
from support import thread_rig as rig

RUN, WHERE, CHANGE = {run!r}, {where!r}, {change!r}
api = rig.make_api(tempfile.mkdtemp())
inside, changed = threading.Event(), threading.Event()
seen, during = [], []
if CHANGE == "enable":
    gc.disable()


def change():
    if CHANGE == "disable":
        gc.disable()
    elif CHANGE == "enable":
        gc.enable()
    else:
        gc.set_threshold(321, 4, 3)
    seen.append(gc.isenabled())


def hold(*args):
    if threading.current_thread().name == "run" and not inside.is_set():
        during.append(gc.get_threshold()[0])
        inside.set()
        if WHERE == "in the run":
            change()
        else:
            assert changed.wait(60)


def run():
    if RUN == "scan":
        api.scene.scanner.upload_buffer()
    elif RUN == "validation":
        api.validator.start()
    else:
        api.scene.buffer.load()


rig.HOOKS[{{"scan": "query", "validation": "check", "buffer load": "load"}}[RUN]] = hold
thread = threading.Thread(target=run, name="run")
thread.start()
assert inside.wait(60)
if WHERE == "from another thread":
    change()
    changed.set()
thread.join(60)
print(json.dumps({{"enabled": gc.isenabled(), "threshold": gc.get_threshold(), "seen": seen,
                   "during": during}}))
"""

EXPECTED = {"disable": (False, [700, 10, 10]), "enable": (True, [700, 10, 10]),
            "set_threshold": (True, [321, 4, 3])}


@pytest.mark.parametrize("change", sorted(EXPECTED))
@pytest.mark.parametrize("where", ["in the run", "from another thread"])
@pytest.mark.parametrize("run", ["scan", "validation", "buffer load"])
def test_what_the_host_sets_on_the_collector_during_a_run_stays(run, where, change):
    found = child(CHANGE.format(run=run, where=where, change=change))
    enabled, threshold = EXPECTED[change]
    assert (found["enabled"], found["threshold"]) == (enabled, threshold), found
    assert found["seen"] == [enabled], found   # the host code sees its own switch at once
    if run != "buffer load":                    # automatic collections held off meanwhile
        assert found["during"] == [2 ** 27], found


# The child: three threads play seeded random steps over two `Api` objects: scans, reloads,
# validations, buffer loads and reads, and changes of the collector by the host, made between
# the steps or from inside the runs' host methods and checks. Each change is noted in a model
# in the order it is made; host code checks that the collector's switch is what the model says.
# At the end, with no call under way, the collector stands as the host last set it.
HISTORIES = r"""
import gc, json, random, tempfile, threading
import core
from support import thread_rig as rig

random.seed({seed!r})
folder = tempfile.mkdtemp()
apis = [rig.make_api(folder + "/a"), rig.make_api(folder + "/b")]
lock = threading.RLock()
model = {{"enabled": True, "threshold": list(gc.get_threshold())}}
wrong = []


def change(rng):
    with lock:
        what = rng.choice(["disable", "enable", "threshold", "threshold", "as read"])
        if what == "disable":
            gc.disable()
            model["enabled"] = False
        elif what == "enable":
            gc.enable()
            model["enabled"] = True
        elif what == "threshold":
            model["threshold"] = [rng.randrange(100, 2000), rng.randrange(1, 20), rng.randrange(1, 20)]
            gc.set_threshold(*model["threshold"])
        else:                      # a host that sets again what it reads: no change meant
            gc.set_threshold(*gc.get_threshold())


def look():
    with lock:
        if gc.isenabled() != model["enabled"]:
            wrong.append("host code saw the switch %s, set %s" % (gc.isenabled(), model["enabled"]))


local = threading.local()


def hook(*args):
    rng = getattr(local, "rng", None)
    if rng is None:
        return
    look()
    if rng.random() < 0.3:
        change(rng)


for site in ("query", "check", "append", "remove", "load", "erase"):
    rig.HOOKS[site] = hook
STEPS = {{"scan": lambda api: api.scene.scanner.upload_buffer(),
          "reload": lambda api: api.scene.scanner.reload_buffer(),
          "validation": lambda api: api.validator.start(),
          "load": lambda api: api.scene.buffer.load(),
          "read": lambda api: api.scene.buffer.get()}}


def history(seed):
    local.rng = rng = random.Random(seed)
    for _ in range(12):
        if rng.random() < 0.25:
            change(rng)
        else:
            try:
                STEPS[rng.choice(sorted(STEPS))](rng.choice(apis))
            except RuntimeError:
                pass               # a change refused while another thread's runs
        look()


threads = [threading.Thread(target=history, args=(random.randrange(1 << 30),)) for _ in range(2)]
for thread in threads:
    thread.start()
history(random.randrange(1 << 30))
for thread in threads:
    thread.join(120)
ended = not any(thread.is_alive() for thread in threads)
print(json.dumps({{"ended": ended, "wrong": wrong, "model": model,
                   "collector": {{"enabled": gc.isenabled(), "threshold": list(gc.get_threshold())}}}}))
"""


@pytest.mark.parametrize("seed", [random.randrange(1 << 30) for _ in range(6)])
def test_random_histories_leave_the_collector_as_the_host_last_set_it(seed):
    found = child(HISTORIES.format(seed=seed), timeout=240)
    assert found["ended"] and found["wrong"] == [], found
    assert found["collector"] == found["model"], found
