"""The scene buffer `Scene._Buffer`."""
import pytest

import core
from support.fake_operator import FakeOperator, scene_from_text
from support.records import bucket, ghost, joint, paths

Scene = core.Scene

SCENE = """
root
  arm : mesh
  leg : mesh
root2
top
  a
  b
"""


@pytest.fixture
def op():
    return FakeOperator(scene_from_text(SCENE))


@pytest.fixture
def buf(op):
    return Scene._Buffer(op, Scene._Virtual(op), object())


def tree(name="root"):
    """A root joint with two children, each with a child of its own."""
    p = "|" + name
    return joint(p, joint(p + "|A", joint(p + "|A|A1")), joint(p + "|B", joint(p + "|B|B1")))


def removed_paths(op):
    return paths(op.removed)


def test_constructor_fields(op):
    virtual, hierarchy = Scene._Virtual(op), object()
    b = Scene._Buffer(op, virtual, hierarchy)
    assert list(vars(b)) == ["_data", "_operator", "_incompatibles", "_virtual", "_hierarchy"]
    assert b._data == [] and b._incompatibles == [] and b._operator is op
    assert b._virtual is virtual and b._hierarchy is hierarchy
    assert op.calls == []


def test_new_buffer(buf, op):
    assert not buf.exists() and buf.get() == [] and buf.get_checked() == []
    assert buf.incompatibles == [] and buf.incompatibles is not buf._incompatibles
    buf.clear(True)
    assert op.removed == [] and op.call_names() == ["erase_filedata", "embed_filedata"]
    assert op.stored() == []
    op.clear_log()
    buf.update()
    assert op.calls == [("erase_filedata", ()), ("embed_filedata", ([],))]


def test_get_is_a_copy_of_the_same_buckets(buf):
    a = bucket(tree())
    buf.add([a])
    got = buf.get()
    got.clear()
    assert buf.get() == [a] and buf.get()[0] is a and buf.get() is not buf._data
    assert buf.exists()


def test_add_remove_contains(buf):
    a, twin = bucket(tree()), bucket(tree())
    buf.add([a])
    buf.add(iter([twin]))
    assert buf.get() == [a, twin] and a in buf and twin in buf
    buf.remove(twin)
    assert buf._data[0] is twin  # the earlier one went
    buf.remove(a)
    assert buf.get() == []
    with pytest.raises(ValueError):
        buf.remove(a)


def test_contains_uses_the_bucket_identity(buf):
    a = bucket(tree())
    buf.add([a])
    assert bucket(tree()) in buf
    assert bucket(tree(), checked=False) not in buf
    assert bucket(joint("|root", icon="Other")) in buf
    assert "root" not in buf and None not in buf
    with pytest.raises(TypeError):
        [] in buf


def test_add_own_list(buf):
    a = bucket(tree())
    buf.add([a])
    buf.add(buf._data)
    assert buf.get() == [a, a]


def test_update_stores_everything(buf, op):
    buckets = [bucket(tree(n)) for n in ("root", "root2", "top")]
    buf.add(buckets)
    buf.update()
    assert op.call_names() == ["erase_filedata", "embed_filedata"]
    (data,) = op.calls_of("embed_filedata")[0]
    assert len(data) == 3 and data == Scene._Buffer.encode(buckets)
    assert op.stored() == data


def test_update_with_unencodable_bucket_erases_nothing(buf, op):
    buf.add([bucket(tree())])
    buf.update()
    buf.add(["not a bucket"])
    op.clear_log()
    with pytest.raises(AttributeError):
        buf.update()
    assert op.calls == [] and len(op.stored()) == 1


def test_failed_embed_leaves_scene_without_data(buf, op):
    buf.add([bucket(tree())])
    buf.update()
    op.fail("embed_filedata")
    with pytest.raises(RuntimeError):
        buf.update()
    assert op.stored() is None


def test_load_round_trip(buf, op):
    kept = [bucket(tree("root"), name="Body", checked=False), bucket(ghost(joint("|top|a")))]
    buf.add(kept)
    buf.update()
    fresh = Scene._Buffer(op, Scene._Virtual(op), None)
    fresh.load()
    assert fresh.get() == kept
    assert [b.get_joints() for b in fresh.get()] == [b.get_joints() for b in kept]
    assert fresh.get()[1].joint.is_ghost()
    assert op.removed == []


def test_load_announces_what_leaves_then_installs(buf, op):
    first, second = bucket(tree("root")), bucket(tree("top"))
    buf.add([first, second])
    buf.update()
    op.clear_log()
    buf.load()
    assert op.removed[:5] == first.get_joints() and op.removed[5:] == second.get_joints()
    assert [j is k for j, k in zip(op.removed, first.get_joints() + second.get_joints())] == [
        True] * 10
    assert op.call_names() == ["query_filedata"] + ["postscript_scan_remove"] * 10
    assert buf.get() == [first, second] and buf.get()[0] is not first


def test_load_failure_keeps_the_buffer(buf, op):
    held = bucket(tree())
    buf.add([held])
    op.scene.filedata = "[null]"
    with pytest.raises(AttributeError):
        buf.load()
    assert buf.get() == [held] and op.removed == []
    op.fail("query_filedata", error=OSError("scene busy"))
    with pytest.raises(OSError):
        buf.load()
    assert buf.get()[0] is held


def test_load_of_nothing_stored_empties(buf, op):
    buf.add([bucket(tree())])
    buf.load()
    assert buf.get() == [] and len(op.removed) == 5


def test_set_announces_each_held_bucket_then_appends(buf, op):
    a, b = bucket(tree("root")), bucket(joint("|top"))
    buf.add([a, a])
    buf.set(iter([b]))
    assert buf.get() == [b] and len(op.removed) == 10
    assert op.stored() is None  # set stores nothing


def test_clear_selected_and_all(op):
    virtual = Scene._Virtual(op)
    buf = Scene._Buffer(op, virtual, None)
    a = bucket(tree("root"))
    b = bucket(joint("|root2"), checked=False)
    c = bucket(ghost(joint("|top|a"), joint("|top|b")))
    buf.add([a, b, c])
    virtual.upload(["|root"])
    buf._incompatibles.append("|root2")
    buf.clear(True)
    assert op.removed == a.get_joints() + c.get_joints()
    assert buf.get() == [b] and len(op.stored()) == 1
    assert virtual._exists and buf.incompatibles == ["|root2"]

    buf.add([a, c])
    op.clear_log()
    held, own = buf.incompatibles, buf._incompatibles
    buf.clear()
    assert op.calls[0] == ("erase_filedata", ())
    assert op.removed == b.get_joints() + a.get_joints() + c.get_joints()
    assert buf.get() == [] and op.stored() is None
    # The buffer takes an empty list; the list it held before, which a reader on another thread
    # may still be going through, and the copy a caller holds are left as they were.
    assert virtual._exists == {} and own == ["|root2"] and buf._incompatibles == []
    assert held == ["|root2"] and buf.incompatibles == []
    assert "embed_filedata" not in op.call_names()


def test_erase_order(buf, op):
    buf.add([bucket(joint("|root"))])
    buf.erase()
    assert op.call_names() == ["erase_filedata", "postscript_scan_remove"]


def test_failing_hook_stops_the_clearing(buf, op):
    a, b, c = bucket(joint("|root")), bucket(tree("root2")), bucket(joint("|top"))
    buf.add([a, b, c])
    buf._incompatibles.append("|x")
    op.fail("postscript_scan_remove", path=b.joint.children[0])
    with pytest.raises(RuntimeError):
        buf.erase()
    assert buf.get() == [c] and paths(op.removed) == ["|root", "|root2"]
    assert buf.incompatibles == ["|x"] and op.stored() is None


def test_clearing_an_absent_bucket_fails(buf):
    buf.add([bucket(joint("|root"))])
    with pytest.raises(ValueError):
        buf._clear([bucket(joint("|other"))])


@pytest.mark.parametrize("names, source, target, expected", [
    (["OldOld_body", "Body"], "Old", "New", ["NewNew_body", "Body"]),
    (["ab"], "", "x", ["xaxbx"]),
    (["aaa"], "aa", "b", ["ba"]),
    (["Тело"], "Тело", "Body", ["Body"]),
])
def test_rename(buf, names, source, target, expected):
    buf.add([bucket(joint("|root"), name=n) for n in names])
    buf.rename(source, target)
    assert [b.name for b in buf.get()] == expected
    assert all(type(b.name) is core._Str for b in buf.get())
    assert buf.get()[0].joint.name == "root"


def test_rename_with_non_text(buf):
    buf.rename(5, 6)  # nothing examined
    buf.add([bucket(joint("|root"), name="keep"), bucket(joint("|root"), name="Old")])
    with pytest.raises(TypeError):
        buf.rename(5, "x")
    buf.rename("zzz", 5)  # no match, nothing fails
    with pytest.raises(TypeError):
        buf.rename("Old", 5)
    assert [b.name for b in buf.get()] == ["keep", "Old"]


def test_repath_on_component_boundaries(buf):
    first = bucket(joint("|root", joint("|root|arm"), joint("|root|x|root|y")))
    second = bucket(ghost(joint("|root2"), joint("|other|arm"), joint("|root/leg")))
    buf.add([first, second])
    buf.repath("|root", "|base")
    assert paths(first.get_joints()) == ["|base", "|base|arm", "|base|x|root|y"]
    assert paths(second.get_joints()) == ["|", "|root2", "|other|arm", "|base/leg"]


def test_repath_slash_paths_and_ghosts(buf):
    b = bucket(ghost(joint("root/leg"), joint("root")))
    buf.add([b])
    buf.repath("root", "body")
    assert paths(b.get_joints()) == ["|", "body/leg", "body"]
    buf.repath("|", "/")
    assert paths(b.get_joints()) == ["/", "body/leg", "body"]


def test_repath_empty_source_changes_nothing(buf):
    b = bucket(tree())
    buf.add([b])
    before = paths(b.get_joints())
    buf.repath("", "|x")
    buf.repath("", 5)
    assert paths(b.get_joints()) == before


def test_repath_with_non_text(buf):
    buf.repath(5, 6)  # nothing examined
    b = bucket(joint("|root", joint("|root|arm")))
    buf.add([b])
    with pytest.raises(TypeError):
        buf.repath(5, "|x")
    buf.repath("|none", 5)
    with pytest.raises(TypeError):
        buf.repath("|root", 5)
    assert paths(b.get_joints()) == ["|root", "|root|arm"]
    (no_path,) = Scene._Buffer(None, None, None).decode([{"joint": {"name": "n"}}])
    buf.add([no_path])
    with pytest.raises(TypeError):
        buf.repath("|root", "|x")


def test_sort_orders_every_children_list(buf):
    b_kids = [joint("|r|b|z"), joint("|r|b|y")]
    a_kids = [joint("|r|A|2"), joint("|r|A|1")]
    root = joint("|r", joint("|r|b", *b_kids), joint("|r|A", *a_kids), joint("|r|a"))
    z, a = bucket(joint("|z", joint("|z|q"), joint("|z|p"))), bucket(root)
    buf.add([z, a])
    buf.sort()
    assert [j.name for j in root.children] == ["A", "a", "b"]
    assert [j.name for j in root.children[0].children] == ["1", "2"]
    assert [j.name for j in root.children[2].children] == ["y", "z"]
    assert [j.name for j in z.joint.children] == ["p", "q"]
    assert buf.get() == [z, a]


def test_sort_given_list_and_stability(buf):
    first, second = joint("|x|same", icon="1"), joint("|y|same", icon="2")
    items = [joint("|b"), second, first, joint("|B")]
    items[1], items[2] = first, second
    buf.sort(items)
    assert [(j.name, j.icon) for j in items] == [("B", "Mesh"), ("b", "Mesh"),
                                                 ("same", "1"), ("same", "2")]


def test_sort_of_incomparable_names(buf):
    root = joint("|r", joint("|r|a", joint("|r|a|2"), joint("|r|a|1")), joint("|r|n"))
    deep = root.children[0].children
    root.children[1].name = None
    buf.add([bucket(root)])
    with pytest.raises(TypeError):
        buf.sort()
    # Every new order is worked out before any is put in place: a sort that fails changes none.
    assert [j.name for j in deep] == ["2", "1"]


def test_get_checked_by_truth_value(buf):
    a, b, c = bucket(joint("|a")), bucket(joint("|b"), checked=None), bucket(joint("|c"),
                                                                          checked=1)
    buf.add([a, b, c])
    assert buf.get_checked() == [a, c]


def test_get_roots():
    assert Scene._Buffer.get_roots(ghost()) == []
    assert Scene._Buffer.get_roots(joint("|a", joint("|a|b"))) == ["|a"]
    assert Scene._Buffer.get_roots(ghost(joint("|t|a"), joint("|t|b"))) == ["|t|a", "|t|b"]


def test_path_groups(buf):
    assert buf.get_path_groups() == []
    buf.add([bucket(joint("|a")), bucket(ghost(joint("|t|a"), joint("|t|b")))])
    assert buf.get_path_groups() == [["|a"], ["|t|a", "|t|b"]]


def test_is_match(buf, op):
    assert buf.is_match() is True
    intact = bucket(joint("|root", joint("|root|arm"), joint("|root|leg")))
    buf.add([intact])
    assert buf.is_match() is True
    op.scene.add("hand", "mesh", "|root")
    assert buf.is_match() is False


def test_is_match_goes_on_to_later_buckets(buf, op):
    first = bucket(ghost(joint("|top|a"), joint("|top|b")))
    second = bucket(ghost(joint("|root", joint("|root|arm"), joint("|root|leg"))))
    buf.add([first, second])
    assert buf.is_match()
    op.scene.remove("|root|leg")
    op.scene.add("leg", "mesh", "|root|arm")  # the count at |root changes
    assert not buf.is_match()
    assert op.calls_of("object_exists")[:2] == [("|top|a",), ("|top|b",)]


def test_is_match_levels(buf, op):
    op.none_for_leaves = True
    assert buf.is_match([joint("|root2")]) is True  # None as the scene's children
    assert buf.is_match([joint("|nothing")]) is False
    three = joint("|root", joint("|root|arm"), joint("|root|leg"), joint("|root|gone"))
    assert buf.is_match([three]) is False
    wrong_child = joint("|root", joint("|root|arm"), joint("|root|ghosted"))
    assert buf.is_match([wrong_child]) is False  # looked up one level down


def test_scanner_parts_without_the_search(op, buf):
    scanner = Scene._Scanner("api", op, buf._virtual, "hierarchy", buf, "callbacks")
    assert list(vars(scanner)) == ["_api", "_op", "_virtual", "_hierarchy", "_buffer",
                                   "_callbacks"]
    assert Scene._Scanner._choose_name([]) == ""
    assert Scene._Scanner._choose_name([joint("|x|first"), joint("|second")]) == "first"
    a, twin, other = bucket(ghost(joint("|t|a"))), bucket(ghost(joint("|u|a"))), bucket(
        joint("|b"))
    # Ghost buckets with equal first names count as one only when their trees are equal.
    kept = scanner._filter([a, other, twin, a])
    assert kept == [a, other, twin] and kept[0] is a and kept[2] is twin
