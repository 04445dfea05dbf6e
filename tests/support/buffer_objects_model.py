"""Seeded random histories of what a plug-in does to the buffer's own buckets and joints, against
a small model of them; played in a child interpreter.

    from support import buffer_objects_model as bom
    bom.play(seed, steps=60)      # prints the report as JSON

The world is the `Api` of support/thread_rig.py (4 groups of 3 meshes, scanned). The model holds
what the plug-in can know: the list of buckets (the objects themselves), the name, `checked` and
`opened` of every bucket it ever held, the path and children of every joint of those buckets,
and the records a `load()` may give. A step is one of:
- a field written on a bucket the plug-in holds, listed or taken out;
- a rename, a repath or a sort, which change the listed objects themselves;
- a change of the list (`set`, `add`, `remove`, `_clear`, `erase`, `clear(True)`, `load`,
  `update`) or a reload, whose host calls run steps of the two kinds above on the same thread
  (its hooks), each on the list so far, as `get()` answers it there; inside a reload, a rename,
  repath or sort is refused;
- a change made on a worker that stops at its first host call while the main thread writes
  fields, reads the list and has a change of its own refused; then the worker goes on.
After each step: `get()` answers the model's list, the very objects; every bucket ever held has
the fields of the steps in the order they were taken; each joint of a listed bucket has the
model's path and children, and a listed bucket keeps its joint unless a reload or load gave a new
one; a `load()` gives new buckets whose records are the stored ones as of some point of the
change that stored them (a change that runs code between its steps may store before or after it).

Every bucket has a name of its own (copies get a new one), so no two are equal and "the first
equal bucket" of `remove()` and `_clear()` is the one meant.
"""
import itertools
import json
import os
import random
import tempfile
import threading
import traceback

from support import thread_rig as rig

WAIT = 30                       # a hang detector only
SCENE_PATHS = {f"|grp_{g}" for g in range(4)} | {
    f"|grp_{g}|mesh_{g}{m}" for g in range(4) for m in range(3)}
RENAMES = [("grp_", "G_"), ("G_", "grp_"), ("_", "__"), ("__", "_"), ("c", "k")]
SITES = ("remove", "erase", "embed", "load", "query")
FIELDS = ("checked", "opened", "name")


class Mismatch(Exception):
    """What the buffer did differs from the model."""


def same_objects(got, want):
    return len(got) == len(want) and all(a is b for a, b in zip(got, want))


def joints_of(joint):
    yield joint
    for child in joint.children:
        yield from joints_of(child)


class Model:
    def __init__(self, buffer):
        self.buffer = buffer
        self.buckets = []          # the list, as put in place
        self.keep = []             # every bucket ever held (ids stay unique)
        self.fields = {}           # id(bucket): {field: value}
        self.top = {}              # id(bucket): its joint
        self.paths = {}            # id(joint): path
        self.kids = {}             # id(joint): ids of its children
        self.stored = [[]]         # what a load may give: lists of records
        self.names = itertools.count()

    # -- what the model learns from the buffer ---------------------------------------------------

    def learn(self, bucket):
        """A bucket new to the plug-in: the model takes its fields and joints as they are."""
        if id(bucket) not in self.fields:
            self.keep.append(bucket)
        self.fields[id(bucket)] = {f: getattr(bucket, f) for f in FIELDS}
        self.learn_joint(bucket)

    def learn_joint(self, bucket):
        self.top[id(bucket)] = bucket.joint
        for joint in joints_of(bucket.joint):
            self.keep.append(joint)
            self.paths[id(joint)] = joint.path
            self.kids[id(joint)] = {id(c) for c in joint.children}

    def copy(self, bucket):
        """A new bucket equal to `bucket` but for its name, which is its own."""
        fresh = self.buffer.decode(self.buffer.encode([bucket]))[0]
        fresh.name = "c%d_%s" % (next(self.names), bucket.name)
        self.learn(fresh)
        return fresh

    def record(self, bucket):
        f = self.fields[id(bucket)]
        return [f["name"], f["checked"], f["opened"], self.paths[id(self.top[id(bucket)])]]

    def records(self):
        return [self.record(b) for b in self.buckets]

    def snapshot(self):
        """The record of every bucket ever held, by id: one point of a change."""
        return {id(b): self.record(b) for b in self.keep if id(b) in self.fields}

    # -- what the steps do -----------------------------------------------------------------------

    def write(self, bucket, field, value):
        setattr(bucket, field, value)
        self.fields[id(bucket)][field] = value

    def rename(self, seen, source, target):
        for bucket in seen:
            name = self.fields[id(bucket)]["name"]
            self.fields[id(bucket)]["name"] = name.replace(source, target)

    def repath(self, seen, source, target):
        for bucket in seen:
            for joint in joints_of(self.top[id(bucket)]):
                path = self.paths[id(joint)]
                if path == source or path.startswith((source + "|", source + "/")):
                    self.paths[id(joint)] = target + path[len(source):]

    def take_out(self, bucket):
        """The first listed bucket equal to `bucket`; None when none is."""
        for i, listed in enumerate(self.buckets):
            if listed == bucket:
                return self.buckets.pop(i)
        return None

    # -- what must hold ----------------------------------------------------------------------------

    def check(self, where):
        got = self.buffer.get()
        if not same_objects(got, self.buckets):
            raise Mismatch("%s: the buffer holds %s, the model %s" % (
                where, [b.name for b in got], [b.name for b in self.buckets]))
        for bucket in self.keep:
            if id(bucket) not in self.fields:
                continue
            have = {f: getattr(bucket, f) for f in FIELDS}
            if have != self.fields[id(bucket)]:
                raise Mismatch("%s: a bucket has %s, the model %s" % (
                    where, have, self.fields[id(bucket)]))
        for bucket in self.buckets:
            if bucket.joint is not self.top[id(bucket)]:
                raise Mismatch("%s: %s has another joint" % (where, bucket.name))
            for joint in joints_of(bucket.joint):
                if id(joint) not in self.paths:
                    raise Mismatch("%s: %s has a joint the model never saw" % (where, bucket.name))
                if joint.path != self.paths[id(joint)]:
                    raise Mismatch("%s: a joint has the path %s, the model %s" % (
                        where, joint.path, self.paths[id(joint)]))
                if {id(c) for c in joint.children} != self.kids[id(joint)]:
                    raise Mismatch("%s: %s has other children" % (where, joint.path))


class World:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.api = rig.make_api(os.path.join(tempfile.mkdtemp(), "w"))
        self.buffer = self.api.scene.buffer
        self.scanner = self.api.scene.scanner
        self.model = Model(self.buffer)
        for bucket in self.buffer.get():
            self.model.learn(bucket)
        self.model.buckets = list(self.buffer.get())
        self.model.stored = [self.model.records()]
        self.originals = list(self.model.buckets)
        self.history = []
        self.tally = {}
        self.inside_reload = False
        self.marks = None          # the points of the change under way, for what it stores

    def note(self, *what):
        self.history.append(list(what))
        key = " ".join(what[:2]) if what[0] in ("change", "held change") else what[0]
        if self.marks is not None and what[0] not in ("change", "held change"):
            key = "inside: " + key      # taken inside a change (a hook, or another thread)
        self.tally[key] = self.tally.get(key, 0) + 1

    def mark(self):
        if self.marks is not None:
            self.marks.append(self.model.snapshot())

    # -- steps on objects, also taken inside changes -----------------------------------------------

    def field_step(self):
        m, rng = self.model, self.rng
        bucket = rng.choice([b for b in m.keep if id(b) in m.fields])
        field = rng.choice(FIELDS)
        value = ("w%d_grp_" % next(m.names)) if field == "name" else rng.random() < 0.5
        self.note("write", field)
        m.write(bucket, field, value)
        self.mark()

    def object_step(self, seen):
        """A rename, repath or sort, made where the thread sees the list `seen`."""
        m, rng = self.model, self.rng
        kind = rng.choice(("rename", "repath", "sort"))
        if kind == "rename":
            args = rng.choice(RENAMES)
        elif kind == "repath":
            paths = [m.paths[id(j)] for b in seen for j in joints_of(m.top[id(b)])]
            source = rng.choice(paths + ["|nowhere"])
            args = (source, rng.choice(("|moved", source + "_x", "|grp_9")))
        else:
            args = ()
        try:
            getattr(self.buffer, kind)(*args)
        except RuntimeError as error:
            if not self.inside_reload or "Already Running" not in str(error):
                raise
            self.note("refused inside a reload", kind)
            return
        if self.inside_reload:
            raise Mismatch("a %s inside a reload was not refused" % kind)
        self.note(kind, *args)
        if kind == "rename":
            m.rename(seen, *args)
        elif kind == "repath":
            m.repath(seen, *args)
        self.mark()

    def hook_steps(self):
        """What a hook of a change does: a step or two on the list as its thread sees it."""
        seen = self.buffer.get()
        for bucket in seen:
            if id(bucket) not in self.model.fields:
                raise Mismatch("a hook saw a bucket the plug-in never held: %r" % bucket.name)
        for _ in range(self.rng.randint(1, 2)):
            if self.rng.random() < 0.5:
                self.field_step()
            else:
                self.object_step(seen)

    # -- changes of the list -----------------------------------------------------------------------

    def fresh(self):
        """Buckets to add: some taken out before, some new copies."""
        rng, m = self.rng, self.model
        listed = {id(b) for b in m.buckets}
        spare = [b for b in m.keep if id(b) in m.fields and id(b) not in listed]
        chosen = rng.sample(spare, min(len(spare), rng.randint(0, 2)))
        chosen += [m.copy(rng.choice(self.originals)) for _ in range(rng.randint(0, 2))]
        rng.shuffle(chosen)
        return chosen

    def reloadable(self):
        m = self.model
        tops = [m.paths[id(m.top[id(b)])] for b in m.buckets]
        return bool(m.buckets) and len(set(tops)) == len(tops) and all(
            m.paths[id(j)] in SCENE_PATHS for b in m.buckets for j in joints_of(m.top[id(b)]))

    def kinds(self):
        kinds = ["set", "add", "erase", "update", "load"]
        if self.model.buckets:
            kinds += ["remove", "_clear", "clear"]
        if self.reloadable():
            kinds.append("reload")
        return kinds

    def prepare(self, kind, data=None):
        """The call of a change `kind`, and what it then does to the model's list."""
        m, rng, buffer = self.model, self.rng, self.buffer
        if kind in ("set", "add"):
            data = self.fresh() if data is None else data
            if kind == "set":
                return (lambda: buffer.set(data)), lambda: setattr(m, "buckets", list(data))
            return (lambda: buffer.add(data)), lambda: m.buckets.extend(data)
        if kind == "remove":
            # A listed bucket, an equal copy of one (which the plug-in then drops), or one
            # taken out before, which none equals: ValueError.
            listed = {id(b) for b in m.buckets}
            spare = [b for b in m.keep if id(b) in m.fields and id(b) not in listed]
            roll = rng.random()
            item = rng.choice(m.buckets)
            if roll < 0.3:
                item = buffer.decode(buffer.encode([item]))[0]
            elif roll < 0.45 and spare:
                item = rng.choice(spare)
            absent = not any(b == item for b in m.buckets)

            def remove():
                try:
                    buffer.remove(item)
                except ValueError:
                    if not absent:
                        raise
                    self.note("none equal")
                else:
                    if absent:
                        raise Mismatch("remove() of a bucket that none equals answered done")
            return remove, lambda: m.take_out(item)
        if kind == "_clear":
            items = rng.sample(m.buckets, rng.randint(1, min(2, len(m.buckets))))
            return (lambda: buffer._clear(items)), lambda: [m.take_out(b) for b in items]
        if kind == "clear":
            taken = [b for b in m.buckets if m.fields[id(b)]["checked"]]
            return (lambda: buffer.clear(True)), lambda: [m.take_out(b) for b in taken]
        if kind == "erase":
            return buffer.erase, lambda: setattr(m, "buckets", [])
        return {"update": buffer.update, "load": buffer.load,
                "reload": self.scanner.reload_buffer}[kind], lambda: None

    def run_change(self, kind, call, apply, before):
        """Runs `call`, the change `kind` prepared when the list was `before`, and holds what it
        did against the model."""
        m = self.model
        was_stored = m.stored
        self.marks = [m.snapshot()]
        self.inside_reload = kind == "reload"
        try:
            answer = call()
        finally:
            self.inside_reload = False
        marks, self.marks = self.marks, None
        if kind == "reload":
            if answer is not None:           # None when it ran, False when refused
                raise Mismatch("the reload answered %r" % (answer,))
            got = self.buffer.get()
            if [id(b) for b in got] != [id(b) for b in before]:
                raise Mismatch("the reload did not keep the very buckets")
            for bucket in got:
                if bucket.joint is m.top[id(bucket)]:
                    raise Mismatch("the reload kept %s's old joint" % bucket.name)
                m.learn_joint(bucket)
            m.buckets = list(got)
            m.stored = self.candidates(marks, m.buckets)
        elif kind == "load":
            got = self.buffer.get()
            for bucket in got:
                if id(bucket) in m.fields:
                    raise Mismatch("a load gave a bucket the plug-in held")
                m.learn(bucket)
            records = [m.record(b) for b in got]
            if records not in was_stored:
                raise Mismatch("a load gave %s; the stored copy was one of %s" % (
                    records, was_stored))
            m.buckets = list(got)
            m.stored = [records]
        else:
            apply()
            if kind == "erase":
                m.stored = [[]]
            elif kind == "update":
                m.stored = self.candidates(marks, before)
            elif kind == "clear":
                m.stored = self.candidates(marks, m.buckets)
        m.check("after %s" % kind)

    def candidates(self, marks, buckets):
        """The records of `buckets` at each point a change passed: what it may have stored."""
        return [[mark[id(b)] for b in buckets] for mark in marks + [self.model.snapshot()]]

    def own_change(self, kind=None, data=None):
        """A change on this thread, whose hooks take steps of their own now and then."""
        kind = kind or self.rng.choice(self.kinds())
        budget = [self.rng.randint(0, 3)]

        def hook(*args):
            if budget[0] and self.rng.random() < 0.5:
                budget[0] -= 1
                self.hook_steps()
        rig.HOOKS.clear()
        for site in SITES:
            rig.HOOKS[site] = hook
        before = list(self.model.buckets)
        call, apply = self.prepare(kind, data)
        self.note("change", kind)
        try:
            self.run_change(kind, call, apply, before)
        finally:
            rig.HOOKS.clear()

    def held_change(self):
        """A change on a worker that stops at its first host call, while this thread writes
        fields, reads the list as last put in place, and has a change of its own refused."""
        # Only changes that call the host stop there.
        kinds = [k for k in self.kinds() if k not in ("add", "remove")]
        if not self.model.buckets:
            kinds.remove("set")
        kind = self.rng.choice(kinds)
        before = list(self.model.buckets)
        call, apply = self.prepare(kind)
        held, release = threading.Event(), threading.Event()
        worker_thread = []

        def hold(*args):
            if threading.current_thread() is worker_thread[0] and not held.is_set():
                held.set()
                if not release.wait(WAIT):
                    raise RuntimeError("never released")
        rig.HOOKS.clear()
        for site in SITES:
            rig.HOOKS[site] = hold
        failure = []

        def work():
            try:
                self.run_change(kind, call, apply, before)
            except BaseException:  # noqa: BLE001 - the driver reports it
                failure.append(traceback.format_exc())
            finally:
                held.set()
        self.note("held change", kind)
        self.marks = None
        worker = threading.Thread(target=work, daemon=True)
        worker_thread.append(worker)
        worker.start()
        try:
            if held.wait(WAIT) and worker.is_alive() and not failure:
                self.meanwhile(before)
        finally:
            release.set()
            worker.join(WAIT)
            rig.HOOKS.clear()
        if worker.is_alive():
            raise Mismatch("the worker's %s never ended" % kind)
        if failure:
            raise Mismatch("the worker's %s: %s" % (kind, failure[0]))

    def meanwhile(self, before):
        for _ in range(self.rng.randint(1, 4)):
            what = self.rng.choice(("write", "write", "read", "refused"))
            if what == "write":
                self.field_step()
            elif what == "read":
                got = self.buffer.get()
                if not same_objects(got, before):
                    raise Mismatch("another thread read %s, not the list as last put in place"
                                   % [b.name for b in got])
                self.note("read")
            else:
                try:
                    self.buffer.rename("grp_", "G_")
                except RuntimeError as error:
                    if "Already Running" not in str(error):
                        raise
                    self.note("refused")
                else:
                    raise Mismatch("a rename during another thread's change was not refused")

    def step(self):
        roll = self.rng.random()
        if not self.reloadable() and self.rng.random() < 0.15:
            # A copy of each scanned bucket, so that reloads come now and then.
            self.own_change("set", [self.model.copy(b) for b in self.originals])
        elif roll < 0.25:
            self.field_step()
        elif roll < 0.4:
            self.object_step(list(self.model.buckets))
        elif roll < 0.75:
            self.own_change()
        else:
            self.held_change()
        self.model.check("after step %d" % len(self.history))


def play(seed, steps=60):
    """Plays the history of `seed`; prints {"ok", "why", "tally", "history"} as JSON."""
    world = World(seed)
    report = {"ok": True, "why": None}
    try:
        for _ in range(steps):
            world.step()
    except Exception:  # noqa: BLE001 - the report shows it
        report.update(ok=False, why=traceback.format_exc())
    report.update(tally=world.tally, history=world.history[-40:])
    print(json.dumps(report))
