"""The selection scanner, the buffer's checks against the pattern and the buffer reload."""
import threading
import time

import pytest

import core
from support.fake_operator import FakeOperator, scene_from_text
from support.patterns import check_lists, ghost_rule, record, rule  # noqa: F401
from support.records import bucket, ghost, joint

TYPE = core.Constants.Scene.Type
Scene = core.Scene
EVENTS = ("used_scan_selection", "empty_scan_selection", "empty_scan_result")
SCENE = """
charA
  geo
    body : mesh
  rig
charB
  geo
    body : mesh
  rig
prop
  geo
lonely : mesh
set
  charC
    geo
      body : mesh
    rig
  charD
    geo
      body : mesh
    rig
"""


class Rig:
    """One scanner with its buffer, hierarchy, snapshot, fake host and event log."""

    def __init__(self, scene_text=SCENE, selection=(), operator=FakeOperator):
        self.op = operator(scene_from_text(scene_text), selection)
        self.virtual = Scene._Virtual(self.op)
        self.hierarchy = core._Hierarchy(self.virtual, [])
        self.buffer = Scene._Buffer(self.op, self.virtual, self.hierarchy)
        self.callbacks = core._CallBacks()
        self.events = []
        for name in EVENTS:
            getattr(self.callbacks, name).register(lambda n=name: self.events.append(n))
        self.scanner = Scene._Scanner("api", self.op, self.virtual, self.hierarchy, self.buffer,
                                      self.callbacks)

    def use(self, *items):
        self.hierarchy.pattern.set(record(*items))
        return self

    def scan(self, *selection, append=False):
        self.op.selection = list(selection)
        self.op.clear_log()
        self.events.clear()
        return self.scanner.upload_buffer(append)

    def names(self):
        return [b.name for b in self.buffer.get()]

    def roots(self):
        return self.buffer.get_path_groups()


def character(name="char[A-Z]$"):
    return (rule("char", name, [TYPE.Transform], 1, 1), [
        (rule("geo", "geo$"), [rule("body", "body", [TYPE.Mesh])]),
        rule("rig", "rig$", minimum=0),
    ])


@pytest.fixture
def rig(check_lists):
    return Rig().use(character())


# -- scanning -------------------------------------------------------------------------------


def test_a_scan_stores_one_bucket_per_matched_top_object(rig):
    assert rig.scan("|charB|geo|body", "|charA", "|prop", "|lonely") is True
    assert rig.events == [] and rig.names() == ["charB", "charA"]
    a = rig.buffer.get()[1].joint
    assert (a.stamp, a.name, a.path, a.type) == (rig.hierarchy.pattern.get()[0].rule.stamp,
                                                 "charA", "|charA", "char")
    assert [c.name for c in a.children] == ["geo", "rig"] and a.children[0].children[0].name == (
        "body")
    assert rig.op.stored() == Scene._Buffer.encode(rig.buffer.get())
    assert rig.op.selection == ["|charB|geo|body", "|charA", "|prop", "|lonely"]
    appended = [j.path for j in rig.op.appended]
    assert appended.index("|charA|geo|body") < appended.index("|charA|geo") < appended.index(
        "|charA")
    assert len(appended) == 8


def test_appending_refuses_a_stored_root(rig):
    rig.scan("|charA")
    stored = rig.op.stored()
    assert rig.scan("|charB", "|charA", append=True) is False
    assert rig.events == ["used_scan_selection"] and rig.op.call_names() == ["get_selection"]
    assert rig.op.stored() == stored
    assert rig.names() == ["charA"]


def test_appending_inside_stored_hierarchies_adds_without_comparing(rig):
    rig.scan("|charA")
    assert rig.scan("|charA|geo", "|charB", append=True) is True
    assert rig.names() == ["charA", "charA", "charB"]


@pytest.mark.parametrize("append, selected", [(False, ["|charA"]), (True, [])])
def test_an_empty_selection(rig, append, selected):
    rig.scan("|charA")
    assert rig.scan(append=append) is False
    assert rig.events == ["empty_scan_selection"] and rig.op.selection == selected
    assert rig.names() == ["charA"]


def test_nothing_found_leaves_an_empty_buffer(rig):
    rig.scan("|charA")
    assert rig.scan("|prop", "|lonely") is False
    assert rig.events == ["empty_scan_result"] and rig.names() == []
    assert rig.op.stored() is None and rig.op.selection == ["|prop", "|lonely"]


def test_several_layers_among_the_same_roots(check_lists):
    r = Rig().use(character(), rule("lonely", "lonely", [TYPE.Mesh], 0, 1))
    assert r.scan("|charA", "|charB", "|lonely") is True
    assert r.names() == ["charA", "lonely", "charB"]


@pytest.mark.parametrize("types", [[], [TYPE.SceneRoot]])
def test_a_ghost_for_the_scene_makes_one_bucket_per_layer(check_lists, types):
    r = Rig().use((ghost_rule(types), [character()]))
    assert r.scan("|charA", "|charB|rig", "|set|charC") is True
    assert r.names() == ["charA", "charB"]
    g = r.buffer.get()[0].joint
    assert (g.stamp, g.name, g.path, g.type, g.icon, g.color) == (
        "", "charA", "|", "ghost", "Ghost", "none")
    assert r.roots() == [["|charA"], ["|charB"]]
    assert r.op.appended[-1] is r.buffer.get()[1].joint and r.op.appended[-1].is_ghost()


def test_a_ghost_of_a_type_scans_below_the_ghost_object(check_lists):
    r = Rig().use((ghost_rule([TYPE.Transform], "set"), [(rule("char", "char", maximum=2), [
        (rule("geo", "geo$"), [rule("body", "body", [TYPE.Mesh])]), rule("rig", "rig$")])]))
    assert r.scan("|set") is False and r.events == ["empty_scan_result"]
    assert r.scanner._find_scope_roots(["|set"]) == []
    r.op.selection = ["|set|charC|geo|body", "|set|charC|rig", "|set|charD"]
    assert r.scanner._find_scope_roots(["|set"]) == ["|set|charC", "|set|charC", "|set|charD"]
    assert r.scan("|set|charC|geo", "|set|charD|rig") is True
    assert r.roots() == [["|set|charC", "|set|charD"]]
    assert r.buffer.get()[0].joint.is_ghost()


def test_scope_root_climb_ends_on_a_parent_cycle(check_lists):
    r = Rig().use((ghost_rule([TYPE.Transform]), [rule("any", maximum=9)]))
    r.op.scene.parents["|charA"] = "|charA|geo"
    assert r.scanner._find_scope_root("|charA|geo|body", r.hierarchy.pattern.get_ghost(),
                                      ["|set"]) is None


def test_filter_keeps_different_ghost_groups():
    s = Rig().scanner
    first = bucket(ghost(joint("|x|a"), joint("|x|b")))
    other = bucket(ghost(joint("|y|a"), joint("|y|c")))
    same = bucket(ghost(joint("|x|a"), joint("|x|b")))
    plain, twin = bucket(joint("|p")), bucket(joint("|p", joint("|p|q")))
    kept = s._filter([first, other, same, plain, twin])
    assert [b is k for b, k in zip(kept, [first, other, plain])] == [True, True, True]
    assert len(kept) == 3


def test_a_failed_scan_puts_the_previous_buffer_back(rig, root_records):
    rig.scan("|charA", "|charB")
    before, stored = rig.buffer.get(), rig.op.stored()
    rig.op.fail("get_selection_roots", error=ValueError("host lost"))
    rig.buffer._incompatibles.append("|kept")
    assert rig.scan("|charA") is False
    assert rig.buffer.get() == before and all(a is b for a, b in zip(rig.buffer.get(), before))
    assert rig.op.stored() == stored and rig.buffer.incompatibles == ["|kept"]
    assert {j.path for j in rig.op.appended} == {j.path for j in rig.op.removed}
    assert "host lost" in root_records.settle()[-1]
    assert "select" not in rig.op.call_names()[-3:]


def test_a_failed_append_keeps_the_buffer(rig, root_records):
    rig.scan("|charA")
    rig.op.fail("get_type", error=KeyError("gone"))
    assert rig.scan("|charB", append=True) is False
    assert rig.names() == ["charA"]
    assert any("gone" in m for m in root_records.settle())


def test_an_interrupt_is_not_caught(rig):
    rig.op.fail("get_selection_roots", error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        rig.scan("|charA")


class Cancelled(BaseException):
    """A host's own cancel."""


# What may stop a rescan or a reload in a host's method: an error, Ctrl-C, an exit, a cancel.
STOPS = {"ValueError": ValueError, "KeyboardInterrupt": KeyboardInterrupt,
         "SystemExit": SystemExit, "BaseException subclass": Cancelled}
# Each host method that a rescan or a reload of a stored buffer calls, once it has begun to
# change the buffer or the scene's copy.
STOPPED_IN = [("scan", m) for m in ("erase_filedata", "postscript_scan_remove",
                                     "get_selection_roots", "get_children", "get_type",
                                     "postscript_scan_append")] + \
             [("reload", m) for m in ("object_exists", "get_children", "postscript_scan_append",
                                      "erase_filedata", "embed_filedata")]


@pytest.mark.parametrize("run, method", STOPPED_IN)
@pytest.mark.parametrize("stop", list(STOPS))
def test_a_rescan_or_reload_stopped_by_any_exception_puts_the_buffer_and_scene_copy_back(
        rig, root_records, run, method, stop):
    rig.scan("|charA", "|charB")
    rig.buffer.validate()
    rig.buffer._incompatibles.append("|kept")
    before = [(b, b.joint) for b in rig.buffer.get()]
    stored = rig.op.stored()
    rig.op.selection = ["|charA"]
    rig.op.fail(method, error=STOPS[stop]("stopped"), times=1)
    ordinary = STOPS[stop] is ValueError
    # A rescan drops the scene's copy only as it stores its buffer (so that no other thread
    # loads an empty copy meanwhile): an error there is raised as the store's errors are.
    if run == "scan" and ordinary and method != "erase_filedata":  # logged: the scan fails
        assert rig.scanner.upload_buffer() is False
        assert "stopped" in root_records.settle()[-1]
    else:  # raised as before
        with pytest.raises(STOPS[stop]):
            rig.scanner.upload_buffer() if run == "scan" else rig.scanner.reload_buffer()
    assert [(b, b.joint) for b in rig.buffer.get()] == before
    assert all(a is b and a.joint is j for a, (b, j) in zip(rig.buffer.get(), before))
    assert rig.op.stored() == stored and rig.buffer.incompatibles == ["|kept"]
    assert rig.op._faults[method][0].times == 0, "the host method was not called"


def test_load_reports_children_first_and_a_ghost_last(check_lists):
    r = Rig().use((ghost_rule(), [character()]))
    r.virtual.upload(["|charA"])
    r.op.clear_log()
    joints = r.scanner._load(["|charA"])
    assert len(joints) == 1 and joints[0].is_ghost()
    assert [j.path for j in r.op.appended] == [
        "|charA|geo|body", "|charA|geo", "|charA|rig", "|charA", "|"]
    assert r.scanner._load(["|lonely"]) == []
    assert Scene._Scanner._choose_name([]) == ""


class Listening(FakeOperator):
    """Notes each joint its scan hooks hear, with its children's names then."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.heard = []

    def postscript_scan_append(self, joint):
        super().postscript_scan_append(joint)
        self.heard.append((joint.name, [child.name for child in joint.children]))


# The host lists the children of Obj mixed, against both the names and the pattern's rules.
SIBLINGS = """
Other
  LOD0 : mesh
Obj
  Pivot_b : locator
  LOD2 : mesh
  Pivot_a : locator
  LOD1 : mesh
"""


@pytest.mark.parametrize("run", ["scan", "append scan", "reload"])
def test_the_scan_hooks_hear_siblings_rule_by_rule_each_rule_in_the_hosts_order(
        check_lists, run):
    # Two sibling rules, LOD before Pivot; the rule list gives them the other way round.
    lod = rule("lod", "LOD", [TYPE.Mesh], 1, 9)
    pivot = rule("pivot", "Pivot", [TYPE.Locator], 0, 9)
    pattern = record((rule("top", "O", [TYPE.Transform]), [lod, pivot]))
    pattern.rules.reverse()
    r = Rig(SIBLINGS, operator=Listening)
    r.hierarchy.pattern.set(pattern)
    heard = r.op.heard
    if run == "scan":
        assert r.scan("|Obj")
    elif run == "append scan":
        assert r.scan("|Other") and r.scan("|Obj", append=True)
    else:
        assert r.scan("|Obj")
        heard.clear()
        r.scanner.reload_buffer()
    mixed = ["LOD2", "LOD1", "Pivot_b", "Pivot_a"]
    assert heard[-5:] == [(name, []) for name in mixed] + [("Obj", mixed)]
    # The same joints, sorted by name once the hooks have heard them, and stored so.
    obj = r.buffer.get()[-1].joint
    assert [child.name for child in obj.children] == sorted(mixed)
    assert [child["name"] for child in r.op.stored()[-1]["joint"]["children"]] == sorted(mixed)


@pytest.mark.parametrize("ghost_types", [[], [TYPE.Transform]], ids=["scene root", "of a type"])
def test_the_scan_hooks_hear_the_tops_below_a_ghost_as_found_and_a_reload_as_held(
        check_lists, ghost_types):
    # A ghost for the scene takes its tops from get_selection_roots(), one of a type climbs from
    # get_selection(): this host answers the two in other orders, and neither by name.
    class Reversing(Listening):
        def get_selection_roots(self):
            return list(reversed(super().get_selection_roots()))

    names = ["charA", "charC", "charB"]
    scene = "".join(f"{name}\n  body : mesh\n" for name in sorted(names))
    if ghost_types:
        scene = "set\n" + "".join("  " + line + "\n" for line in scene.splitlines())
    prefix = "|set|" if ghost_types else "|"
    chars = rule("char", "char[A-Z]$", [TYPE.Transform], 1, 9)
    r = Rig(scene, operator=Reversing).use(
        (ghost_rule(ghost_types, "set" if ghost_types else ""), [(chars, [rule("body", "body")])]))
    assert r.scan(*(prefix + n for n in names)) and len(r.buffer.get()) == 1
    heard = r.op.heard
    tops = names if ghost_types else list(reversed(names))
    assert heard[-1][1] == tops
    ghost = r.buffer.get()[0].joint
    assert ghost.is_ghost() and [child.name for child in ghost.children] == sorted(names)
    # A reload hears them in the order of the ghost joint's children, whatever that is.
    ghost.children.reverse()
    heard.clear()
    r.scanner.reload_buffer()
    assert heard[-1][1] == sorted(names, reverse=True)


# -- the buffer's checks -------------------------------------------------------------------


def test_incompatibles_answers_a_copy(rig):
    rig.scan("|charA", "|charB")
    rig.use(character("charB"))
    rig.buffer.validate()
    held = rig.buffer.incompatibles
    held.append("|mine")  # the caller's list: the buffer's own is left as it is
    assert held is not rig.buffer.incompatibles and rig.buffer.incompatibles == ["|charA"]
    assert rig.buffer.is_valid() is False
    rig.use(character())
    rig.buffer.validate()  # and later calls leave the caller's list as it is
    assert held == ["|charA", "|mine"] and rig.buffer.incompatibles == []


def test_validate_and_is_valid(rig):
    rig.scan("|charA", "|charB")
    assert rig.buffer.validate() is None and rig.buffer.incompatibles == []
    assert rig.buffer.is_valid() is True
    rig.use(character("charB"))
    rig.buffer.validate()
    assert rig.buffer.incompatibles == ["|charA"] and rig.buffer.is_valid() is False
    rig.buffer.erase()
    assert rig.buffer.incompatibles == [] and rig.buffer.is_valid() is False


def test_is_valid_needs_the_stored_objects(rig):
    rig.scan("|charA")
    rig.buffer.validate()
    rig.op.scene.remove("|charA|rig")
    assert rig.buffer.is_valid() is False


def test_ghost_match(check_lists):
    r = Rig().use((ghost_rule([TYPE.Transform], "set"), [rule("char", "char", maximum=9)]))
    good = bucket(ghost(joint("|set|charC"), joint("|set|charD")))
    plain = bucket(joint("|charA"))
    r.buffer.add([plain, good])
    r.op.clear_log()
    assert r.buffer.ghost_match(good) is True
    assert r.op.calls[:6] == [
        ("object_exists", ("|set|charC",)), ("get_parent", ("|set|charC",)),
        ("get_parent", ("|set",)), ("object_exists", ("|set|charD",)),
        ("get_parent", ("|set|charD",)), ("get_parent", ("|set",))]
    assert r.virtual.object_exists("|set|charC") and r.buffer.ghosts_match() is True
    r.op.clear_log()
    assert r.buffer.ghost_match(plain) is True and r.op.calls == []
    lost = bucket(ghost(joint("|set|charC"), joint("|set|gone")))
    assert r.buffer.ghost_match(lost) is False
    r.buffer.add([lost])
    assert r.buffer.ghosts_match() is False


def test_ghost_match_ends_on_a_parent_cycle(check_lists):
    r = Rig().use((ghost_rule([TYPE.Transform], "set"), [rule("char", "char")]))
    r.op.scene.parents["|set"] = "|set|charC"
    r.op.clear_log()
    assert r.buffer.ghost_match(bucket(ghost(joint("|set|charC")))) is True
    assert r.op.calls_of("get_parent")[:2] == [("|set|charC",), ("|set",)]


# -- the reload ----------------------------------------------------------------------------


def test_reload_keeps_a_root_that_matches_the_top_layer(rig):
    rig.scan("|charA")
    rig.op.scene.rename("|charA|rig", "gone_rig")
    rig.scanner.reload_buffer()
    assert [c.name for c in rig.buffer.get()[0].joint.children] == []
    rig.use(character("charB"))
    rig.scanner.reload_buffer()
    assert rig.names() == []


def test_reload_rebuilds_and_drops(rig):
    rig.scan("|charA", "|charB")
    rig.buffer.get()[0].name = "renamed"
    rig.op.scene.remove("|charB")
    rig.use(character("char[A-Z]$"))
    rig.op.clear_log()
    rig.scanner.reload_buffer()
    assert rig.names() == ["renamed"]
    assert rig.buffer.get()[0].joint.stamp == rig.hierarchy.pattern.get()[0].rule.stamp
    assert rig.op.stored() == Scene._Buffer.encode(rig.buffer.get())
    assert rig.op.removed == []


def test_reload_after_the_pattern_gains_a_ghost(rig):
    rig.scan("|charA")
    rig.use((ghost_rule(), [character()]))
    rig.scanner.reload_buffer()
    top = rig.buffer.get()[0].joint
    assert top.is_ghost() and [c.path for c in top.children] == ["|charA"]


def test_reload_of_an_empty_buffer(rig):
    rig.scanner.reload_buffer()
    assert rig.op.stored() == []


def test_reload_removes_the_very_bucket(rig):
    rig.scan("|charA")
    kept = rig.buffer.get()[0]
    stale = bucket(kept.joint, name="charA")
    assert stale == kept
    rig.buffer.add([stale])
    rig.op.scene.remove("|charA")
    rig.scanner._reload_bucket(stale)
    held = rig.buffer.get()
    assert len(held) == 1 and held[0] is kept


def test_a_failed_reload_changes_nothing(rig):
    rig.scan("|charA", "|charB")
    before = [(b, b.joint) for b in rig.buffer.get()]
    stored = rig.op.stored()
    rig.op.scene.remove("|charA")
    rig.op.fail("get_children", error=RuntimeError("host busy"), path="|charB")
    with pytest.raises(RuntimeError):
        rig.scanner.reload_buffer()
    assert [(b, b.joint) for b in rig.buffer.get()] == before
    assert all(b.joint is j for b, j in before) and rig.op.stored() == stored


def test_a_reload_whose_store_fails_puts_the_scene_copy_back(rig):
    rig.scan("|charA")
    stored = rig.op.stored()
    rig.op.fail("embed_filedata", times=1)
    with pytest.raises(RuntimeError):
        rig.scanner.reload_buffer()
    assert rig.op.stored() == stored


class SeparateSteps(Scene._Scanner):
    """Not the system's class: the scan calls `is_valid` and `_load` one after the other."""


ANCHORED = """
L_arm
  L_hand : mesh
  L_hand1 : mesh
R_arm
  R_hand : mesh
  L_hand : mesh
M_arm
  M_hand : mesh
"""


@pytest.mark.parametrize("ghosted", [False, True])
def test_one_pass_and_separate_steps_agree(check_lists, ghosted):
    arm = (rule("arm", "<side:[LR]>_arm", [TYPE.Transform], 1, 1),
           [rule("hand", "<side>_hand", [TYPE.Mesh], 1, 2)])
    results = []
    for cls in (Scene._Scanner, SeparateSteps):
        r = Rig(ANCHORED)
        r.scanner = cls("api", r.op, r.virtual, r.hierarchy, r.buffer, r.callbacks)
        r.use((ghost_rule(), [arm]) if ghosted else arm)
        assert r.scan("|L_arm", "|R_arm", "|M_arm") is True
        results.append((r.op.stored(), [(j.path, j.type) for j in r.op.appended],
                        {k: set(v) for k, v in r.hierarchy.search.logic.state.expressions.items()},
                        r.hierarchy.search.logic.state.get_hash()))
    assert results[0] == results[1]
    stored = results[0][0]
    top = [b["joint"] for b in stored]
    if ghosted:
        top = [c for b in top for c in b["children"]]
    assert [j["path"] for j in top] == ["|L_arm"]
    assert [c["path"] for c in top[0]["children"]] == ["|L_arm|L_hand", "|L_arm|L_hand1"]


# -- scans at once, and scans from inside a scan --------------------------------------------


class Yielding(FakeOperator):
    """A host whose every answer lets the other threads run first."""

    def _note(self, name, *args):
        time.sleep(0.0002)
        super()._note(name, *args)


def at_once(*calls):
    """Runs the calls in threads started together; their answers, or the errors raised."""
    answers = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def run(i):
        start.wait()
        try:
            answers[i] = calls[i]()
        except BaseException as error:  # noqa: BLE001 - the test reports it
            answers[i] = error
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    return answers


@pytest.mark.parametrize("first, second, held_before, answers", [
    ("append", "append", [], [False, True]),
    ("replace", "replace", ["charA"], [True, True]),
    ("append", "reload", ["charA"], [None, True]),
], ids=["append+append", "replace+replace", "append+reload"])
def test_scans_of_one_buffer_at_once_end_as_in_one_order_or_the_later_is_refused(
        check_lists, root_records, first, second, held_before, answers):
    # Nothing waits: of two scans that overlap, the later one answers False at once with its
    # log line; otherwise both end as one after the other would.
    r = Rig(operator=Yielding).use(character())
    calls = {"append": lambda: r.scanner.upload_buffer(True),
             "replace": lambda: r.scanner.upload_buffer(False),
             "reload": r.scanner.reload_buffer}
    refusals = 0
    for _ in range(8):
        r.buffer.erase()
        if held_before:
            r.scan(*["|" + name for name in held_before])
        r.op.selection = ["|charB"] if held_before and first == "append" else ["|charA", "|charB"]
        before = root_records.settle().count("Scan Already Running")
        got = at_once(calls[first], calls[second])
        refused = root_records.settle().count("Scan Already Running") - before
        assert refused in (0, 1)
        if refused == 0:
            assert sorted(got, key=repr) == sorted(answers, key=repr)
        else:
            assert False in got
            refusals += 1
        # The append of charB or the replacing scans found the whole scene, unless refused.
        added = True in got or (first == second == "append" and refused == 0)
        assert r.names() == (["charA", "charB"] if added else ["charA"]), got
        assert r.op.stored() == Scene._Buffer.encode(r.buffer.get())


@pytest.mark.parametrize("again", ["upload_buffer", "reload_buffer"])
def test_a_scan_started_from_inside_a_scan_is_refused(rig, root_records, again):
    nested = []

    class Hooked(FakeOperator):
        def postscript_scan_append(self, joint):
            super().postscript_scan_append(joint)
            if not nested:
                nested.append(getattr(rig.scanner, again)())

    rig.scan("|charB")
    rig.op.__class__ = Hooked
    assert rig.scan("|charA") is True
    assert nested == [False] and "Scan Already Running" in root_records.settle()
    assert rig.names() == ["charA"]
    assert rig.op.stored() == Scene._Buffer.encode(rig.buffer.get())
    nested.clear()
    rig.scanner.reload_buffer()
    assert nested == [False] and rig.names() == ["charA"]


# -- a host that lists objects under several parents ----------------------------------------

SHARED_CHILDREN = r"""
import json
import core
from support.fake_operator import FakeOperator, FakeScene
from support.patterns import record, rule, scan as scan_once

T = core.Constants.Scene.Type.Transform
LEVELS = %(levels)s


def first_parent_tree():
    # The first object of each level holds the whole level below it.
    scene = FakeScene()
    for k, paths in enumerate(LEVELS):
        for p in paths:
            scene.types[p], scene.children[p] = T, []
            scene.parents[p] = LEVELS[k - 1][0] if k else None
        if k:
            scene.children[LEVELS[k - 1][0]] = list(paths)
    scene.top = list(LEVELS[0])
    return scene


class Shared(FakeOperator):
    def get_children(self, path):
        self._note("get_children", path)
        return %(children)s


# One rule per level, each nested in the one above.
ITEM = rule("l%%d" %% (len(LEVELS) - 1), "", [T], 0, 12)
for k in reversed(range(len(LEVELS) - 1)):
    ITEM = (rule("l%%d" %% k, "", [T], 1 if k == 0 else 0, 12), [ITEM])


def scan(op):
    found, virtual = scan_once(op, record(ITEM))
    tables = [dict(getattr(virtual, t)) for t in ("_exists", "_parent", "_children")]
    return found, op.stored(), tables


shared = Shared(first_parent_tree(), LEVELS[0])
tree = FakeOperator(first_parent_tree(), LEVELS[0])
print(json.dumps({"same": scan(shared) == scan(tree), "found": scan(tree)[0],
                  "asked": len(shared.calls_of("get_children")),
                  "objects": sum(map(len, LEVELS))}))
"""


@pytest.mark.parametrize("levels, children", [
    # 14 levels of 4 objects; each object lists the whole level below its own.
    ([["|o%d_%d" % (k, i) for i in range(4)] for k in range(14)],
     "next((LEVELS[k + 1] for k, level in enumerate(LEVELS[:-1]) if path in level), [])"),
    # 12 objects, each listing all 12 (itself among them).
    ([["|c%d" % k] for k in range(12)], "[level[0] for level in LEVELS]"),
], ids=["levels-of-4", "all-list-all"])
def test_a_scan_asks_each_object_once_and_finds_the_first_parents_tree(levels, children):
    import json
    from support.subproc import run_python

    out = run_python(SHARED_CHILDREN % {"levels": repr(levels), "children": children}, timeout=60)
    verdict = json.loads(out.stdout.strip().splitlines()[-1])
    assert verdict == {"same": True, "found": True, "asked": verdict["objects"],
                       "objects": sum(map(len, levels))}


FORK_DURING_A_SCAN = r"""
import os, threading
import core
from support.fake_operator import FakeOperator, scene_from_text
from support.patterns import record, rule

T = core.Constants.Scene.Type
entered, release = threading.Event(), threading.Event()


class Held(FakeOperator):
    def get_children(self, path):
        if threading.current_thread() is not threading.main_thread():
            entered.set()
            release.wait(30)
        return super().get_children(path)


op = Held(scene_from_text("charA\n  body : mesh\n"), ["|charA"])
virtual = core.Scene._Virtual(op)
hierarchy = core._Hierarchy(virtual, [])
buffer = core.Scene._Buffer(op, virtual, hierarchy)
scanner = core.Scene._Scanner("api", op, virtual, hierarchy, buffer, core._CallBacks())
hierarchy.pattern.set(record((rule("char", "char", [T.Transform]), [rule("body", "", [T.Mesh])])))
worker = threading.Thread(target=scanner.upload_buffer)
worker.start()
assert entered.wait(30)
pid = os.fork()
if pid == 0:    # only this thread is copied: the worker's scan is not running here
    os._exit(0 if scanner.upload_buffer() is True else 1)
_, status = os.waitpid(pid, 0)
release.set()
worker.join(30)
print(os.waitstatus_to_exitcode(status), [b.name for b in buffer.get()])
"""


def test_a_fork_during_a_scan_scans_in_the_child():
    from support.subproc import run_python

    out = run_python(FORK_DURING_A_SCAN, timeout=60)
    assert out.stdout.split(None, 1) == ["0", "['charA']\n"]
