"""What a scan, a reload or a validation of the buffer gives, and when, with runs and changes
nested in their host calls: a scan's sort of the buckets that were in the buffer before it waits
for the scan to be in place, a validation checks every group against the snapshot it loaded for
them, and a read from inside a change sees the change so far.

Each case runs in a fresh interpreter with a time-out (support/thread_rig.py: four groups
"grp_0".."grp_3" of three meshes, scanned); it prints what it found as JSON.
"""
import pytest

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
try:
    buffer.validate()
    answer = None
except RuntimeError as error:
    answer = str(error)
rig.HOOKS.clear()
report(answer=answer, incompatibles=buffer.incompatibles)
""")
    assert found == {"answer": "Scan Already Running", "incompatibles": ["|grp_2"]}
