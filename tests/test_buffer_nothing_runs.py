"""Where the buffer's code relies on nothing running (a plain rename's writes, a repath's, a
sort's, a change put in place), nothing runs: a signal handler that fires every few
microseconds and calls the buffer from inside its calls crashes nothing and never sees a rename,
a repath or a sort half made. And what a change takes out is what was asked, wherever a plug-in
moved it in the private list meanwhile.

Each case runs in a fresh interpreter with a time-out (support/thread_rig.py: four groups
"grp_0".."grp_3" of three meshes, scanned); it prints what it found as JSON.
"""
import pytest

from test_buffer_owns_its_objects import child

# The main thread makes `steps` calls of one kind; a SIGALRM handler, every 50 microseconds,
# makes one call of the same kind that undoes or redoes its own, and looks at the buffer first:
# every name (path) it sees shares its first part with the others, and every children list it
# sees is in one order or the other.
SIGNALLED = r"""
top = Joint("s", "top", "|top", "group", [Joint("m", f"m{i:02}", f"|top|m{i:02}", "mesh")
                                          for i in range(30)])
buffer.add([Bucket(Joint("s", f"grp_x{i}", f"|grp_x{i}", "group")) for i in range(40)] +
           [Bucket(top)])
half, fired, flip = [], [0], [0]


def firsts():
    return ({b.name[:4] for b in buffer.get() if b.name[:3] == "grp"},
            {j.path.split("|")[1] for j in top.children})


def orders():
    names = [j.name for j in top.children]
    return names in (sorted(names), sorted(names, reverse=True))


calls = {
    "rename": (lambda: buffer.rename(*(("grp_", "grq_") if flip[0] else ("grq_", "grp_"))),
               lambda: (buffer.rename("grp_", "grr_"), buffer.rename("grr_", "grp_"),
                        buffer.rename("grq_", "grp_"))),
    "repath": (lambda: buffer.repath(*(("|top", "|pot") if flip[0] else ("|pot", "|top"))),
               lambda: (buffer.repath("|top", "|tmp"), buffer.repath("|tmp", "|top"),
                        buffer.repath("|pot", "|top"))),
    "sort": (lambda: (top.children.reverse(), buffer.sort()) if flip[0] else buffer.sort(),
             lambda: (top.children.reverse(), buffer.sort())),
}


busy = []


def handler(*args):
    if busy:                            # not inside itself
        return
    busy.append(True)
    fired[0] += 1
    flip[0] ^= 1
    names, paths = firsts()
    if len(names) > 1 or len(paths) > 1 or not orders():
        half.append([sorted(names), sorted(paths)])
    calls[KIND][0]()
    busy.clear()


signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 50e-6, 50e-6)
for _ in range(STEPS):
    calls[KIND][1]()
signal.setitimer(signal.ITIMER_REAL, 0, 0)
report(half=half[:3], fired=fired[0] > 0)
"""


@pytest.mark.parametrize("kind", ["rename", "repath", "sort"])
def test_a_signal_handler_that_calls_the_buffer_during_its_calls_crashes_nothing(kind):
    found = child(f"KIND, STEPS = {kind!r}, 1500\n" + SIGNALLED, timeout=300)
    assert found == {"half": [], "fired": True}


@pytest.mark.parametrize("shape", ["the same bucket twice", "two buckets, one dictionary"])
def test_a_rename_changes_each_name_once_when_a_handler_changes_the_buffer_meanwhile(shape):
    # A rename of 2,000 buckets, while a SIGALRM handler gives the last one a name equal to its
    # own but another object (what the rename read is no longer what it holds, so the names
    # it set so far are taken back and it tries again). The first bucket stands twice in the
    # list, or shares its dictionary with another bucket: its name changes once, not twice.
    found = child(f"SHAPE = {shape!r}\n" + r"""
first = buffer.get()[0]
buffer.add([Bucket(Joint("s", f"grp_x{i}", f"|grp_x{i}", "group")) for i in range(2000)])
last = buffer.get()[-1]
if SHAPE == "the same bucket twice":
    buffer._data.append(first)
else:
    other = Bucket(Joint("s", "x", "|x", "group"))
    other.__dict__ = first.__dict__
    buffer._data.append(other)
fired = [0]


def handler(*args):
    fired[0] += 1
    last.name = "".join(list(last.name))


seen = set()
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 50e-6, 50e-6)
for _ in range(100):
    buffer.rename("grp_", "grp_a_")
    seen.add(first.name)
    buffer.rename("grp_a_", "grp_")
    seen.add(first.name)
signal.setitimer(signal.ITIMER_REAL, 0, 0)
report(seen=sorted(seen), fired=fired[0] > 0, names=sorted({b.name[:5] for b in buffer.get()}))
""", timeout=300)
    assert found == {"seen": ["grp_0", "grp_a_0"], "fired": True,
                     "names": ["grp_0", "grp_1", "grp_2", "grp_3", "grp_x"]}


def test_a_handler_that_empties_every_list_of_buckets_it_can_find_during_a_rename_crashes_nothing():
    # During a rename of 3,000 buckets, a SIGALRM handler drops the buffer's list and empties
    # every list of buckets the collector knows of: the list the rename holds its buckets in is
    # not one of them, so none of the buckets it is renaming is freed under it.
    found = child(r"""
buffer.add([Bucket(Joint("s", f"grp_x{i}", f"|grp_x{i}", "group")) for i in range(3000)])
emptied, fired = [0], [0]


def handler(*args):
    fired[0] += 1
    buffer._data = []
    for thing in gc.get_objects():
        if type(thing) is list and thing and all(type(b) is Bucket for b in thing):
            emptied[0] += len(thing)
            thing.clear()


signal.signal(signal.SIGALRM, handler)
for _ in range(20):
    buffer._data = [Bucket(Joint("s", f"grp_y{i}", f"|grp_y{i}", "group")) for i in range(3000)]
    signal.setitimer(signal.ITIMER_REAL, 100e-6)
    buffer.rename("grp_", "grq_")
    signal.setitimer(signal.ITIMER_REAL, 0)
report(fired=fired[0] > 0, names=sorted({b.name[:4] for b in buffer.get()}))
""", timeout=300)
    assert found["fired"] is True
    assert found["names"] in ([], ["grq_"], ["grp_"])


# -- removals from a list the plug-in reorders --------------------------------------------------------

@pytest.mark.parametrize("reorder", ["reverse()", "insert(0, buffer._data.pop())",
                                     "append(buffer._data.pop(0))",
                                     "sort(key=lambda b: b.name[-1] in '13')"])
@pytest.mark.parametrize("change, takes_another, left", [
    ("buffer.set([])", False, []),
    ("buffer.set([])", True, []),
    ("buffer._clear(buffer.get()[:2])", False, ["grp_2", "grp_3"]),
    ("buffer._clear(buffer.get()[:2])", True, ["grp_3"]),
    ("buffer.erase()", True, []),
])
def test_a_change_takes_out_what_it_was_asked_wherever_a_hook_moved_it(
        reorder, change, takes_another, left):
    # A hook of the change's first removal reorders the buffer's private list in place, and
    # may take out another bucket itself (grp_2, held from before: a read of the buffer from
    # the hook would settle the change's removals so far).
    found = child(f"""
other = buffer.get()[2]


def action():
    buffer._data.{reorder}
    if {takes_another!r}:
        buffer.remove(other)


once("remove", action)
try:
    {change}
    answer = None
except ValueError as error:
    answer = str(error)
report(answer=answer, names=sorted(names()))
""")
    assert found == {"answer": None, "names": left}


# -- a joint that plug-in code makes no longer plain meanwhile -----------------------------------------

@pytest.mark.parametrize("sabotage", [
    "top.__class__ = Mine",             # its class switched to a plug-in's
    "top.__dict__[1] = 'one'",          # a key that is not a text in its dictionary
    "top.__dict__['path'] = 7",         # a path that is not a text
])
def test_a_repath_moves_a_joint_that_code_made_no_longer_plain_while_it_read_the_paths(sabotage):
    # The repath reads the top joint's path, then the child's, whose class is a plug-in's: its
    # getter changes the top joint, which the repath then sets through its attribute.
    found = child(f"""
class Mine(Joint):
    pass


class Reading(Joint):
    @property
    def path(self):
        if not done:
            done.append(True)
            {sabotage}
        return self.__dict__["path"]

    @path.setter
    def path(self, value):
        self.__dict__["path"] = value


done = []
top = Joint("s", "top", "|top", "group", [Joint("m", "a", "|top|a", "mesh")])
top.children.append(Reading("m", "b", "|top|b", "mesh"))
top.children.append(Joint("m", "c", "|top|c", "mesh"))
buffer.add([Bucket(top)])
buffer.repath("|top", "|moved")
report(done=done, paths=[joint.path for joint in buffer.get()[-1].get_joints()],
       kind=type(top).__name__)
""")
    assert found["done"] == [True]
    assert found["paths"] == ["|moved", "|moved|a", "|moved|b", "|moved|c"]
