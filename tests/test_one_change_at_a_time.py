"""One change of a buffer at a time: a change, a scan or a check of the snapshot takes the buffer
for its length without waiting, and another thread's change meanwhile is refused at once and
changes nothing; readers never wait and see only buffers put in place whole.

Each pair is played in a child interpreter (support/one_change.py): the inner call on another
thread while the outer call waits at one of its host calls, and the outcomes it may end in,
each on a fresh world: the outer call then the inner one, the other way round, and the outer call
alone with the inner one refused. The outcome holds the buffer, its incompatibles, the scene's
stored copy, what a `load()` then gives, the count of every host call, the answers and the
refusal lines.

Then: readers during a reload; seeded random histories of two threads whose hooks call back,
against a model of who holds the buffer (support/buffer_model.py); the module's own load at a
scene opening; a fork and a quit while another thread changes the buffer.
"""
import json
import os
import pprint

import pytest

from support import one_change as oc
from support.subproc import run_python

BUFFER_CHANGE, SCAN = "Buffer Change Already Running", "Scan Already Running"


def child(code, timeout=180):
    """Runs `code` in a fresh interpreter; its last printed line, decoded from JSON."""
    out = run_python(code, timeout=timeout)
    return json.loads(out.stdout.strip().splitlines()[-1])


def show(value):
    return "\n" + pprint.pformat(value, width=110)


def pair(outer, inner, site, nth=1, behaviour=None, outer_on_main=True):
    """The plays of a pair, from a child."""
    code = (f"from support import one_change as oc\n"
            f"oc.report(oc.play_pair({outer!r}, {inner!r}, {site!r}, {nth!r}, {behaviour!r}, "
            f"{outer_on_main!r}))")
    plays = child(code)
    assert "crash" not in plays, plays["crash"]
    return plays


def summary(found):
    return {key: found.get(key) for key in
            ("answers", "refusals", "met", "hooked", "loaded", "incompatibles")} | {
        "buffer": [(b["name"], len(b["joint"]["children"])) for b in found["buffer"]],
        "stored": found["stored"] and [b["name"] for b in found["stored"]],
        "load after": [b["name"] for b in found["load after"]],
        "calls": found["calls"]}


def assert_refused(plays, inner, holder):
    """The play together ended as the outer call alone, the inner one refused with its line."""
    together = plays["together"]
    assert together["met"], show(summary(together))
    matched, diffs = oc.judge(plays, inner, holder)
    assert matched == "outer alone", show({"matched": matched, "differs in": diffs,
                                           **{how: summary(p) for how, p in plays.items()}})
    return together


# -- a change undone ---------------------------------------------------------------------------

@pytest.mark.parametrize("inner", ["add", "remove", "set", "erase"])
def test_another_threads_change_during_a_reload_is_refused_and_the_reload_stands(inner):
    # The reload drops grp_2 (now a locator) and makes grp_3 smaller. The change made while it
    # runs is refused with the reload's line, so no change answered as done is undone.
    together = assert_refused(pair("reload", inner, "query"), inner, "Scan")
    assert together["answers"]["inner"] == ["raised", "RuntimeError", SCAN]
    assert [b["name"] for b in together["buffer"]] == ["grp_0", "grp_1", "grp_3"]


@pytest.mark.parametrize("error", ["RuntimeError", "KeyboardInterrupt"])
@pytest.mark.parametrize("outer", ["_clear", "set", "clear"])
def test_a_change_whose_hook_raises_keeps_what_it_did_and_refused_another_threads_add(outer, error):
    # The outer call's second scan hook raises: what it did before stays, as it would have in
    # place, and the add made meanwhile was refused, not answered as done and then undone.
    together = assert_refused(pair(outer, "add", "remove", behaviour=error), "add",
                              "Buffer Change")
    assert together["answers"]["outer"][:2] == ["raised", error]
    assert "grp_8" not in [b["name"] for b in together["buffer"]]


# -- the stored copy follows the buffer ---------------------------------------------------------

@pytest.mark.parametrize("inner", ["erase", "load"])
def test_the_stored_copy_is_the_buffer_after_a_reload_met_another_threads_erase_or_load(inner):
    together = assert_refused(pair("reload", inner, "query"), inner, "Scan")
    assert together["stored"] == together["buffer"] == together["load after"]


def test_a_load_between_the_two_host_calls_of_an_update_is_refused_and_nothing_is_emptied():
    # The update has erased the stored copy and not yet embedded the buffer: a load then would
    # read nothing.
    together = assert_refused(pair("update", "load", "embed"), "load", "Buffer Change")
    assert len(together["buffer"]) == 4
    assert together["stored"] == together["buffer"] == together["load after"]


# -- host methods run once ----------------------------------------------------------------------

@pytest.mark.parametrize("outer, site", [("erase", "erase"), ("set", "remove"),
                                         ("_clear", "remove"), ("clear", "remove"),
                                         ("load", "load")])
def test_a_change_overlapped_by_another_threads_add_runs_each_host_method_once(outer, site):
    plays = pair(outer, "add", site)
    together = assert_refused(plays, "add", "Buffer Change")
    assert together["calls"] == plays["outer alone"]["calls"]
    assert max(count for name, count in together["calls"].items()
               if name.startswith("postscript_scan_remove")) == 1, together["calls"]


# -- a hook's own work stays -------------------------------------------------------------------

@pytest.mark.parametrize("behaviour", ["hook add", "hook scan", "handler add", "handler scan"])
def test_an_add_or_a_scan_from_a_hook_or_handler_inside_a_change_stays_in_the_buffer_and_stored(
        behaviour):
    # clear(True) removes the checked buckets and stores; its first scan hook (or a signal
    # handler run there) adds grp_9 or scans grp_4 into the buffer, and another thread's add
    # meanwhile is refused.
    together = assert_refused(pair("clear", "add", "remove", behaviour=behaviour), "add",
                              "Buffer Change")
    assert together["hooked"] == [None if behaviour.endswith("add") else True]
    assert [b["name"] for b in together["buffer"]] == (
        ["grp_9"] if behaviour.endswith("add") else ["grp_4"])
    assert together["stored"] == together["buffer"] == together["load after"]


NESTED = r"""
import collections, json, tempfile
from support import thread_rig as rig
api = rig.make_api(tempfile.mkdtemp())
buffer, host = api.scene.buffer, api.scene.scanner._op
removed, done = collections.Counter(), []
plain = type(host).postscript_scan_remove


def hook(self, joint):                       # the outer change's first hook makes the inner call
    removed[joint.path] += 1
    if not done:
        done.append(None)
        self.selection = list(rig.SELECTION)
        done[0] = {inner}
    return plain(self, joint)


host.postscript_scan_remove = hook.__get__(host)
{outer}
print(json.dumps({{"inner": repr(done[0]), "buffer": [b.name for b in buffer.get()],
                   "stored": [r["name"] for r in host.stored() or []],
                   "twice": sorted(p for p, n in removed.items() if n > 1)}}))
"""

SAME_GROUP = "buffer.add(buffer.decode(buffer.encode(buffer.get()[-1:])))"   # an equal copy
GROUPS = ["grp_0", "grp_1", "grp_2", "grp_3"]


@pytest.mark.parametrize("outer, inner, answer, buffer, stored", [
    # A whole scan from the first hook of an erase: the erase passes over the buckets the scan
    # took out and leaves the ones it put in, which the scan stored.
    ("buffer.erase()", "api.scene.scanner.upload_buffer()", "True", GROUPS, GROUPS),
    ("buffer.clear(True)", "api.scene.scanner.upload_buffer()", "True", GROUPS, GROUPS),
    # set() then adds what it was given after the scan's buckets; it stores nothing.
    ("buffer.set(buffer.get()[:1])", "api.scene.scanner.upload_buffer()", "True",
     GROUPS + ["grp_0"], GROUPS),
    # An add of a bucket equal to one the erase has yet to take out: the erase takes out the
    # one it began with, and the added one stays.
    ("buffer.erase()", SAME_GROUP, "None", ["grp_3"], []),
], ids=["scan in erase", "scan in clear(True)", "scan in set", "equal add in erase"])
def test_what_a_hook_does_inside_a_change_stays_and_no_joint_is_announced_twice(
        outer, inner, answer, buffer, stored):
    found = child(NESTED.format(outer=outer, inner=inner))
    assert found == {"inner": answer, "buffer": buffer, "stored": stored, "twice": []}, found


REPLACED_LIST = """
import json, tempfile
from support import thread_rig as rig
api = rig.make_api(tempfile.mkdtemp())
buffer = api.scene.buffer
first = buffer.get()[0]
rig.HOOKS["remove"] = lambda *args: setattr(buffer, "_data", {replacement})
try:
    buffer.{call}
    answer = "None"
except Exception as error:
    answer = type(error).__name__
print(json.dumps({{"answer": answer, "data": type(buffer._data).__name__}}))
"""


@pytest.mark.parametrize("replacement", ["{'a': 1, 'b': 2, 'c': 3}", "(7, 8, 9)",
                                         "type('L', (list,), {})([1, 2, 3])"],
                         ids=["dict", "tuple", "list subclass"])
@pytest.mark.parametrize("call", ["_clear([first])", "set([first])", "clear(True)"])
def test_a_hook_that_replaces_the_buffers_list_inside_a_change_crashes_nothing(call, replacement):
    # The hook runs while the change takes buckets out (lazily, for `_clear`): whatever it put
    # in place of the list, the change ends and the process lives on.
    found = child(REPLACED_LIST.format(call=call, replacement=replacement))
    assert found["answer"] in {"None", "TypeError", "AttributeError", "ValueError"}, found


# -- readers see whole buffers -------------------------------------------------------------------

@pytest.mark.parametrize("fail", [False, True], ids=["reload-ends", "reload-fails"])
def test_a_reader_during_a_reload_sees_only_the_old_joints_and_after_a_failed_one_still(fail):
    found = child(f"from support import one_change as oc\noc.report(oc.play_reader({fail!r}))")
    before, during, after = found["before"], found["during"], found["after"]
    assert found["met"], found
    # The groups before grp_3 are reloaded in the reload's draft: the reader sees none of it.
    assert during == before, show({"before": before, "during": during})
    if fail:
        assert found["answer"] == [["raised", "RuntimeError", "the host failed"]]
        assert after == before, show({"before": before, "after": after})
    else:
        assert found["answer"] == [None]
        assert after["data"] == found["alone"]["data"] != before["data"]
        assert after["names"] == ["grp_0", "grp_1", "grp_3"]


# -- incompatibles of the buffer they were found in ------------------------------------------------

def test_another_threads_erase_during_validate_is_refused_and_incompatibles_fit_the_buffer():
    together = assert_refused(pair("validate", "erase", "query"), "erase", "Scan")
    assert together["incompatibles"] == ["|grp_2"] and len(together["buffer"]) == 4


# -- the module's own load ---------------------------------------------------------------------------

def test_the_load_at_a_scene_opened_notification_during_a_workers_scan_is_refused_quietly():
    # The host's notification gets no exception; the load logs its refusal and fires no
    # "buffer_loaded".
    together = assert_refused(pair("scan", "scene opened", "query", outer_on_main=False),
                              "scene opened", "Scan")
    assert together["answers"]["inner"] == [None] and together["loaded"] == 0


# -- seeded random histories of two threads against the model ----------------------------------

SEEDS = range(16)
HISTORIES = {}


def history(seed, steps=50):
    if seed not in HISTORIES:
        HISTORIES[seed] = child("from support import buffer_model\n"
                                f"buffer_model.play({seed!r}, steps={steps!r})", timeout=240)
    return HISTORIES[seed]


@pytest.mark.parametrize("seed", SEEDS)
def test_random_histories_of_two_threads_with_hooks_that_call_back_agree_with_the_model(seed):
    # Each refusal is the model's (the other thread holds the buffer, or the call is inside its
    # thread's own scan), with its answer and line; played again by one thread without the
    # refused calls, every answer, the buffer, the stored copy and the host's calls are the same.
    report = history(seed)
    assert report["ok"], show({k: report.get(k) for k in ("why", "history")})


def test_the_random_histories_reach_every_kind_of_refusal_and_hold():
    seen, held = set(), set()
    for seed in SEEDS:
        report = history(seed)
        seen |= {(why, line) for _, _, _, why, line in
                 (step for step in report["history"] if len(step) == 5) if why != "on"}
        seen |= {(why, op) for _, op, _, why, _ in
                 (step for step in report["history"] if len(step) == 5) if why != "on"}
        held |= set(report["held"])
    assert {("overlap", BUFFER_CHANGE), ("overlap", SCAN), ("nested", SCAN)} <= seen, seen
    from support.buffer_model import CHANGES, CHECKS, HOLD_SITE, RUNS
    assert {("overlap", op) for op in [*CHANGES, *RUNS, *CHECKS]} <= seen, seen
    assert {("nested", op) for op in [*CHANGES, *RUNS]} <= seen, seen
    assert held == set(HOLD_SITE), held


OWN_LOAD_FAILS = r"""
import json, tempfile, threading
from support import thread_rig as rig

lines = rig.install_log()
folder = tempfile.mkdtemp()
a, b = rig.make_api(folder + "/a"), rig.make_api(folder + "/b")
loaded = []
a.callbacks.buffer_loaded.register(lambda: loaded.append(True))
held, release = threading.Event(), threading.Event()


def hold(*args):                              # b's update on the worker stays in the host
    if threading.current_thread().name == "worker":
        held.set()
        release.wait(30)


rig.HOOKS[("erase", b)] = hold
worker = threading.Thread(target=b.scene.buffer.update, name="worker", daemon=True)
worker.start()
held.wait(30)


def load(api):
    try:
        return api.scene._load_buffer()
    except Exception as error:
        return [type(error).__name__, str(error)]


found = {"refused": load(b)}                  # b's own load, refused: logged, not raised
for n in range(3):                            # then the host fails in a's loads
    def failing(*args):
        raise RuntimeError("the host failed")
    rig.HOOKS[("load", a)] = failing
    found["host failed %d" % n] = load(a)
# A hook of a's load changes b, which the worker holds: a's load failed, it was not refused.
rig.HOOKS[("load", a)] = lambda *args: b.scene.buffer.add([])
found["hook refused"] = load(a)
release.set()
worker.join(30)
found["loaded"] = len(loaded)
found["refusals"] = [line for line in rig.settle(lines) if rig.REFUSED in line]
print(json.dumps(found))
"""


def test_the_module_s_own_load_tells_its_refusal_from_a_failure_after_refusals_on_its_thread():
    # The host's failure (a new RuntimeError, which may take the address of the refusal's) and
    # a refusal inside the load's hook reach the host; only the load's own refusal is quiet.
    found = child(OWN_LOAD_FAILS)
    assert found["refused"] is None
    for n in range(3):
        assert found["host failed %d" % n] == ["RuntimeError", "the host failed"], found
    assert found["hook refused"] == ["RuntimeError", BUFFER_CHANGE], found
    assert found["loaded"] == 0
    assert found["refusals"] == [BUFFER_CHANGE] * 2, found


# -- a fork and a quit while another thread changes the buffer ---------------------------------------

FORK_DURING_A_CHANGE = r"""
import json, os, threading
from support import one_change as oc
from support import thread_rig as rig

world = oc.World()
buffer = world.buffer
held, release = threading.Event(), threading.Event()


def hold(*args):                              # the worker's clear(True) has taken out grp_0
    if threading.current_thread().name == "change":
        held.set()
        release.wait(30)


rig.HOOKS["remove"] = hold
worker = threading.Thread(target=lambda: buffer.clear(True), name="change", daemon=True)
worker.start()
held.wait(30)
read, write = os.pipe()
pid = os.fork()
if pid == 0:                                  # only this thread, and none of the other's hold
    rig.HOOKS.clear()
    found = {"left": oc.names(buffer.get()), "add": oc.attempt(lambda: buffer.add([world.extra()])),
             "update": oc.attempt(buffer.update)}
    found["after"] = oc.names(buffer.get())
    found["stored"] = [b["name"] for b in world.host.stored()]
    os.write(write, json.dumps(found).encode())
    os._exit(0)
os.close(write)
child = json.loads(os.read(read, 1 << 16))
os.waitpid(pid, 0)
release.set()
worker.join(30)
print(json.dumps({"child": child, "parent": oc.names(buffer.get()), "stored": world.host.stored()}))
"""


@pytest.mark.skipif(bool(os.environ.get("CORE_SANITIZED")),
                    reason="the sanitizer's allocator is not fork-safe while other threads allocate")
def test_a_process_forked_during_another_threads_change_changes_the_buffer_as_last_put_in_place():
    found = child(FORK_DURING_A_CHANGE, timeout=60)
    names = ["grp_0", "grp_1", "grp_2", "grp_3"]
    assert found["child"] == {"left": names, "add": None, "update": None,
                              "after": names + ["grp_8"], "stored": names + ["grp_8"]}, found
    assert found["parent"] == [] and found["stored"] == [], found


QUIT_DURING_A_CHANGE = r"""
import atexit, json, threading, time

answers = []


def at_exit():                                # runs after the quit's drain: the worker is stopped
    answers.extend([attempt(lambda: buffer.add([world.extra()])), world.scanner.upload_buffer(),
                    oc.names(buffer.get())])
    print(json.dumps(answers), flush=True)


atexit.register(at_exit)  # before the module's own

from support import one_change as oc
from support import thread_rig as rig

attempt = oc.attempt
world = oc.World()
buffer = world.buffer
changing = threading.Event()


def stall(*args):                             # the worker's clear(True) never ends
    while threading.current_thread().name == "change":
        changing.set()
        time.sleep(0.001)


rig.HOOKS["remove"] = stall
threading.Thread(target=lambda: buffer.clear(True), name="change", daemon=True).start()
assert changing.wait(30)
"""


def test_a_change_in_an_exit_handler_while_a_thread_the_quit_stopped_holds_the_buffer_is_refused():
    # The stopped change built its buffer apart: a read gets the buffer as last put in place.
    out = run_python(QUIT_DURING_A_CHANGE, timeout=120, check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    line = BUFFER_CHANGE + " On A Thread That The Quit Stopped"
    assert json.loads(out.stdout.strip().splitlines()[-1]) == [
        ["raised", "RuntimeError", line], False, ["grp_0", "grp_1", "grp_2", "grp_3"]], out.stdout
