"""Seeded hostile histories of the scene buffer: plug-in code that runs inside buffer calls calls
the buffer back, and replaces what the buffer holds; played in a child interpreter.

    from support import buffer_fuzz
    buffer_fuzz.main(seed, steps=10000)  # prints the report as JSON; exits 0 when nothing failed

Or, to replay a seed by hand, from the top of the checkout:

    PYTHONPATH=build/default/python:tests /usr/bin/python3 tests/support/buffer_fuzz.py SEED [STEPS]

The world is one `Api` of support/thread_rig.py (4 groups of 3 meshes, scanned), or two that
share nothing (the seed decides). 2 to 4 threads (the main thread one of them) each take STEPS
actions: a buffer call of CALLS with arguments from the makers of `Args`, or a tamper of
TAMPERS (the buffer's list, a bucket's fields, a joint's children, the host's selection
replaced; a key with a field's hash put into a record's or the buffer's dictionary; the buffer
made one of a plug-in's class whose dictionary holds such keys, and back). Inside those calls,
the intrusions of INTRUSIONS (the host's methods and hooks, a `gc.callbacks` entry, finalizers,
a SIGALRM handler on the main thread, which fires every 50 microseconds during half of the main
thread's renames, repaths and sorts and then mostly renames, repaths or sorts in its turn,
plug-in objects and subclasses of the records) take actions of their own, nested up to
MAX_DEPTH deep and at most NESTED_BUDGET at each site per step of a thread.

A thread's step that finds the buffer it picked holding no bucket refills it, half the time
(the tamper "restore"), so that most calls work on buckets.

An exception that Python code could raise is an answer like any other and is only counted. The
child fails (exit code FOUND) on a SystemError anywhere (raised by a call, met by a finalizer or
the collector's callback, or logged) and on an exception that escapes a thread; it exits at once
with HUNG when a thread has not ended `join` seconds after the main thread's steps, and prints
every thread's stack and ends when it runs past its `deadline`; a crash or a sanitizer's report
ends it by itself. Every random choice comes from a `random.Random` of the
seed, the thread and the site, so a seed makes the same choices whenever it runs; only the
interleaving of the threads differs from run to run.
"""
import collections
import faulthandler
import gc
import json
import os
import random
import signal
import sys
import tempfile
import threading
import time
import traceback

import core

from support import thread_rig as rig

MAX_DEPTH = 3        # actions inside actions inside actions
NESTED_BUDGET = 4    # nested actions at each site of plug-in code per step of a thread
FOREIGN_BUDGET = 10  # nested actions at each site in all on a thread that is not ours
FOUND, HUNG = 3, 4   # the child's exit codes for what it found itself

DataBucket = core.Scene._Buffer.DataBucket
DataJoint = core.Scene._Buffer.DataJoint


class HostError(Exception):
    """What a host method raises when it fails."""


# -- the plug-in's objects ---------------------------------------------------------------------
# Each of them runs `intrude(kind, site)` where the module may call its code.

class Sly:
    """An object whose comparisons, hash and truth take actions."""

    def __eq__(self, other):
        intrude("plug-in object", "eq")
        return answer("eq", (True, True, False, NotImplemented))

    def __ne__(self, other):
        intrude("plug-in object", "ne")
        return answer("ne", (True, False, False, NotImplemented))

    def __hash__(self):
        intrude("plug-in object", "hash")
        return 7

    def __bool__(self):
        intrude("plug-in object", "bool")
        return answer("bool", (True, False))


class Dropped:
    """An object whose finalizer takes an action; in a cycle, the collector finalizes it. One
    of a `stream` leaves another such in a cycle, for the next collection."""

    def __init__(self, cycle=False, stream=False):
        self.me = self if cycle else None
        self.stream = stream

    def __del__(self):
        if ARMED and self.stream:
            Dropped(cycle=True, stream=True)
        intrude("finalizer", "del")


class SlyList(list):
    """A list that takes actions when it is measured, walked or indexed."""

    def __len__(self):
        intrude("plug-in object", "len")
        return super().__len__()

    def __iter__(self):
        intrude("plug-in object", "iter")
        return super().__iter__()

    def __getitem__(self, index):
        intrude("plug-in object", "getitem")
        return super().__getitem__(index)


def field(name):
    """A property kept in the instance's `__dict__` under `name`, whose getter and setter take
    actions."""
    def read(self):
        intrude("plug-in object", "get " + name)
        return self.__dict__.get(name)

    def write(self, value):
        intrude("plug-in object", "set " + name)
        self.__dict__[name] = value
    return property(read, write)


class SlyBucket(DataBucket):
    """A plug-in's bucket: its fields are properties that take actions, and so are its
    comparison (which may answer anything) and its hash."""

    name = field("_name")
    joint = field("joint")
    checked = field("checked")
    opened = field("opened")

    def __eq__(self, other):
        intrude("plug-in object", "bucket eq")
        return answer("bucket eq", (super().__eq__(other), True, False))

    def __hash__(self):
        intrude("plug-in object", "bucket hash")
        return super().__hash__()


class SlyJoint(DataJoint):
    """A plug-in's joint: its children and path are properties that take actions, and so are
    its comparison and its hash."""

    children = field("children")
    path = field("path")

    def __eq__(self, other):
        intrude("plug-in object", "joint eq")
        return super().__eq__(other)

    def __hash__(self):
        intrude("plug-in object", "joint hash")
        return super().__hash__()


class SlyKey:
    """A dictionary key with the hash of a field's name: every look-up of that field in a
    dictionary that holds it (an instance's, a class's) asks its `==`, which takes actions."""

    def __init__(self, field):
        self.field = field

    def __hash__(self):
        return hash(self.field)

    def __eq__(self, other):
        intrude("plug-in object", "key eq")
        return False


# A plug-in's buffer class whose own dictionary holds such keys, for the buffer's fields and the
# records' (a class made by `type()` may hold any key): a buffer becomes one of this class, and
# back, now and then.
SlyBuffer = type("SlyBuffer", (core.Scene._Buffer,), {
    "__module__": __name__, SlyKey("_data"): 1, SlyKey("_incompatibles"): 2,
    SlyKey("_operator"): 3})
SlyKeyedBucket = type("SlyKeyedBucket", (DataBucket,), {
    "__module__": __name__, SlyKey("_name"): 1, SlyKey("joint"): 2})
SlyKeyedJoint = type("SlyKeyedJoint", (DataJoint,), {
    "__module__": __name__, SlyKey("path"): 1, SlyKey("children"): 2})


# -- the arguments -----------------------------------------------------------------------------

TEXTS = ("grp_", "G_", "grp_1", "mesh", "", "|", "_")
PATHS = ("|grp_0", "|G_0", "|grp_1|mesh_10", "|", "", "grp_2", "|nowhere")
PLAIN_ODD = (None, 0, -1, 2 ** 70, 1.5, "grp_0", "", b"grp_0", (), ("grp_0",), {},
             {"name": "grp_0", "joint": {}}, [], [None], object)


class Args:
    """The argument makers of one action, over a world picked for it."""

    def __init__(self, world, rng):
        self.world, self.rng = world, rng
        self.buffer, self.scanner, self.host = world.buffer, world.scanner, world.host

    def flag(self):
        return self.rng.random() < 0.5

    def real_buckets(self):
        """What the buffer holds: as `get()` answers, or its list itself."""
        held = self.buffer.get() if self.flag() else self.buffer._data
        return list(held)

    def real_bucket(self):
        """A bucket the buffer holds; a new copy of a scanned one when it holds none."""
        return self.rng.choice(self.real_buckets() or self.spares())

    def spares(self):
        """New copies of the buckets of the first scan."""
        return self.buffer.decode(self.world.scanned)

    def real_joint(self):
        """A joint of a bucket the buffer holds: its top one or one below."""
        joint = self.real_bucket().joint
        for _ in range(self.rng.randrange(3)):
            if not joint.children:
                break
            joint = self.rng.choice(joint.children)
        return joint

    def copies(self):
        """Copies of some of the buckets the buffer holds (or of scanned ones)."""
        buckets = self.real_buckets() or self.spares()
        picked = self.rng.sample(buckets, self.rng.randrange(len(buckets) + 1))
        return self.buffer.decode(self.buffer.encode(picked))

    def sly_bucket(self):
        """A bucket of a plug-in's subclass over a copied joint (or one of its subclass)."""
        joint = self.rng.choice(self.copies() or self.spares()).joint
        if self.flag():
            joint = SlyJoint(joint.stamp, joint.name, joint.path, joint.type,
                             list(joint.children))
        return SlyBucket(joint, checked=self.odd() if self.flag() else True)

    def keyed_bucket(self):
        """A bucket of a plug-in's subclass whose class holds keys that take actions."""
        joint = self.rng.choice(self.copies() or self.spares()).joint
        if self.flag():
            joint = SlyKeyedJoint(joint.stamp, joint.name, joint.path, joint.type,
                                  list(joint.children))
        return SlyKeyedBucket(joint)

    def sly_copy(self):
        """A copy of a bucket with a plug-in's object in one of its fields."""
        copy = self.rng.choice(self.copies() or self.spares())
        copy.__dict__[self.rng.choice(("_name", "joint", "checked", "opened"))] = Sly()
        return copy

    def odd(self):
        """A new value of any kind: plain, a plug-in's object, or a list of such."""
        return self.rng.choice((
            lambda: self.rng.choice(PLAIN_ODD),
            Sly, Sly, Sly,
            lambda: Dropped(cycle=self.flag()),
            self.sly_bucket, self.sly_bucket, self.keyed_bucket,
            lambda: SlyJoint(name="odd", path=self.path(), children=[SlyJoint()]),
            self.sly_copy, self.sly_copy,
            lambda: [self.rng.choice(PLAIN_ODD), Sly(), Dropped()]))()

    def bucket(self):
        kind = self.rng.random()
        if kind < 0.45:
            return self.real_bucket()
        if kind < 0.7:
            return self.rng.choice(self.copies() or self.spares())
        return self.odd()

    def buckets(self):
        """A list of buckets, odd objects among them; now and then no list at all."""
        kind = self.rng.random()
        if kind < 0.1:
            return self.odd()
        items = [self.bucket() for _ in range(self.rng.randrange(5))]
        if kind < 0.2:
            return SlyList(items)
        if kind < 0.3:
            return tuple(items)
        return items

    def text(self):
        return self.rng.choice(TEXTS) if self.rng.random() < 0.85 else self.odd()

    def path(self):
        return self.rng.choice(PATHS) if self.rng.random() < 0.85 else Sly()

    def joints(self):
        """For `is_match()` and `sort()`: none, a joint's children, tops, or odd."""
        kind = self.rng.randrange(4)
        if kind == 0:
            return None
        if kind == 1:
            return self.real_joint().children
        if kind == 2:
            return [b.joint for b in self.real_buckets()] + [self.odd()] * self.flag()
        return self.odd()

    def selection(self):
        paths = ["|grp_%d" % g for g in range(5)] + ["|grp_0|mesh_00", "|nowhere"]
        return self.rng.sample(paths, self.rng.randrange(1, 4))

    def holds_buckets(self):
        data = vars(self.buffer).get("_data")
        return type(data) is list and len(data) > 0

    def hostile_key(self):
        """A key that takes actions, in the dictionary of a bucket, a joint or the buffer."""
        target, field = self.rng.choice((
            lambda: (self.real_bucket(), self.rng.choice(("_name", "joint", "checked"))),
            lambda: (self.real_joint(), self.rng.choice(("path", "children", "name"))),
            lambda: (self.buffer, self.rng.choice(("_data", "_incompatibles")))))()
        vars(target)[SlyKey(field)] = None

    def buffer_class(self):
        """The buffer becomes one of the plug-in's class with keys that take actions, or back."""
        self.buffer.__class__ = (core.Scene._Buffer if type(self.buffer) is SlyBuffer
                                 else SlyBuffer)

    def restore(self):
        """The buffer as the first scan left it (new copies), the selection as it was."""
        self.buffer._data = self.spares()
        self.buffer._incompatibles = []
        self.host.selection = list(rig.SELECTION)


# The buffer calls, each with its argument makers.
CALLS = {
    "get": lambda a: a.buffer.get(),
    "in": lambda a: a.bucket() in a.buffer,
    "exists": lambda a: a.buffer.exists(),
    "get_checked": lambda a: a.buffer.get_checked(),
    "get_path_groups": lambda a: a.buffer.get_path_groups(),
    "is_match": lambda a: a.buffer.is_match(a.joints()),
    "incompatibles": lambda a: a.buffer.incompatibles,
    "set": lambda a: a.buffer.set(a.buckets()),
    "add": lambda a: a.buffer.add(a.buckets()),
    "remove": lambda a: a.buffer.remove(a.bucket()),
    "load": lambda a: a.buffer.load(),
    "rename": lambda a: a.buffer.rename(a.text(), a.text()),
    "repath": lambda a: a.buffer.repath(a.path(), a.path()),
    "clear": lambda a: a.buffer.clear(a.flag()),
    "_clear": lambda a: a.buffer._clear(a.buckets()),
    "erase": lambda a: a.buffer.erase(),
    "update": lambda a: a.buffer.update(),
    "sort": lambda a: a.buffer.sort(a.joints()),
    "validate": lambda a: a.buffer.validate(),
    "is_valid": lambda a: a.buffer.is_valid(),
    "ghosts_match": lambda a: a.buffer.ghosts_match(),
    "ghost_match": lambda a: a.buffer.ghost_match(a.bucket()),
    "upload_buffer": lambda a: a.scanner.upload_buffer(a.flag()),
    "reload_buffer": lambda a: a.scanner.reload_buffer(),
    "_reload_bucket": lambda a: a.scanner._reload_bucket(a.bucket()),
}

# What plug-in code does to what the buffer holds, besides calling it, and how often: the
# buffer's list most, which every change walks. What goes into a field or a list of children is
# new (`odd`), never a bucket or joint the buffer holds: nothing is made to hold itself. (Code
# that the collector runs while the interpreter makes an exception is held to no recursion
# limit: a walk there over something that holds itself ends the interpreter, as in Python.)
TAMPERS = {
    "replace list": (2, lambda a: setattr(a.buffer, "_data", a.rng.choice(
        (a.buckets, a.real_buckets, a.copies, lambda: SlyList(a.real_buckets())))())),
    "put in list": (2, lambda a: a.buffer._data.insert(a.rng.randrange(-2, 5), a.odd())),
    "put plug-in object in list": (2, lambda a: a.buffer._data.insert(a.rng.randrange(-2, 5),
                                                                      Sly())),
    "take from list": (2, lambda a: a.buffer._data.pop(a.rng.randrange(-2, 5))),
    "empty list": (2, lambda a: a.buffer._data.clear()),
    "reverse list": (2, lambda a: a.buffer._data.reverse()),
    "bucket field": (1, lambda a: setattr(a.real_bucket(), a.rng.choice(
        ("name", "joint", "checked", "opened")), a.odd())),
    "bucket dict": (1, lambda a: a.real_bucket().__dict__.__setitem__(a.rng.choice(
        ("_name", "joint", "checked", "opened")), a.odd())),
    "joint children": (1, lambda a: setattr(a.real_joint(), "children", a.rng.choice(
        ([], [a.odd()], a.odd(), SlyList(a.copies()))))),
    "put in children": (1, lambda a: a.real_joint().children.append(a.odd())),
    "incompatibles": (1, lambda a: setattr(a.buffer, "_incompatibles", a.buckets())),
    "hostile key": (1, lambda a: a.hostile_key()),
    "buffer class": (1, lambda a: a.buffer_class()),
    "selection": (1, lambda a: setattr(a.host, "selection", a.selection())),
    "restore": (1, lambda a: a.restore()),
}


def pick(rng, calls):
    """The name of a call (all as often) or of a tamper (by its weight), and its function."""
    if calls:
        name = rng.choice(list(CALLS))
        return "call " + name, CALLS[name]
    name = rng.choices(list(TAMPERS), [weight for weight, _ in TAMPERS.values()])[0]
    return "tamper " + name, TAMPERS[name][1]


# -- the intrusions ----------------------------------------------------------------------------

HOST_SITES = ("query", "exists", "select", "append", "remove", "erase", "load", "embed", "log")
WRAPPED_HOST_METHODS = ("get_parent", "get_selection", "get_selection_roots", "get_type")


def install_hooks(seed_rng, worlds):
    """The host's methods and its scan hooks; now and then the host fails."""
    for site in HOST_SITES:
        rig.HOOKS[site] = lambda *args, site=site: intrude("hook", site, may_fail=site != "log")
    for world in worlds:
        for name in WRAPPED_HOST_METHODS:
            plain = getattr(world.host, name)

            def wrapped(*args, plain=plain, name=name):
                intrude("hook", name, may_fail=True)
                return plain(*args)
            setattr(world.host, name, wrapped)


def install_gc_callback(seed_rng, worlds):
    """A callback at the start and the end of every collection."""
    gc.callbacks.append(lambda phase, info: intrude("gc callback", phase))


def install_finalizers(seed_rng, worlds):
    """Garbage in cycles, which the collector finalizes; each finalizer leaves new garbage."""
    for _ in range(3):
        Dropped(cycle=True, stream=True)


FAST = []  # while the main thread's rename, repath or sort runs under fast signals
FAST_CALLS = ("rename", "repath", "sort")


def install_signal_handler(seed_rng, worlds):
    """SIGALRM every few milliseconds, handled on the main thread, inside whatever it runs;
    every 50 microseconds during half of the main thread's renames, repaths and sorts, when
    the handler mostly renames, repaths or sorts the buffer in its turn."""
    signal.signal(signal.SIGALRM, lambda signum, frame: intrude(
        "signal handler", "fast alarm" if FAST else "alarm", only=FAST_CALLS if FAST else None))
    interval = seed_rng.choice((0.0005, 0.001, 0.003))
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
    for name in FAST_CALLS:
        CALLS[name] = under_fast_signals(CALLS[name])


def under_fast_signals(call):
    def run(a):
        if threading.current_thread() is not threading.main_thread() or not a.flag():
            return call(a)
        before = signal.setitimer(signal.ITIMER_REAL, 50e-6, 50e-6)
        FAST.append(True)
        try:
            return call(a)
        finally:
            FAST.pop()
            if not FAST:  # the slower alarm again, or none
                signal.setitimer(signal.ITIMER_REAL, before[0] or before[1], before[1])
    return run


# Each kind of plug-in code: how often it takes an action when it runs, and how it is put in
# place (the plug-in objects are made by the argument makers).
INTRUSIONS = {
    "hook": (0.5, install_hooks),
    "gc callback": (0.05, install_gc_callback),
    "finalizer": (0.3, install_finalizers),
    "signal handler": (0.5, install_signal_handler),
    "plug-in object": (0.7, None),
}


# -- the driver --------------------------------------------------------------------------------

ARMED = False     # intrusions act only while the threads run
SEED = 0
ACTORS = threading.local()
FOUND_FAULTS = []  # texts of SystemErrors and escaped exceptions
TALLY = collections.Counter()


class Actor:
    """One thread's choices and its nesting."""

    def __init__(self, name, worlds, budget=0):
        self.name, self.worlds = name, worlds
        self.depth, self.budget, self.spent = 0, budget, collections.Counter()
        self.world = None  # the world of the action under way
        self.rngs = {}
        self.steps = 0  # its own count: the shared tally's `+=` may lose a count between threads

    def rng(self, site):
        found = self.rngs.get(site)
        if found is None:
            found = self.rngs[site] = random.Random("%d/%s/%s" % (SEED, self.name, site))
        return found

    def act(self, rng, where, only=None):
        """One action: at the top mostly a call; inside another mostly a tamper, and mostly on
        the same buffer; with `only`, mostly one of those calls."""
        name, action = pick(rng, rng.random() < (0.75 if self.depth == 0 else 0.35))
        if only and rng.random() < 0.8:
            name = rng.choice(only)
            name, action = "call " + name, CALLS[name]
        world = self.world if self.world and rng.random() < 0.8 else rng.choice(self.worlds)
        args, outer = Args(world, rng), self.world
        if self.depth == 0 and not args.holds_buckets() and rng.random() < 0.5:
            name, action = "tamper restore", Args.restore  # an empty buffer is soon refilled
        self.depth += 1
        self.world = world
        try:
            action(args)
            TALLY["answered"] += 1
        except SystemError:
            note_fault("%s (from %s, depth %d) raised SystemError:\n%s"
                       % (name, where, self.depth, traceback.format_exc()))
        except Exception as error:  # noqa: BLE001 - Python code could raise it: an answer
            TALLY[type(error).__name__] += 1
            if system_error_in(error):
                note_fault("%s (from %s, depth %d) raised after a SystemError:\n%s"
                           % (name, where, self.depth, traceback.format_exc()))
        finally:
            self.depth -= 1
            self.world = outer

    def run(self, steps):
        self.depth = 0
        self.budget = NESTED_BUDGET
        for _ in range(steps):
            self.spent.clear()
            self.act(self.rng("step"), "step")
            self.steps += 1


def system_error_in(error):
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, SystemError):
            return True
        seen.add(id(error))
        error = error.__context__
    return False


def note_fault(text):
    FOUND_FAULTS.append(text)
    print("FAULT " + text, file=sys.stderr, flush=True)


def answer(site, choices):
    return current().rng("answer " + site).choice(choices)


def current():
    actor = getattr(ACTORS, "actor", None)
    if actor is None:
        # A thread that is not ours (the collector or a finalizer may run plug-in code there).
        actor = ACTORS.actor = Actor("foreign " + threading.current_thread().name,
                                     WORLDS, FOREIGN_BUDGET)
    return actor


def intrude(kind, site, may_fail=False, only=None):
    """Plug-in code of `kind` runs at `site`: it may take an action (a buffer call or a
    tamper; with `only`, mostly one of those calls), as deep and as often as the bounds let
    it; a host method may fail."""
    if not ARMED:
        return
    actor = current()
    rng = actor.rng(site)
    if may_fail and rng.random() < 0.03:
        raise HostError(site)
    if (actor.depth >= MAX_DEPTH or actor.spent[site] >= actor.budget
            or rng.random() >= INTRUSIONS[kind][0]):
        return
    actor.spent[site] += 1
    TALLY["nested " + kind] += 1
    actor.act(rng, kind + " " + site, only)


def unraisable(info):
    """A finalizer's or the collector's callback's exception: a SystemError is a fault."""
    if info.exc_type is not None and issubclass(info.exc_type, SystemError):
        note_fault("unraisable SystemError in %r:\n%s" % (info.object, "".join(
            traceback.format_exception(info.exc_type, info.exc_value, info.exc_traceback))))
    TALLY["unraisable"] += 1


class World:
    def __init__(self, folder):
        self.api = rig.make_api(folder)
        self.buffer = self.api.scene.buffer
        self.scanner = self.api.scene.scanner
        self.host = self.scanner._op
        self.scanned = self.buffer.encode(self.buffer.get())


WORLDS = []


def main(seed, steps=10000, join=180.0, deadline=None, plant=None, folder=None):
    """Plays `seed` in `folder` (a new temporary one by default): prints the report (one line of
    JSON) and ends the process with 0, FOUND or HUNG; one that runs longer than `deadline`
    seconds prints every thread's stack and ends.
    `plant` adds an action that fails on purpose ("system error", "escape", "crash", "hang"),
    to show that the driver tells it."""
    global ARMED, SEED
    SEED = seed
    seed_rng = random.Random("%d/setup" % seed)
    faulthandler.enable()
    if deadline:
        faulthandler.dump_traceback_later(deadline, exit=True)
    sys.unraisablehook = unraisable
    folder = folder or tempfile.mkdtemp(prefix="buffer-fuzz-")
    WORLDS[:] = [World(os.path.join(folder, str(n))) for n in range(seed_rng.choice((1, 1, 2)))]
    log = rig.install_log()
    actors = [Actor("thread %d" % n, WORLDS) for n in range(seed_rng.randrange(2, 5))]
    for rate, install in INTRUSIONS.values():
        if install:
            install(seed_rng, WORLDS)
    gc.set_threshold(seed_rng.choice((1, 1, 5, 50)))  # collections inside most calls
    if plant:
        planted(plant, actors[1:])
    report = {"seed": seed, "steps": steps, "threads": len(actors), "apis": len(WORLDS),
              "threshold": gc.get_threshold()[0]}
    go, escaped = threading.Event(), []

    def run(actor):
        ACTORS.actor = actor
        go.wait()
        try:
            actor.run(steps)
        except BaseException:  # noqa: BLE001 - reported
            escaped.append("%s: %s" % (actor.name, traceback.format_exc()))
    workers = [threading.Thread(target=run, args=(actor,), name=actor.name, daemon=True)
               for actor in actors[1:]]
    for worker in workers:
        worker.start()
    ARMED = True
    go.set()
    run(actors[0])
    actors[0].budget = 0  # the signal handler takes no more actions
    signal.setitimer(signal.ITIMER_REAL, 0)
    ends = time.monotonic() + join  # a hang detector: the threads all get this long
    for worker in workers:
        worker.join(max(0.0, ends - time.monotonic()))
    ARMED = False
    hung = [worker.name for worker in workers if worker.is_alive()]
    for text in escaped:
        note_fault("an exception escaped %s" % text)
    for line in list(log):
        if "SystemError" in line:  # one the module caught and logged
            note_fault("logged: " + line)
    TALLY["steps"] = sum(actor.steps for actor in actors)
    report.update(tally=dict(sorted(dict(TALLY).items())), faults=FOUND_FAULTS[:5], hung=hung,
                  sanitized="libasan" in os.environ.get("LD_PRELOAD", ""))
    print(json.dumps(report), flush=True)
    if hung:
        print("HUNG: %s did not end; the stacks:" % ", ".join(hung), file=sys.stderr, flush=True)
        faulthandler.dump_traceback(all_threads=True)
        os._exit(HUNG)
    faulthandler.cancel_dump_traceback_later()
    gc.callbacks.clear()
    sys.exit(FOUND if FOUND_FAULTS else 0)


def planted(plant, workers):
    """Makes every action one that fails on purpose; an escape or a hang only on `workers`,
    the actors of the threads the main thread waits for."""
    def fail(args):
        if plant == "system error":
            raise SystemError("planted")
        if plant == "crash":
            os.abort()
        if current() in workers:
            if plant == "escape":
                raise KeyboardInterrupt("planted")
            if plant == "hang":
                threading.Event().wait()
    CALLS.clear()
    CALLS["planted"] = fail
    TAMPERS.clear()
    TAMPERS["planted"] = (1, fail)


if __name__ == "__main__":
    main(int(sys.argv[1]), *(int(a) for a in sys.argv[2:3]))
