"""The buffer owns its buckets and joints: a change works on them, never on copies written back
at its end, so what the plug-in and the host hold is the buffer's before, during and after a
change, a field someone else set meanwhile stays, and code that runs in the middle of a change
(a hook, a gc callback, a finalizer, a signal handler, a plug-in object's `__eq__` or `__hash__`)
crashes nothing whatever it calls or changes.

Each case runs in a fresh interpreter with a time-out (support/thread_rig.py: four groups
"grp_0".."grp_3" of three meshes, scanned); it prints what it found as JSON. Seeded random
histories of field writes, renames, repaths, sorts and changes, also from hooks and from another
thread, are held against a model of the buckets (support/buffer_objects_model.py).
"""
import json

import pytest

from support.subproc import run_python

PRELUDE = r"""
import gc, json, signal, sys, tempfile, threading
import core
from support import thread_rig as rig

api = rig.make_api(tempfile.mkdtemp())
buffer, host = api.scene.buffer, api.scene.scanner._op
Bucket, Joint = core.Scene._Buffer.DataBucket, core.Scene._Buffer.DataJoint


def once(site, action):
    # Runs `action` at the first call of the host method or hook `site`, then nothing.
    done = []

    def run(*args):
        if not done:
            done.append(True)
            action()
    rig.HOOKS[site] = run


def names():
    return [bucket.name for bucket in buffer.get()]


def report(**found):
    print(json.dumps(found))
"""


def child(code, timeout=120):
    out = run_python(PRELUDE + code, timeout=timeout)
    return json.loads(out.stdout.strip().splitlines()[-1])


# -- crashes ---------------------------------------------------------------------------------------

def test_a_gc_callback_that_renames_while_a_change_renames_and_repaths_crashes_nothing():
    # A bucket of 600 joints; a hook of set() renames and then repaths it, and the collector (which
    # runs at nearly every allocation) has a callback that renames the other buckets back and
    # forth meanwhile.
    found = child(r"""
big = Bucket(Joint("s", "big", "|big", "group", [Joint("m", f"m{i}", f"|big|m{i}", "mesh")
                                                  for i in range(600)]))
buffer.add([big])
renames = [0]


def callback(phase, info):
    if phase == "start" and renames[0] < 200:
        renames[0] += 1
        buffer.rename(*(("grp_", "grq_") if renames[0] % 2 else ("grq_", "grp_")))


def action():
    buffer.rename("big", "huge")
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    buffer.repath("|big", "|huge")


once("remove", action)
buffer.set(buffer.get())
gc.callbacks.remove(callback)
report(names=[name.replace("grq_", "grp_") for name in names()], huge=big.name,
       paths={j.path for j in big.get_joints()} == {"|huge"} | {f"|huge|m{i}" for i in range(600)},
       renames=renames[0] > 0)
""")
    assert found == {"names": ["grp_0", "grp_1", "grp_2", "grp_3", "huge"], "paths": True,
                     "huge": "huge", "renames": True}


HOSTILE_KEY = r"""
class Key:
    # A key of a bucket's own dictionary, put there before its fields: its hash is a field name's,
    # so every look-up of that field in the dictionary asks its `==`, which calls `action`.
    def __init__(self, field, action, times=50):
        self.field, self.action, self.times = field, action, times

    def __hash__(self):
        return hash(self.field)

    def __eq__(self, other):
        if self.times > 0:
            self.times -= 1
            self.action()
        return False


def hostile(bucket, field, action, times=50):
    # A copy of `bucket` with such a key, which calls back from the copy's first use on.
    key, made = Key(field, action, 0), Bucket.__new__(Bucket)
    made.__dict__[key] = 1
    Bucket.__init__(made, bucket.joint, bucket.name, bucket.checked, bucket.opened)
    key.times = times
    return made
"""


@pytest.mark.parametrize("field", ["_name", "joint", "checked", "opened"])
@pytest.mark.parametrize("action", [
    "buffer.get()", "buffer.rename('grp', 'grp')",
    "buffer.get() and buffer.remove(buffer.get()[-1])",
    "buffer._data.clear()", "first.__dict__.pop('opened', None)"])
def test_a_colliding_key_in_a_buckets_dictionary_that_calls_back_crashes_nothing(field, action):
    # The key's `==` runs at every look-up of the field in that bucket's dictionary, in the middle
    # of a change of the buffer and while it is put in place: once or several times a look-up,
    # as the dictionary's probes for the field's hash, which the hash seed sets, pass the key's
    # slot again before they reach the field's. The actions hold whatever their count.
    found = child(HOSTILE_KEY + f"""
first = hostile(buffer.get()[0], {field!r}, lambda: {action})
buffer._data[0] = first
outcomes = []
for call in (lambda: buffer.set(buffer.get()), lambda: buffer.rename("grp_", "group_"),
             lambda: buffer.repath("|grp_2", "|grp_9"), lambda: buffer.sort(),
             lambda: buffer._clear(buffer.get()[:1]), lambda: api.scene.scanner.reload_buffer(),
             lambda: buffer.update(), lambda: buffer.load(), lambda: buffer.get_checked(),
             lambda: buffer.set(buffer.get() + [first])):
    try:
        call()
        outcomes.append("done")
    except (ValueError, KeyError, AttributeError, TypeError, RuntimeError) as error:
        outcomes.append(type(error).__name__)
report(outcomes=outcomes, count=len(buffer.get()))
""")
    assert "done" in found["outcomes"], found


def test_a_clear_whose_compared_bucket_empties_the_list_crashes_nothing():
    found = child(r"""
class Emptying(Bucket):
    def __eq__(self, other):
        buffer._data.clear()
        return True

    __hash__ = Bucket.__hash__


odd = Emptying(Joint("s", "odd", "|odd", "group"))
buffer._data.insert(0, odd)
target = buffer.get()[2]
try:
    buffer._clear([target])
    answer = None
except ValueError as error:
    answer = str(error)
report(answer=answer, names=names())
""")
    # The bucket found equal left with the list its `==` emptied: none is left to take out.
    assert found == {"answer": "list.remove(x): x not in list", "names": []}


def test_a_plain_rename_whose_field_look_up_empties_the_list_renames_what_it_began_with():
    found = child(HOSTILE_KEY + r"""
buffer._data[0] = hostile(buffer.get()[0], "_name", lambda: buffer._data.clear())
held = buffer.get()
buffer.rename("grp_", "group_")
report(renamed=[bucket.name for bucket in held], names=names())
""")
    assert found == {"renamed": ["group_0", "group_1", "group_2", "group_3"], "names": []}


def test_a_plain_rename_where_the_collector_runs_at_every_allocation_is_one_step():
    # A plug-in bucket's `joint`, read by a repath while the collector is paused, lowers the
    # threshold to 1 and renames the plain buckets. Finalizers in a stream of garbage rename the
    # last bucket, each freeing the name the one before set. The rename is one step: no finalizer
    # sees it half made, and no name a finalizer freed is read after.
    found = child(r"""
plain = list(buffer.get())
for bucket in plain:
    bucket.name = "".join(list(bucket.name))  # names held by the buckets alone
seen, count = [], [0]


class Trash:
    def __init__(self):
        self.me = self

    def __del__(self):
        count[0] += 1
        if count[0] < 400:
            seen.append([bucket.name[:3] for bucket in plain[:3]])
            plain[-1].name = "grp_3" + "x" * (count[0] % 3)
            Trash()


class Sly(Bucket):
    armed = True

    @property
    def joint(self):
        if Sly.armed:
            Sly.armed = False
            buffer._data = plain
            Trash()
            gc.set_threshold(1)
            buffer.rename("grp_", "grq_")
        return self.__dict__["_j"]

    @joint.setter
    def joint(self, value):
        self.__dict__["_j"] = value


buffer._data = plain + [Sly(Joint("s", "sly", "|sly", "group"), "sly")]
buffer.repath("|sly", "|slz")
gc.set_threshold(700)
report(half=[s for s in seen if len(set(s)) > 1], ran=count[0] > 0,
       names=[name[:4] for name in names()])
""")
    assert found == {"half": [], "ran": True, "names": ["grq_"] * 4}


def test_a_field_deleted_while_a_change_is_put_in_place_crashes_nothing():
    # Inside _clear() of grp_3, a hook renames grp_0 and gives the bucket it then gets a new value
    # of `opened`. Any look-up of `opened` in grp_0's dictionary after that deletes the field from
    # that bucket, once.
    found = child(HOSTILE_KEY + r"""
armed, got, busy = [], [], []


def delete():
    if armed and got and not busy:
        busy.append(True)
        got[0].__dict__.pop("opened", None)
        busy.clear()


buffer._data[0] = first = hostile(buffer.get()[0], "opened", delete, times=1000)


def action():
    buffer.rename("grp_0", "grp_a")
    got.append(next(b for b in buffer.get() if b.name == "grp_a"))
    got[0].opened = [1, 2]
    armed.append(True)


once("remove", action)
buffer._clear(buffer.get()[3:])
armed.clear()
report(same=got[0] is first, name=first.name, names=names())
""")
    assert found == {"same": True, "name": "grp_a", "names": ["grp_a", "grp_1", "grp_2"]}


# -- fields set meanwhile stay ----------------------------------------------------------------------

def test_fields_set_on_the_main_thread_during_a_workers_reload_stay():
    # The worker's reload waits in its second bucket's first query: the first bucket has its
    # new joint made by then.
    found = child(r"""
entered, leave, queries = threading.Event(), threading.Event(), [0]


def wait(*args):
    queries[0] += 1
    if queries[0] == 5:
        entered.set()
        leave.wait(30)


rig.HOOKS["query"] = wait
first = buffer.get()[0]
worker = threading.Thread(target=api.scene.scanner.reload_buffer)
worker.start()
assert entered.wait(30)
first.checked, first.opened, first.name = False, False, "renamed"
old_joint = first.joint
leave.set()
worker.join(30)
report(fields=[first.checked, first.opened, first.name], same=buffer.get()[0] is first,
       new_joint=first.joint is not old_joint)
""")
    assert found == {"fields": [False, False, "renamed"], "same": True, "new_joint": True}


def test_a_hook_that_renames_the_buffer_and_then_unticks_a_bucket_keeps_both():
    # The hook of set() runs while grp_0 goes: the rename is of grp_1 to grp_3.
    found = child(r"""
second = buffer.get()[1]


def action():
    buffer.rename("grp_", "g_")
    second.checked = False


once("remove", action)
buffer.set(buffer.get())
report(names=names(), checked=[bucket.checked for bucket in buffer.get()],
       same=buffer.get()[1] is second)
""")
    assert found == {"names": ["grp_0", "g_1", "g_2", "g_3"],
                     "checked": [True, False, True, True], "same": True}


# -- the plug-in holds the buffer's objects --------------------------------------------------------

def test_what_a_hook_gets_inside_a_change_is_the_buffers_own_bucket():
    # The hook of set() runs while grp_0 goes: it sees grp_1 to grp_3, renamed.
    found = child(r"""
before = buffer.get()
got = []
once("remove", lambda: (buffer.rename("grp_", "g_"), got.extend(buffer.get())))
buffer.set(buffer.get())
got[0].checked = False                        # after the change
report(same=[a is b for a, b in zip(got, before[1:])], names=[b.name for b in got],
       checked=[b.checked for b in buffer.get()])
""")
    assert found == {"same": [True] * 3, "names": ["g_1", "g_2", "g_3"],
                     "checked": [True, False, True, True]}


def test_a_repath_from_a_hook_changes_the_joints_the_host_was_given():
    found = child(r"""
given = []
host.postscript_scan_append = lambda joint: given.append(joint)
assert api.scene.scanner.upload_buffer() is True
once("remove", lambda: buffer.repath("|grp_1", "|moved_1"))
buffer.set(buffer.get())
paths = sorted(j.path for j in given if j.path.startswith(("|moved_1", "|grp_1")))
mine = {id(j) for b in buffer.get() for j in b.get_joints()}
report(paths=paths, same=all(id(j) in mine for j in given))
""")
    assert found == {"paths": ["|moved_1", "|moved_1|mesh_10", "|moved_1|mesh_11",
                               "|moved_1|mesh_12"], "same": True}


@pytest.mark.parametrize("second", ["repath", "sort"])
def test_a_rename_then_a_repath_or_a_sort_of_one_bucket_inside_a_change_both_hold(second):
    # The hook of set() runs while grp_0 goes, and changes grp_1.
    found = child(f"""
second = buffer.get()[1]
children = second.joint.children
children.reverse()                             # out of order, for the sort
SECOND = {second!r}


def action():
    buffer.rename("grp_1", "grp_b")
    if SECOND == "repath":
        buffer.repath("|grp_1", "|grp_b")
    else:
        buffer.sort()


once("remove", action)
buffer.set(buffer.get())
report(name=second.name, paths=[j.path for j in second.get_joints()],
       order=[j.name for j in second.joint.children], same=second.joint.children is children)
""")
    assert found["name"] == "grp_b" and found["same"]
    if second == "repath":
        assert found["paths"] == ["|grp_b", "|grp_b|mesh_12", "|grp_b|mesh_11", "|grp_b|mesh_10"]
    else:
        assert found["order"] == ["mesh_10", "mesh_11", "mesh_12"]


# -- a reload that fails gives nothing ------------------------------------------------------------

@pytest.mark.parametrize("fails_at, nth", [("embed", 1), ("query", 7)])
def test_a_reload_that_fails_leaves_every_bucket_its_joint_plug_in_classes_included(fails_at, nth):
    # The host fails once: when the reload stores the buffer, or in the second bucket's query.
    found = child(f"""
class Mine(Bucket):
    pass


class Setter(Bucket):
    # a bucket class whose joint is a property of its own
    @property
    def joint(self):
        return self.__dict__["_joint"]

    @joint.setter
    def joint(self, value):
        self.__dict__["_joint"] = value


buffer.set([cls(b.joint, b.name, b.checked, b.opened)
            for cls, b in zip([Mine, Setter, Bucket, Mine], buffer.get())])
buffer.update()
joints = [b.joint for b in buffer.get()]
stored = host.stored()
calls = [0]


def fail(*args):
    calls[0] += 1
    if calls[0] == {nth!r}:
        raise RuntimeError("the host failed")


rig.HOOKS[{fails_at!r}] = fail
try:
    api.scene.scanner.reload_buffer()
    answer = None
except RuntimeError as error:
    answer = str(error)
rig.HOOKS.clear()
report(answer=answer, kept=[b.joint is j for b, j in zip(buffer.get(), joints)],
       stored=host.stored() == stored)
""")
    assert found == {"answer": "the host failed", "kept": [True] * 4, "stored": True}


def test_a_reload_gives_every_bucket_its_new_joint_and_stores_what_a_plug_in_class_makes():
    found = child(r"""
class Mine(Bucket):
    @property
    def data(self):
        record = Bucket.data.fget(self)
        record["mine"] = self.joint.children[0].path
        return record


buffer.set([Mine(b.joint, b.name, b.checked, b.opened) if n % 2 else b
            for n, b in enumerate(buffer.get())])
joints = [b.joint for b in buffer.get()]
api.scene.scanner.reload_buffer()
report(new=[b.joint is not j for b, j in zip(buffer.get(), joints)],
       mine=[r.get("mine") for r in host.stored()],
       stored=host.stored() == [b.data for b in buffer.get()])
""")
    assert found == {"new": [True] * 4, "mine": [None, "|grp_1|mesh_10", None, "|grp_3|mesh_30"],
                     "stored": True}


# -- removals that code inside them changes ------------------------------------------------------

def test_a_remove_whose_comparison_runs_a_handler_that_removes_another_bucket_takes_its_own_out():
    # remove() of an equal copy of grp_1: while grp_1 compares itself with it, a signal handler
    # takes grp_0 out, so grp_1 moves up one place.
    found = child(r"""
raised = []


class Named(Bucket):
    def __eq__(self, other):
        if self.name == "grp_1" and not raised:
            raised.append(True)
            signal.raise_signal(signal.SIGUSR1)
        return isinstance(other, Bucket) and self.name == other.name

    __hash__ = Bucket.__hash__


buffer.set([Named(b.joint, b.name) for b in buffer.get()[:2]])
b0, b1 = buffer.get()
signal.signal(signal.SIGUSR1, lambda *args: buffer.remove(b0))
buffer.remove(Named(b1.joint, "grp_1"))
report(names=names())
""")
    assert found == {"names": []}


@pytest.mark.parametrize("outer, inner, left, incompatibles", [
    ("buffer._clear(pair)", "buffer._clear(pair)", ["grp_2", "grp_3"], ["|grp_2"]),
    ("buffer.erase()", "buffer.set([])", [], []),
    ("buffer.clear(True)", "buffer._clear(pair)", [], ["|grp_2"]),
])
def test_a_change_that_takes_out_what_a_call_inside_it_took_out_passes_over_it(
        outer, inner, left, incompatibles):
    # The first joint the outer call announces as gone runs the inner call, which takes out
    # grp_0 (which the outer call is taking out) and grp_1 (which it is yet to).
    found = child(f"""
pair = buffer.get()[:2]
host.scene.set_type("|grp_2", "locator")
buffer.validate()
removed = []
plain = type(host).postscript_scan_remove


def hooked(joint):
    removed.append(joint.path)
    return plain(host, joint)


host.postscript_scan_remove = hooked
once("remove", lambda: {inner})
try:
    {outer}
    answer = None
except ValueError as error:
    answer = str(error)
report(answer=answer, names=names(), twice=sorted({{p for p in removed if removed.count(p) > 1}}),
       incompatibles=buffer.incompatibles)
""")
    assert found == {"answer": None, "names": left, "twice": [], "incompatibles": incompatibles}


def test_a_buffer_class_whose_list_is_a_property_of_its_own_changes_as_the_buffer_does():
    found = child(r"""
class Mine(core.Scene._Buffer):
    @property
    def _data(self):
        return self.__dict__["items"]

    @_data.setter
    def _data(self, value):
        self.__dict__["items"] = value


mine = Mine(host, core.Scene._Virtual(host), None)
mine.add(buffer.get())
b0, b1, b2, b3 = mine.get()
mine.remove(b0)
mine._clear([b2])
after_clear = [b.name for b in mine.get()]
mine.set([b3, b1])
mine.rename("grp_", "g_")
report(after_clear=after_clear, names=[b.name for b in mine.get()],
       same=mine.get()[0] is b3, own=type(mine.__dict__["items"]).__name__)
""")
    assert found == {"after_clear": ["grp_1", "grp_3"], "names": ["g_3", "g_1"], "same": True,
                     "own": "list"}


# -- seeded random histories against a model of the buckets ----------------------------------------

MODEL_SEEDS = range(24)
MODEL_RUNS = {}


def model_history(seed, steps=120):
    if seed not in MODEL_RUNS:
        out = run_python("from support import buffer_objects_model as bom\n"
                         f"bom.play({seed!r}, steps={steps!r})\n", timeout=240)
        MODEL_RUNS[seed] = json.loads(out.stdout.strip().splitlines()[-1])
    return MODEL_RUNS[seed]


@pytest.mark.parametrize("seed", MODEL_SEEDS)
def test_random_histories_of_field_writes_renames_and_changes_agree_with_the_model(seed):
    # Field writes, renames, repaths and sorts made at the top, from the hooks of a change, and
    # from the main thread while a worker's change stops in the host: after each step the buffer
    # holds the model's very objects, every bucket has the fields the steps gave it in their
    # order, every joint its path and children, and a load gives what was stored.
    report = model_history(seed)
    assert report["ok"], "seed %d: %s\nlast steps: %s" % (seed, report["why"], report["history"])


def test_the_model_histories_reach_every_kind_of_step():
    seen = set()
    for seed in MODEL_SEEDS:
        seen |= set(model_history(seed)["tally"])
    kinds = ["set", "add", "remove", "_clear", "erase", "clear", "update", "load", "reload"]
    wanted = {f"change {k}" for k in kinds}
    wanted |= {f"held change {k}" for k in kinds if k not in ("add", "remove")}
    wanted |= {f"inside: {k}" for k in ("write", "rename", "repath", "sort", "read", "refused",
                                        "refused inside a reload", "none equal")}
    assert wanted <= seen, sorted(wanted - seen)
