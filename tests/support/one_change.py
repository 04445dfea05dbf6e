"""Two calls of one buffer that meet, played in a child interpreter against the orders they
could have run in.

    from support import one_change as oc
    oc.report(oc.play_pair("reload", "add", site="query"))   # prints the plays as JSON

The world is the `Api` of support/thread_rig.py (4 groups of 3 meshes, scanned), whose scene
then changed so that each call shows: the stored copy holds 3 of the groups (a load makes 3
buckets, a store stores 4), grp_2 is a locator (a reload drops it, a validation lists it
incompatible), mesh_32 is gone (a reload makes grp_3 smaller) and grp_4 is new (not in the
buffer). The host notes every call made of it, and `outcome` counts them.

A pair is an outer call, made on the main thread (or on a worker), and an inner call, made on
another thread while the outer one stops at its `nth` host call of `site` (a gate: the inner call
runs on its own thread while the outer's waits; no time passes for it). The plays, each on a
fresh world:
    "together"     the inner call while the outer one waits at its gate;
    "outer first"  the outer call, then the inner one;
    "inner first"  the inner call, then the outer one;
    "outer alone"  the outer call only: the inner one refused.
Each play tells what it left: the buffer, its incompatibles, the scene's stored copy, the buffer
a `load()` then gives, the count of every host call, each call's answer (or what it raised) and
the refusal lines logged.
"""
import collections
import copy
import json
import os
import signal
import tempfile
import threading
import traceback

from support import thread_rig as rig

WAIT = float(os.environ.get("ONE_CHANGE_HANG", "30"))   # a hang detector only


class Hang(Exception):
    """A handshake ran out: something waits for good."""


# -- the world ---------------------------------------------------------------------------------

def extra_record(record, name):
    """`record` (an encoded bucket of a group) as a group named `name`."""
    old = record["name"]
    text = json.dumps(record).replace(old, name)
    return json.loads(text)


class World:
    """A scanned `Api` whose scene then changed (see the module's documentation)."""

    def __init__(self):
        self.folder = tempfile.mkdtemp()
        self.api = rig.make_api(self.folder)
        self.host = self.api.scene.scanner._op
        self.buffer = self.api.scene.buffer
        self.scanner = self.api.scene.scanner
        first = self.buffer.encode(self.buffer.get()[:1])[0]
        self.extras = [extra_record(first, "grp_%d" % n) for n in (8, 9)]
        scene = self.host.scene
        scene.filedata = json.dumps(self.buffer.encode(self.buffer.get()[:3]))
        scene.set_type("|grp_2", "locator")
        scene.remove("|grp_3|mesh_32")
        scene.add("grp_4", "transform")
        scene.add("mesh_40", "mesh", "|grp_4")
        self.outer = None                              # the thread of the outer call
        self.hooked = []                               # what the behaviours' calls answered
        self.loaded = []                               # "buffer_loaded" events
        self.api.callbacks.buffer_loaded.register(lambda: self.loaded.append(True))
        self.host.log = self.host._watch = True
        self.host.clear_log()

    def extra(self, n=0):
        """A new bucket of a group that the buffer does not hold."""
        return self.buffer.decode([copy.deepcopy(self.extras[n])])[0]


def counts(host):
    """Every host call made, by name; the scan hooks by the path of their joint."""
    found = collections.Counter()
    for name, args in host.calls:
        if name.startswith("postscript_scan"):
            name += " " + str(getattr(args[0], "path", args[0]))
        found[name] += 1
    return dict(sorted(found.items()))


def outcome(world):
    buffer = world.buffer
    found = {"buffer": buffer.encode(buffer.get()),
             "incompatibles": [str(p) for p in buffer.incompatibles],
             "stored": world.host.stored(), "calls": counts(world.host),
             "loaded": len(world.loaded), "hooked": world.hooked}
    buffer.load()                                # as when the scene opens again
    found["load after"] = buffer.encode(buffer.get())
    return found


def attempt(call, *args):
    """The call's answer, made JSON-able, or ["raised", type, text]."""
    try:
        answer = call(*args)
    except BaseException as error:  # noqa: BLE001 - the test compares it
        return ["raised", type(error).__name__, str(error)]
    try:
        json.dumps(answer)
        return answer
    except TypeError:
        return repr(answer)


def names(buckets):
    return [b.name for b in buckets]


# The calls of a pair, over a world.
CALLS = {
    "add": lambda w: w.buffer.add([w.extra()]),
    "remove": lambda w: w.buffer.remove(w.buffer.get()[0]),
    "set": lambda w: w.buffer.set(w.buffer.get()[:2]),
    "erase": lambda w: w.buffer.erase(),
    "load": lambda w: w.buffer.load(),
    "update": lambda w: w.buffer.update(),
    "clear": lambda w: w.buffer.clear(True),
    "_clear": lambda w: w.buffer._clear(w.buffer.get()[:2]),
    "rename": lambda w: w.buffer.rename("grp_", "G_"),
    "sort": lambda w: w.buffer.sort(),
    "reload": lambda w: w.scanner.reload_buffer(),
    "scan": lambda w: w.scanner.upload_buffer(),
    "validate": lambda w: (w.buffer.validate(), [str(p) for p in w.buffer.incompatibles]),
    "is_valid": lambda w: w.buffer.is_valid(),
    "scene opened": lambda w: [f() for f in list(w.host.opened_callbacks)],
}
# The calls that answer False when refused.
RUNS = {"reload", "scan", "is_valid"}


def refused_answer(call, holder):
    """What `call` answers when refused while `holder` ("Scan" or "Buffer Change") runs: a run
    or check False, the module's own load at a scene opening nothing (it logs and goes on), a
    change raises RuntimeError with the line."""
    if call in RUNS:
        return False
    if call == "scene opened":
        return [None]
    return ["raised", "RuntimeError", holder + " Already Running"]


# -- the gate ----------------------------------------------------------------------------------

class Gate:
    """The `nth` call of the host method `site` on the thread `on` (an ident) runs `during()`
    there, once, before the host method goes on."""

    def __init__(self, site, nth, during, on):
        self.site, self.nth, self.during, self.on = site, nth, during, on
        self.seen = 0
        self.met = False

    def __call__(self, *args):
        if threading.get_ident() != self.on or self.met:
            return
        self.seen += 1
        if self.seen == self.nth:
            self.met = True
            self.during()


def chain(*hooks):
    """One hook of a site that runs each of `hooks` in turn."""
    hooks = [h for h in hooks if h is not None]

    def run(*args):
        for hook in hooks:
            hook(*args)
    return run


def on_thread(target, name="inner"):
    """Runs `target()` on a new thread and waits for its end (a hang is reported)."""
    thread = threading.Thread(target=target, name=name, daemon=True)
    thread.start()
    thread.join(WAIT)
    if thread.is_alive():
        raise Hang("the inner call never ended")


def play(how, outer, inner, site, nth=1, behaviour=None, outer_on_main=True):
    """One play on a fresh world. `behaviour`, when given, names what the outer call's hooks
    do in every play (BEHAVIOURS)."""
    world = World()
    lines = rig.install_log()
    rig.HOOKS.clear()
    hooks = BEHAVIOURS[behaviour](world) if behaviour else {}
    for site_, hook in hooks.items():
        rig.HOOKS[site_] = hook
    answers = {}

    def run(who, call):
        if who == "outer":
            world.outer = threading.get_ident()
        answers[who] = attempt(CALLS[call], world)

    met = None
    if how == "together":
        if outer_on_main:
            gate = Gate(site, nth, lambda: on_thread(lambda: run("inner", inner)),
                        threading.get_ident())
            rig.HOOKS[site] = chain(gate, hooks.get(site))
            run("outer", outer)
        else:
            entered, release = threading.Event(), threading.Event()

            def hold():
                entered.set()
                if not release.wait(WAIT):
                    raise Hang("the main thread never released the outer call")

            def outer_call():
                gate.on = threading.get_ident()
                run("outer", outer)
            gate = Gate(site, nth, hold, None)
            rig.HOOKS[site] = chain(gate, hooks.get(site))
            worker = threading.Thread(target=outer_call, name="outer", daemon=True)
            worker.start()
            if entered.wait(WAIT):
                run("inner", inner)
            release.set()
            worker.join(WAIT)
            if worker.is_alive():
                raise Hang("the outer call never ended")
        met = gate.met
    elif how == "outer first":
        run("outer", outer)
        run("inner", inner)
    elif how == "inner first":
        run("inner", inner)
        run("outer", outer)
    else:
        run("outer", outer)
    rig.HOOKS.clear()
    found = outcome(world)
    found.update(answers=answers, met=met,
                 refusals=[line for line in rig.settle(lines) if rig.REFUSED in line])
    return found


# -- what the outer call's hooks do, in every play ------------------------------------------------

def once_on_outer(world, nth, action):
    """A hook that runs `action()` at its `nth` call on the outer call's thread, once."""
    seen = [0]

    def hook(*args):
        if threading.get_ident() != world.outer:
            return
        seen[0] += 1
        if seen[0] == nth:
            action()
    return hook


def raising(error, nth=2):
    """The outer call's `nth` scan hook of a removed joint raises `error`."""
    def behaviour(world):
        def fail():
            raise error("the host failed")
        return {"remove": once_on_outer(world, nth, fail)}
    return behaviour


def hook_add(world):
    world.hooked.append(attempt(lambda: world.buffer.add([world.extra(1)])))


def hook_scan(world):
    """A scan of grp_4, which the buffer does not hold, added to the buffer."""
    world.host.selection = ["|grp_4"]
    world.hooked.append(attempt(lambda: world.scanner.upload_buffer(append=True)))


def from_hook(work):
    """The outer call's first scan hook of a removed joint does `work(world)`."""
    def behaviour(world):
        return {"remove": once_on_outer(world, 1, lambda: work(world))}
    return behaviour


def from_handler(work):
    """The outer call's first scan hook of a removed joint raises a signal, whose handler does
    `work(world)` (on the main thread, inside the outer call)."""
    def behaviour(world):
        signal.signal(signal.SIGUSR1, lambda signum, frame: work(world))
        return {"remove": once_on_outer(world, 1, lambda: signal.raise_signal(signal.SIGUSR1))}
    return behaviour


BEHAVIOURS = {
    "RuntimeError": raising(RuntimeError),
    "KeyboardInterrupt": raising(KeyboardInterrupt),
    "hook add": from_hook(hook_add),
    "hook scan": from_hook(hook_scan),
    "handler add": from_handler(hook_add),
    "handler scan": from_handler(hook_scan),
}


PLAYS = ("together", "outer first", "inner first", "outer alone")


def play_pair(outer, inner, site, nth=1, behaviour=None, outer_on_main=True):
    """Every play of the pair: {how: what it left}, or {"crash": traceback}."""
    try:
        return {how: play(how, outer, inner, site, nth, behaviour, outer_on_main)
                for how in PLAYS}
    except BaseException:  # noqa: BLE001 - shown by the test
        return {"crash": traceback.format_exc()}


def report(value):
    print(json.dumps(value), flush=True)


# -- the oracle --------------------------------------------------------------------------------

COMPARED = ("buffer", "incompatibles", "stored", "load after", "calls", "loaded", "hooked",
            "answers")


def allowed(plays, inner, holder):
    """The outcomes the play together may end in: each order, and the outer call alone with
    the inner one refused (its answer and one line)."""
    out = {"outer first": plays["outer first"], "inner first": plays["inner first"]}
    alone = dict(plays["outer alone"])
    alone["answers"] = dict(alone["answers"], inner=refused_answer(inner, holder))
    alone["refusals"] = plays["outer alone"]["refusals"] + [holder + " Already Running"]
    out["outer alone"] = alone
    return out


def differences(found, expected):
    return [key for key in COMPARED + ("refusals",) if found.get(key) != expected.get(key)]


def judge(plays, inner, holder):
    """(the allowed outcome the play together matched, or None; the differences from each)."""
    diffs = {}
    for name, expected in allowed(plays, inner, holder).items():
        diff = differences(plays["together"], expected)
        if not diff:
            return name, {}
        diffs[name] = diff
    return None, diffs


# -- a reader on another thread during a reload --------------------------------------------------

def reads(world, keep):
    """What every reader of the buffer answers. The joints read go into `keep`, so that their
    identities stay theirs while the test runs."""
    buffer = world.buffer
    buckets = buffer.get()
    keep.append(buckets)
    joints = [bucket.get_joints() for bucket in buckets]
    keep.append(joints)
    return {"names": names(buckets), "joints": [[id(j) for j in js] for js in joints],
            "tops": [id(bucket.joint) for bucket in buckets], "data": buffer.encode(buckets),
            "checked": names(buffer.get_checked()), "groups": buffer.get_path_groups(),
            "exists": buffer.exists(), "in": [bucket in buffer for bucket in buckets],
            "incompatibles": [str(p) for p in buffer.incompatibles],
            "match": buffer.is_match()}


def play_reader(fail):
    """A reload on a worker, stopped at its query of the last group's root (the groups before it
    reloaded), while the main thread reads; with `fail`, the reload's host fails right after.
    Answers what the reads gave before, during and after the reload, and what a reload alone
    leaves."""
    keep = []
    alone = World()
    alone.scanner.reload_buffer()
    world = World()
    before = reads(world, keep)
    entered, release = threading.Event(), threading.Event()
    worker_ident = []

    def query(path):
        if not worker_ident or threading.get_ident() != worker_ident[0]:
            return
        if path == "|grp_3":
            entered.set()
            if not release.wait(WAIT):
                raise Hang("the reader never released the reload")
        elif path == "|grp_3|mesh_31" and fail:
            raise RuntimeError("the host failed")

    rig.HOOKS.clear()
    rig.HOOKS["query"] = query
    answer = []

    def reload():
        worker_ident.append(threading.get_ident())
        answer.append(attempt(world.scanner.reload_buffer))
    worker = threading.Thread(target=reload, name="outer", daemon=True)
    worker.start()
    met = entered.wait(WAIT)
    during = reads(world, keep)
    release.set()
    worker.join(WAIT)
    rig.HOOKS.clear()
    if worker.is_alive():
        raise Hang("the reload never ended")
    return {"met": met, "answer": answer, "before": before, "during": during,
            "after": reads(world, keep), "alone": reads(alone, keep)}
