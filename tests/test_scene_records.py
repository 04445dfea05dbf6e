"""Buffer records: `DataJoint`, `DataBucket` and the stored form."""
import json

import pytest

import core
from support.records import DataBucket, DataJoint, bucket, ghost, joint, paths

Buffer = core.Scene._Buffer


def decode(data):
    return Buffer(None, None, None).decode(data)


def written(name="Body", path="|root", checked=True):
    """A stored bucket record as the system writes it."""
    return {
        "joint": {"stamp": "aaaaaaaaaaaaaaaa", "type": "Root", "name": name, "path": path,
                  "children": [
                      {"stamp": "bbbbbbbbbbbbbbbb", "type": "Part", "name": "arm",
                       "path": path + "|arm", "children": [], "icon": "Mesh",
                       "color": "#00ff00"}],
                  "icon": "Group", "color": "none"},
        "name": name,
        "checked": checked,
        "opened": False,
    }


# -- DataJoint ----------------------------------------------------------------------------

def test_joint_defaults():
    a, b = DataJoint(), DataJoint()
    assert (a.stamp, a.name, a.path, a.type, a.children, a.icon, a.color) == (
        "", "", "|", "", [], "", "none")
    assert a.children is not b.children
    assert not a.is_ghost()
    assert list(vars(a)) == ["stamp", "name", "path", "type", "children", "icon", "color"]


def test_joint_texts_become_str_type_others_unchanged():
    icon = object()
    j = DataJoint("s", "n", "|p", "t", None, icon, "c")
    assert all(type(getattr(j, f)) is core._Str for f in ("stamp", "name", "path", "type"))
    assert j.icon is icon and type(j.color) is str
    k = DataJoint(stamp=None, name=5, path=None, type=b"t")
    assert (k.stamp, k.name, k.path, k.type) == (None, 5, None, b"t")


def test_joint_children_kept_or_replaced():
    kids = [DataJoint()]
    assert DataJoint(children=kids).children is kids
    empty = []
    assert DataJoint(children=empty).children is not empty
    kids_tuple = (DataJoint(),)
    assert DataJoint(children=kids_tuple).children is kids_tuple


@pytest.mark.parametrize("type, ghostly", [
    ("ghost", True), (core._str("ghost"), True), (core.Constants.Scene.Type.Ghost, True),
    ("Ghost", False), ("", False), (None, False), ("ghost ", False), (5, False)])
def test_is_ghost(type, ghostly):
    assert DataJoint(type=type).is_ghost() is ghostly


def test_joint_identity_fields_only():
    a = joint("|r", joint("|r|c"), icon="A", color="red")
    b = joint("|r", icon="B", color="blue")
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert hash(a) == hash(("0123456789abcdef", "r", "|r", "Rule"))
    assert a != a.data and not (a == a.data)
    assert a != "|r" and a is not None and a != None  # noqa: E711


@pytest.mark.parametrize("field", ["stamp", "name", "path", "type"])
def test_joint_each_identity_field_counts(field):
    a, b = joint("|r"), joint("|r")
    setattr(b, field, "other")
    assert a != b


def test_joint_subclass_compares():
    class Mine(DataJoint):
        pass

    assert Mine(name="x") == DataJoint(name="x") and DataJoint(name="x") == Mine(name="x")


def test_joint_data_is_new_and_ordered():
    leaf = joint("|r|c")
    root = joint("|r", leaf)
    data = root.data
    assert list(data) == ["stamp", "type", "name", "path", "children", "icon", "color"]
    assert data["children"] == [leaf.data] and data is not root.data
    assert data["name"] is root.name and data["path"] is root.path


def test_child_without_record_class_gives_its_own_data():
    class Custom:
        data = {"path": "|custom"}
        children = []

    assert joint("|r", Custom()).data["children"] == [{"path": "|custom"}]


# -- DataBucket ---------------------------------------------------------------------------

def test_bucket_defaults_and_name():
    root = joint("|root")
    b = DataBucket(root)
    assert b.joint is root and b.name == "root" and type(b.name) is core._Str
    assert (b.checked, b.opened) == (True, True)
    assert list(vars(b)) == ["joint", "_name", "checked", "opened"]
    assert DataBucket(root, "Body").name == "Body"
    assert DataBucket(root, 5).name == ""
    assert DataBucket(DataJoint(name=None)).name == ""
    flags = DataBucket(root, checked=0, opened=None)
    assert (flags.checked, flags.opened) == (0, None)


@pytest.mark.parametrize("value", [None, 5, b"x", ["x"]])
def test_bucket_name_ignores_non_text(value):
    b = DataBucket(joint("|root"), "Body")
    b.name = value
    assert b.name == "Body"
    b.name = core._str("New")
    assert b.name == "New"


def test_bucket_without_joint_name_fails():
    with pytest.raises(AttributeError):
        DataBucket(object())
    assert DataBucket(object(), "named").name == "named"


def test_bucket_hash_coarser_than_equality():
    a = bucket(joint("|a"))
    b = bucket(joint("|a"))
    b.joint.path = "|elsewhere"
    assert hash(a) == hash(b) and a != b
    assert hash(a) == hash(("a", "0123456789abcdef", True, True))


def test_bucket_equality_ignores_trees_below_the_root():
    a = bucket(joint("|r", joint("|r|x")))
    b = bucket(joint("|r", joint("|r|y"), icon="Other"))
    assert a == b and len({a, b}) == 1
    assert a != a.data


@pytest.mark.parametrize("change", [
    lambda b: setattr(b, "checked", False),
    lambda b: setattr(b, "opened", False),
    lambda b: setattr(b, "name", "Other"),
    lambda b: setattr(b.joint, "stamp", "ffffffffffffffff"),
])
def test_bucket_fields_compared(change):
    a, b = bucket(joint("|r")), bucket(joint("|r"))
    change(b)
    assert a != b


def test_get_joints_pre_order():
    a1, b1 = joint("|r|A|A1"), joint("|r|B|B1")
    a, b = joint("|r|A", a1), joint("|r|B", b1)
    root = joint("|r", a, b)
    bk = bucket(root)
    assert bk.get_joints() == [root, a, a1, b, b1]
    assert [j is k for j, k in zip(bk.get_joints(), [root, a, a1, b, b1])] == [True] * 5
    assert bk.get_joints(a) == [a1] and bk.get_joints(joint=a1) == []
    assert bucket(joint("|leaf")).get_joints() == [bucket(joint("|leaf")).joint]


def test_bucket_data():
    b = bucket(joint("|r", joint("|r|c")), name="Body", checked=False)
    data = b.data
    assert list(data) == ["joint", "name", "checked", "opened"]
    assert data == {"joint": b.joint.data, "name": "Body", "checked": False, "opened": True}


# -- the stored form ----------------------------------------------------------------------

def test_empty_forms():
    assert Buffer.encode([]) == [] and decode([]) == [] and decode(()) == []


def test_decode_of_an_empty_record():
    (b,) = decode([{}])
    j = b.joint
    assert (b.name, b.checked, b.opened) == ("", True, True)
    assert (j.stamp, j.type, j.name, j.path, j.icon, j.color, j.children) == (
        None, None, None, None, None, None, [])
    assert Buffer.encode([b]) == [{
        "joint": {"stamp": None, "type": None, "name": None, "path": None, "children": [],
                  "icon": None, "color": None},
        "name": "", "checked": True, "opened": True}]


@pytest.mark.parametrize("record, checked, opened", [
    ({"checked": None}, None, True),
    ({"checked": False, "opened": 0}, False, 0),
    ({}, True, True),
])
def test_decode_switches(record, checked, opened):
    (b,) = decode([record])
    assert (b.checked, b.opened) == (checked, opened)


def test_decode_names():
    (only_path,) = decode([{"joint": {"path": "|a|b"}}])
    assert only_path.joint.path == "|a|b" and type(only_path.joint.path) is core._Str
    assert only_path.joint.name is None and only_path.name == ""
    (named_none,) = decode([{"joint": {"name": "top"}, "name": None}])
    assert named_none.name == "top"
    (named,) = decode([{"joint": {"name": "top"}, "name": "Given"}])
    assert named.name == "Given" and type(named.name) is core._Str


@pytest.mark.parametrize("data, error", [
    ([None], AttributeError),
    ([5], AttributeError),
    (["text"], AttributeError),
    ([{"joint": None}], AttributeError),
    ([{"joint": {"children": [None]}}], AttributeError),
    ([{"joint": {"children": 5}}], TypeError),
    ([{"joint": {"children": None}}], TypeError),
    (None, TypeError),
    (5, TypeError),
])
def test_decode_failures(data, error):
    with pytest.raises(error):
        decode(data)


def test_records_read_through_get_only():
    class Record:
        def __init__(self, **fields):
            self.fields = fields
            self.asked = []

        def get(self, key, default):
            self.asked.append(key)
            return self.fields.get(key, default)

    leaf = Record(name="leaf", path="|r|leaf")
    top = Record(name="r", path="|r", children=(leaf,))
    outer = Record(joint=top, checked=False)
    (b,) = decode([outer])
    assert outer.asked == ["joint", "name", "checked", "opened"]
    assert top.asked == ["name", "path", "stamp", "type", "icon", "color", "children"]
    assert b.checked is False and [j.path for j in b.get_joints()] == ["|r", "|r|leaf"]
    assert decode([{"joint": {"children": ""}}])[0].joint.children == []


def test_round_trip_of_what_the_system_writes():
    stored = [written("Body", "|root"), written("Второй", "|root2", checked=False)]
    buckets = decode(json.loads(json.dumps(stored)))
    again = Buffer.encode(buckets)
    assert again == stored
    assert json.dumps(again) == json.dumps(stored)  # the keys in the written order
    twice = decode(again)
    assert twice == buckets
    for a, b in zip(twice, buckets):
        assert [(j.icon, j.color, paths(j.children)) for j in a.get_joints()] == [
            (j.icon, j.color, paths(j.children)) for j in b.get_joints()]


def test_encoded_values_are_the_fields():
    b = bucket(ghost(joint("|t|a"), joint("|t|b")))
    (record,) = Buffer.encode(iter([b]))
    assert record["joint"]["children"][0]["path"] is b.joint.children[0].path
    assert record["joint"]["type"] == "ghost" and record["joint"]["path"] == "|"
    with pytest.raises(AttributeError):
        Buffer.encode([b, "not a bucket"])


def test_decoded_cycle_fails_cleanly():
    record = {"name": "loop", "path": "|loop"}
    record["children"] = [{"name": "inner", "children": [record]}]
    with pytest.raises(RecursionError):
        decode([{"joint": record}])
    selfish = {"name": "me"}
    selfish["children"] = [selfish]
    with pytest.raises(RecursionError):
        Buffer(None, None, None)._decode(selfish)


def test_deep_records_need_no_stack():
    depth = 50_000
    record = {"name": "leaf", "path": "|leaf", "children": []}
    for level in range(depth):
        record = {"name": "n%d" % level, "path": "|n", "children": [record]}
    (b,) = decode([{"joint": record}])
    joints = b.get_joints()
    assert len(joints) == depth + 1 and joints[-1].name == "leaf"
    data = b.data
    assert data["joint"]["name"] == "n%d" % (depth - 1)
    Buffer(None, None, None).sort([b.joint])


def test_cyclic_joint_tree_fails_cleanly():
    root = joint("|r")
    child = joint("|r|c", root)
    root.children.append(child)
    b = bucket(root)
    with pytest.raises(RecursionError):
        b.get_joints()
    with pytest.raises(RecursionError):
        root.data
    with pytest.raises(RecursionError):
        Buffer(None, None, None).sort([root])


def test_shared_joint_is_not_a_cycle():
    shared = joint("|s")
    root = joint("|r", joint("|r|a", shared), joint("|r|b", shared))
    assert paths(bucket(root).get_joints()) == ["|r", "|r|a", "|s", "|r|b", "|s"]
    assert len(root.data["children"]) == 2
