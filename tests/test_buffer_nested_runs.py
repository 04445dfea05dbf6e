"""What a scan, a reload or a validation of the buffer gives, and when, with runs and changes
nested in their host calls: a scan's sort of the buckets that were in the buffer before it waits
for the scan to be in place, a validation checks every group against the snapshot it loaded for
them (and which calls of its own buffer make it load again), and a read from inside a change sees
the change so far.

Each case runs in a fresh interpreter with a time-out (support/thread_rig.py: four groups
"grp_0".."grp_3" of three meshes, scanned; the calls that make a validation load again, over a
scene of three characters); it prints what it found as JSON.
"""
import json

import pytest

from support.subproc import run_python
from test_buffer_owns_its_objects import child

NEW_GROUP = r"""
scene = host.scene
scene.add("grp_4")
for name in ("mesh_41", "mesh_40"):
    scene.add(name, "mesh", "|grp_4")


def order(bucket):
    return [joint.name for joint in bucket.joint.children]


first = buffer.get()[0]
first.joint.children.reverse()          # the plug-in's own order of the old bucket
buffer.update()
host.select("|grp_4")
"""


# -- a scan's sort of the old buckets ---------------------------------------------------------------

@pytest.mark.parametrize("fails", [False, True])
def test_an_append_scan_sorts_the_old_buckets_only_once_it_is_in_place(fails):
    found = child(NEW_GROUP + f"""
stored = host.stored()
seen = []


def embed(*args):
    if not seen:                        # the scan's own hook, while it stores
        seen.append(order(first))
        if {fails!r}:
            raise RuntimeError("the host failed")


rig.HOOKS["embed"] = embed
try:
    answer = api.scene.scanner.upload_buffer(True)
except RuntimeError as error:
    answer = str(error)
rig.HOOKS.clear()
report(answer=answer, seen=seen, order=order(first), names=names(),
       stored=host.stored() == stored, kept=host.stored() == [b.data for b in buffer.get()])
""")
    reversed_, sorted_ = ["mesh_02", "mesh_01", "mesh_00"], ["mesh_00", "mesh_01", "mesh_02"]
    assert found["seen"] == [reversed_]
    if fails:
        # Nothing of the scan stays: the old bucket keeps its order, in the stored copy too.
        assert found == {"answer": "the host failed", "seen": [reversed_], "order": reversed_,
                         "names": ["grp_0", "grp_1", "grp_2", "grp_3"], "stored": True,
                         "kept": True}
    else:
        assert found["answer"] is True and found["order"] == sorted_ and found["kept"]
        assert found["names"] == ["grp_0", "grp_1", "grp_2", "grp_3", "grp_4"]


def test_an_old_bucket_waits_for_its_order_when_code_empties_the_buffers_list_during_the_scan():
    # A plug-in's buffer class empties the buffer's own list in place once the scan has added
    # its buckets: the scan still knows the first bucket from before it, and orders its children
    # only once it is in place.
    found = child(NEW_GROUP + r"""
class Emptying(type(buffer)):
    def add(self, data):
        super().add(data)
        self._data.clear()


seen = []
rig.HOOKS["embed"] = lambda *args: seen.append(order(first))
buffer.__class__ = Emptying
answer = api.scene.scanner.upload_buffer(True)
buffer.__class__ = Emptying.__bases__[0]
rig.HOOKS.clear()
report(answer=answer, seen=seen, order=order(first), names=names())
""")
    assert found == {"answer": True, "seen": [["mesh_02", "mesh_01", "mesh_00"]],
                     "order": ["mesh_00", "mesh_01", "mesh_02"],
                     "names": ["grp_0", "grp_1", "grp_2", "grp_3", "grp_4"]}


def test_another_thread_sees_the_old_order_until_a_workers_append_scan_is_in_place():
    found = child(NEW_GROUP + r"""
entered, leave = threading.Event(), threading.Event()


def embed(*args):
    entered.set()
    leave.wait(30)


rig.HOOKS["embed"] = embed
worker = threading.Thread(target=api.scene.scanner.upload_buffer, args=(True,))
worker.start()
entered.wait(30)
during = order(first), len(buffer.get())
leave.set()
worker.join(30)
report(during=during, after=order(first), stored=host.stored() == [b.data for b in buffer.get()])
""")
    assert found == {"during": [["mesh_02", "mesh_01", "mesh_00"], 4],
                     "after": ["mesh_00", "mesh_01", "mesh_02"], "stored": True}


def test_a_plug_in_bucket_whose_data_makes_the_record_gets_its_order_back_when_the_scan_fails():
    found = child(NEW_GROUP + r"""
records = []


class Mine(Bucket):
    @property
    def data(self):
        record = Bucket.data.fget(self)
        record["order"] = order(self)
        records.append(record["order"])
        return record


mine = Mine(first.joint, first.name, first.checked, first.opened)
buffer._data[0] = mine
buffer.update()
del records[:]


def embed(*args):
    if len(records) == 1:
        raise RuntimeError("the host failed")


rig.HOOKS["embed"] = embed
try:
    api.scene.scanner.upload_buffer(True)
except RuntimeError:
    pass
rig.HOOKS.clear()
report(records=records, order=order(mine), stored=host.stored()[0]["order"])
""")
    # The record made for the scan's store has the new order; the failed scan gives it back.
    assert found == {"records": [["mesh_00", "mesh_01", "mesh_02"], ["mesh_02", "mesh_01",
                                                                         "mesh_00"]],
                     "order": ["mesh_02", "mesh_01", "mesh_00"],
                     "stored": ["mesh_02", "mesh_01", "mesh_00"]}


# -- a run's own new trees are sorted before it stores them -----------------------------------------

@pytest.mark.parametrize("run", ["scan", "append scan", "reload"])
def test_the_trees_a_run_builds_are_sorted_when_it_stores_them(run):
    # The host gives grp_4's children (and, for the reload, grp_0's) in its own order, not by
    # name. What embed_filedata reads of the buffer and of the joints the scan hooks heard is
    # what the records it is handed say, sorted; and a load of those records gives it again.
    found = child(NEW_GROUP + f"""
RUN = {run!r}
buffer.update()
heard, seen = [], []
if RUN == "reload":
    scene.add("mesh_03", "mesh", "|grp_0")       # after mesh_00..02 in the host's order
    scene.add("mesh_0", "mesh", "|grp_0")
original = type(host).postscript_scan_append


def hear(self, joint):
    heard.append(joint)
    return original(self, joint)


type(host).postscript_scan_append = hear


def embed(*args):
    tops = [joint for joint in heard if joint.children]
    seen.append(dict(buffer=[bucket.data for bucket in buffer.get()],
                     heard=[[child.name for child in joint.children] for joint in tops]))


rig.HOOKS["embed"] = embed
if RUN == "scan":
    host.select(*(f"|grp_{{g}}" for g in range(5)))
    answer = api.scene.scanner.upload_buffer()
elif RUN == "append scan":
    answer = api.scene.scanner.upload_buffer(True)
else:
    answer = api.scene.scanner.reload_buffer()
rig.HOOKS.clear()
stored = host.stored()
buffer.load()
report(answer=answer, seen=seen, stored=stored, loaded=[bucket.data for bucket in buffer.get()],
       order=order(buffer.get()[-1]) if RUN != "reload" else order(buffer.get()[0]))
""")
    assert len(found["seen"]) == 1
    seen = found["seen"][0]
    for names in seen["heard"]:
        assert names == sorted(names)
    assert found["loaded"] == found["stored"]
    if run == "reload":
        # Until the reload is in place its buckets keep their old joints; the new ones it
        # heard of are sorted, and so is what it gives.
        assert seen["heard"][0] == ["mesh_0", "mesh_00", "mesh_01", "mesh_02", "mesh_03"]
        assert found["order"] == seen["heard"][0]
    else:
        assert seen["heard"][-1] == ["mesh_40", "mesh_41"]
        assert found["order"] == ["mesh_40", "mesh_41"]
        # The buffer the hook reads is what the records say, but for the old bucket that an
        # append scan sorts only once it is in place.
        new = 0 if run == "scan" else 1
        assert seen["buffer"][new:] == found["stored"][new:]


# -- reads from inside a change ---------------------------------------------------------------------

def test_is_valid_from_inside_a_change_sees_the_incompatibles_it_found_so_far():
    found = child(r"""
host.scene.set_type("|grp_2", "locator")    # grp_2 no longer fits the pattern
seen = []


def action():
    buffer.validate()
    seen.append((buffer.incompatibles, buffer.is_valid()))


once("remove", action)
buffer._clear(buffer.get()[:1])
report(seen=seen, after=(buffer.incompatibles, buffer.is_valid()))
""")
    assert found == {"seen": [[["|grp_2"], False]], "after": [["|grp_2"], False]}


# -- a validation with runs nested in its host calls ------------------------------------------------

NESTED = r"""
host.scene.add("grp_4")
host.scene.add("mesh_40", "mesh", "|grp_4")


def scan():
    host.select("|grp_4")
    assert api.scene.scanner.upload_buffer(True) is True


def reload():
    api.scene.scanner.reload_buffer()


def load():
    buffer._virtual.upload(["|grp_1"])


def validated():
    # What validate() raises, or None.
    try:
        buffer.validate()
    except RuntimeError as error:
        return str(error)
    return None


def nested(action, times, skip=0):
    # Runs `action` from the `times` host calls after the first `skip` that are not inside it.
    count, inside = [-skip], []

    def run(*args):
        if inside:
            return
        count[0] += 1
        if 0 < count[0] <= times:
            inside.append(True)
            try:
                action()
            finally:
                inside.pop()
    return run


"""


@pytest.mark.parametrize("action", ["scan", "reload", "load"])
@pytest.mark.parametrize("unfit", [[], ["|grp_2"]])
@pytest.mark.parametrize("skip", [0, 5])
def test_a_validation_checks_every_group_against_what_it_loaded(action, unfit, skip):
    # An append scan, a reload or a load of the snapshot, from a host query inside the
    # validation's load: its first, or its sixth.
    found = child(NESTED + f"""
for path in {unfit!r}:
    host.scene.set_type(path, "locator")
rig.HOOKS["exists"] = nested({action}, 1, {skip})
buffer.validate()
rig.HOOKS.clear()
report(incompatibles=buffer.incompatibles, valid=buffer.is_valid(), names=names())
""")
    names = ["grp_0", "grp_1", "grp_2", "grp_3"]
    if action == "scan":
        names.append("grp_4")
    if action == "reload" and unfit:
        names.remove("grp_2")  # the reload drops the group that no longer fits
        unfit = []
    assert found == {"incompatibles": unfit, "valid": not unfit, "names": names}


def test_a_validation_whose_every_load_loads_the_snapshot_again_is_refused_and_changes_nothing():
    found = child(NESTED + r"""
host.scene.set_type("|grp_2", "locator")
buffer.validate()
rig.HOOKS["exists"] = nested(load, 1000)
answer = validated()
rig.HOOKS.clear()
report(answer=answer, incompatibles=buffer.incompatibles)
""")
    assert found == {"answer": "Scan Already Running", "incompatibles": ["|grp_2"]}


def test_another_apis_runs_and_loads_inside_a_validation_neither_repeat_nor_refuse_it():
    # Every host query of the validation's load reloads, scans or loads the snapshot of a second
    # `Api`: each has its own buffer and snapshot, so the validation loads once and answers.
    found = child(NESTED + r"""
other = rig.make_api(tempfile.mkdtemp())
host.scene.set_type("|grp_2", "locator")
queries = [0]


def counted(action):
    def run(*args):
        queries[0] += 1
        action(*args)
    return run


def others():
    other.scene.scanner.reload_buffer()
    assert other.scene.scanner.upload_buffer() is True
    other.scene.buffer._virtual.upload(["|grp_1"])
    other.scene.buffer.validate()


rig.HOOKS[("exists", api)] = counted(lambda *args: None)
buffer.validate()
alone = queries[0]
queries[0] = 0
rig.HOOKS[("exists", api)] = counted(nested(others, 1000))
answer = validated()
rig.HOOKS.clear()
report(answer=answer, incompatibles=buffer.incompatibles, same=queries[0] == alone,
       alone=alone > 0)
""")
    assert found == {"answer": None, "incompatibles": ["|grp_2"], "same": True, "alone": True}


@pytest.mark.parametrize("at", ["first", "last"])
def test_a_load_of_its_snapshot_on_another_thread_makes_a_validation_load_again(at):
    # The validation's first or last host query has another thread load its snapshot with one
    # group, and waits for it: the validation loads again, and checks every group.
    found = child(NESTED + f"AT = {at!r}\n" + r"""
host.scene.set_type("|grp_2", "locator")
loaded = threading.Event()
queries = [0]


def count(*args):
    queries[0] += 1


rig.HOOKS["exists"] = count
buffer.validate()


def elsewhere():
    worker = threading.Thread(target=lambda: (load(), loaded.set()))
    worker.start()
    worker.join(30)


rig.HOOKS["exists"] = nested(elsewhere, 1, 0 if AT == "first" else queries[0] - 1)
buffer.validate()
rig.HOOKS.clear()
report(loaded=loaded.is_set(), incompatibles=buffer.incompatibles,
       snapshot=sorted(path for path in buffer._virtual._exists if path.count("|") == 1))
""")
    assert found == {"loaded": True, "incompatibles": ["|grp_2"],
                     "snapshot": ["|grp_0", "|grp_1", "|grp_2", "|grp_3"]}


# -- which calls of its own buffer make a validation load again ---------------------------------

CALLED_INSIDE = r"""
import json, os, signal, threading
import core
from support.fake_operator import FakeOperator, scene_from_text
from support.patterns import ghost_rule, record, rule

TYPE = core.Constants.Scene.Type
GHOST, VIA = %(ghost)r, %(via)r
state = dict(action=None, inside=False, outer=0, planted=False, armed=False)


def run_action():
    # Runs the case's call once, outside the count of the validation's own queries.
    action, state["action"] = state["action"], None
    if action is None:
        return
    state["inside"] = True
    try:
        if VIA == "another thread":
            worker = threading.Thread(target=action)
            worker.start()
            worker.join(30)
        else:
            action()
    finally:
        state["inside"] = False


class Answer:
    # An answer of object_exists that the snapshot keeps until its next load drops it.
    def __bool__(self):
        return True

    def __del__(self):
        if state["armed"]:
            state["armed"] = False
            run_action()


class Host(FakeOperator):
    def object_exists(self, path):
        found = super().object_exists(path)
        if state["inside"]:
            return found
        state["outer"] += 1
        if VIA == "finalizer" and state["planted"] and found:
            state["planted"] = False
            return Answer()
        if state["outer"] == 1 and state["action"] and VIA != "finalizer":
            if VIA == "signal":
                os.kill(os.getpid(), signal.SIGUSR1)
            else:
                run_action()
        return found


signal.signal(signal.SIGUSR1, lambda *args: run_action())
SCENE = "charA\n  body : mesh\ncharB\n  body : mesh\ncharC\n  body : mesh\n"
op = Host(scene_from_text(SCENE), ["|charA", "|charB"], log=False)
virtual = core.Scene._Virtual(op)
hierarchy = core._Hierarchy(virtual, [])
buffer = core.Scene._Buffer(op, virtual, hierarchy)
scanner = core.Scene._Scanner("api", op, virtual, hierarchy, buffer, core._CallBacks())
char = (rule("char", "char[A-Z]$", [TYPE.Transform]), [rule("body", "body", [TYPE.Mesh])])
hierarchy.pattern.set(record((ghost_rule(), [char]) if GHOST else char))


def scan(*selection, append=False):
    op.selection = list(selection)
    return scanner.upload_buffer(append)


CALLS = {
    "scan": lambda: scan("|charA", "|charB"),
    "append scan": lambda: scan("|charC", append=True),
    "reload": lambda: scanner.reload_buffer(),
    "validate": lambda: buffer.validate(),
    "is_valid": lambda: buffer.is_valid(),
    "ghosts_match": lambda: buffer.ghosts_match(),
    "ghost_match": lambda: buffer.ghost_match(buffer.get()[0]),
    "scan of nothing selected": scan,
    "append scan of a top object held": lambda: scan("|charA", append=True),
    "is_match": lambda: buffer.is_match(),
    "load": lambda: buffer.load(),
    "update": lambda: buffer.update(),
}


def validated():
    # The validation's queries, and what it raised.
    state["outer"] = 0
    try:
        buffer.validate()
    except RuntimeError as error:
        return state["outer"], str(error)
    return state["outer"], None


found = {}
for name, call in CALLS.items():
    assert scan("|charA", "|charB") is True and len(buffer.get()) == 2
    assert all(bucket.joint.is_ghost() == GHOST for bucket in buffer.get())
    alone, _ = validated()
    answers = []

    def action(call=call):
        try:
            answers.append(repr(call()))
        except RuntimeError as error:
            answers.append(str(error))
    state["action"] = action
    if VIA == "finalizer":
        state["planted"] = True
        validated()                         # the snapshot keeps an Answer from here on
        state["armed"] = True               # the next load drops it, and calls
    queries, raised = validated()
    found[name] = dict(answer=answers, raised=raised, queries=queries, alone=alone)
print(json.dumps(found))
"""

LOAD_AGAIN = ["scan", "append scan", "reload", "validate"]
GHOST_CHECKS = ["is_valid", "ghosts_match", "ghost_match"]


@pytest.mark.parametrize("via", ["query", "signal", "finalizer", "another thread"])
@pytest.mark.parametrize("ghost", [False, True], ids=["plain", "ghost"])
def test_the_calls_of_its_own_buffer_that_make_a_validation_load_again(via, ghost):
    # Each call runs once inside a validation: from its first host query, a signal handler that
    # query raised, or the finalizer of a host answer that its load drops; or on another thread
    # that the query waits for. On its thread, a scan or reload of the buffer, a validate(), and
    # with a ghost bucket its ghost checks load the snapshot: the validation then loads again
    # (more queries than alone). On another thread each of those is refused, and nothing loads
    # again.
    found = json.loads(run_python(CALLED_INSIDE % dict(ghost=ghost, via=via)).stdout)
    loads = LOAD_AGAIN + (GHOST_CHECKS if ghost else [])
    for name, case in found.items():
        assert case["raised"] is None and len(case["answer"]) == 1, (name, case)
        if via == "another thread":
            refused = name != "is_match"  # a read, which runs
            assert case["queries"] == case["alone"], (name, case)
            assert (case["answer"][0] in ("False", "Scan Already Running")) == refused, (name, case)
        else:
            loaded_again = case["queries"] > case["alone"]
            assert loaded_again if name in loads else case["queries"] == case["alone"], (name, case)
