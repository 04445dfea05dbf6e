"""The scene snapshot `Scene._Virtual` and its `_Location` records."""
import types

import pytest

import core
from support.fake_operator import FakeOperator, scene_from_dict, scene_from_text
from support.patterns import check_lists, record, rule, scan  # noqa: F401

Virtual = core.Scene._Virtual
Location = core.Scene._Virtual._Location

TABLES = ("_exists", "_name", "_type", "_parent", "_children")


def snapshot(text, **kwargs):
    op = FakeOperator(scene_from_text(text), **kwargs)
    return Virtual(op), op


ABCD = """
A
  B
    D : mesh
  C : locator
"""


def test_constructor_fields_and_no_host_call():
    op = FakeOperator()
    v = Virtual(op)
    assert list(vars(v)) == list(TABLES) + ["_operator"]
    assert all(getattr(v, t) == {} for t in TABLES)
    assert v._operator is op
    assert op.calls == []


def test_upload_asks_in_walk_order():
    v, op = snapshot(ABCD)
    v.upload(["|A"])
    per_object = ["object_exists", "name_from_path", "get_type", "get_parent", "get_children"]
    expected = [(q, ("|A" + p,)) for p in ("", "|B", "|B|D", "|C") for q in per_object]
    assert op.calls == expected
    assert list(v._exists) == ["|A", "|A|B", "|A|B|D", "|A|C"]
    assert v._name == {"|A": "A", "|A|B": "B", "|A|B|D": "D", "|A|C": "C"}
    assert v._type["|A|B|D"] == "mesh" and v._type["|A"] == "transform"
    assert v._parent == {"|A": None, "|A|B": "|A", "|A|B|D": "|A|B", "|A|C": "|A"}
    assert v._children["|A"] == ["|A|B", "|A|C"] and v._children["|A|C"] == []


def test_answers_stored_unchanged():
    answer = ["|r|x"]
    exists = object()  # any true value

    class Host:
        def object_exists(self, path):
            return exists if path == "|r" else 0

        name_from_path = staticmethod(core.Scene.Operator.name_from_path)

        def get_type(self, path):
            return 42

        def get_parent(self, path):
            return ""

        def get_children(self, path):
            return answer

    v = Virtual(Host())
    v.upload(["|r"])
    assert v._exists == {"|r": exists, "|r|x": 0}
    assert v._children["|r"] is answer
    assert v.get_type("|r") == 42 and v.get_parent("|r") == ""
    assert v.object_exists("|r") is exists and v.object_exists("|r|x") == 0


def test_missing_root_asks_only_existence():
    v, op = snapshot(ABCD)
    v.upload(["|nothing"])
    assert op.calls == [("object_exists", ("|nothing",))]
    assert v._exists == {"|nothing": False}
    assert all(getattr(v, t) == {} for t in TABLES[1:])
    assert v.object_exists("|nothing") is False
    assert v.get_type("|nothing") == ""
    assert v.get_parent("|nothing") is None
    assert v.get_children("|nothing") == []
    assert v.get_locations(["|nothing"]) == []


def test_listed_but_missing_child():
    v, op = snapshot(ABCD)
    op.scene.children["|A"].append("|A|gone")
    v.upload(["|A"])
    assert v._children["|A"] == ["|A|B", "|A|C", "|A|gone"]
    assert v._exists["|A|gone"] is False and "|A|gone" not in v._name
    assert [args for name, args in op.calls if args == ("|A|gone",)] == [
        ("|A|gone",)]
    assert v.get_locations(["|A"])[0].children == ["|A|B", "|A|C", "|A|gone"]
    assert v.get_locations(["|A|gone", "|A|C"]) == [Location("C", "|A|C", "locator", [])]


def test_host_without_children_answer():
    v, op = snapshot(ABCD, none_for_leaves=True)
    v.upload(["|A"])
    assert v._children["|A|C"] == [] and v._children["|A|B|D"] == []
    assert type(v._children["|A|C"]) is list


def test_unknown_path_gives_new_lists():
    v = Virtual(FakeOperator())
    first = v.get_children("|x")
    first.append("|y")
    assert v.get_children("|x") == [] and v.get_children("|x") is not first


def test_second_upload_replaces_and_empty_upload_empties():
    v, op = snapshot(ABCD + "E\n  F\n")
    v.upload(["|A"])
    tables = [getattr(v, t) for t in TABLES]
    v.upload(["|E"])
    assert list(v._exists) == ["|E", "|E|F"]
    assert [getattr(v, t) for t in TABLES] == tables  # the same dictionaries
    assert all(getattr(v, t) is d for t, d in zip(TABLES, tables))
    op.clear_log()
    v.upload([])
    assert op.calls == [] and all(getattr(v, t) == {} for t in TABLES)


def test_upload_without_clear_adds():
    v, op = snapshot(ABCD + "E\n")
    v.upload(["|A"])
    v.upload(["|E"], clear=False)
    assert list(v._exists) == ["|A", "|A|B", "|A|B|D", "|A|C", "|E"]
    v.upload(["|E"], 1)
    assert list(v._exists) == ["|E"]


def test_offload_keeps_the_dictionaries():
    v, op = snapshot(ABCD)
    v.upload(["|A"])
    tables = [getattr(v, t) for t in TABLES]
    v.offload()
    assert all(getattr(v, t) is d and d == {} for t, d in zip(TABLES, tables))
    assert (v.object_exists("|A"), v.get_type("|A"), v.get_parent("|A"),
            v.get_children("|A"), v.get_locations(["|A"])) == (False, "", None, [], [])


def test_uncountable_roots_fail_after_emptying():
    v, op = snapshot(ABCD)
    v.upload(["|A"])
    with pytest.raises(TypeError):
        v.upload(5)
    assert v._exists == {}
    v.upload(["|A"])
    with pytest.raises(TypeError):
        v.upload(None, clear=False)
    assert len(v._exists) == 4


def test_any_iterable_of_roots():
    v, op = snapshot(ABCD)
    v.upload(iter(("|A|C", "|A|B")))
    assert list(v._exists) == ["|A|C", "|A|B", "|A|B|D"]


def test_failure_mid_walk_keeps_what_was_stored():
    v, op = snapshot(ABCD)
    op.fail("get_parent", error=LookupError("host lost"), path="|A|B")
    with pytest.raises(LookupError, match="host lost"):
        v.upload(["|A"])
    assert v._exists == {"|A": True, "|A|B": True}
    assert v._type == {"|A": "transform", "|A|B": "transform"}
    assert "|A|B" not in v._parent and "|A|B" not in v._children
    (b,) = v.get_locations(["|A|B"])
    assert (b.name, b.type, b.children) == ("B", "transform", [])


def test_not_implemented_query_leaves_upload():
    class Half(core.Scene.Operator):
        def object_exists(self, path):
            return True

    v = Virtual(Half())
    with pytest.raises(NotImplementedError):
        v.upload(["|a"])
    assert v._exists == {"|a": True} and v._name == {"|a": "a"}


def test_overridden_name_rule_applies():
    class Upper(FakeOperator):
        def name_from_path(self, path):
            return path.upper()

    v = Virtual(Upper(scene_from_text(ABCD)))
    v.upload(["|A"])
    assert v._name["|A|B|D"] == "|A|B|D"


def test_slash_paths():
    op = FakeOperator(scene_from_dict({"root": {"child": "mesh"}}, sep="/"))
    v = Virtual(op)
    v.upload(["root"])
    assert v._name == {"root": "root", "root/child": "child"}
    assert v.get_parent("root/child") == "root"


def test_path_listed_by_two_parents_is_asked_once_and_kept_by_the_first():
    v, op = snapshot(ABCD)
    op.scene.children["|A|C"].append("|A|B|D")
    v.upload(["|A"])
    assert op.calls_of("get_type").count(("|A|B|D",)) == 1
    assert list(v._exists) == ["|A", "|A|B", "|A|B|D", "|A|C"]
    assert v._children["|A|B"] == ["|A|B|D"] and v._children["|A|C"] == []


@pytest.mark.parametrize("loop_from, loop_to", [
    ("|A|B|D", "|A"),      # a leaf lists the root
    ("|A|B", "|A|B"),      # an object lists itself
    ("|A|B|D", "|A|B"),    # a leaf lists its parent
])
def test_cycle_in_host_hierarchy_is_not_walked_again(loop_from, loop_to):
    v, op = snapshot(ABCD)
    op.scene.children[loop_from].append(loop_to)
    v.upload(["|A"])
    assert list(v._exists) == ["|A", "|A|B", "|A|B|D", "|A|C"]
    assert op.calls_of("object_exists").count((loop_to,)) == 1
    assert loop_to not in v._children[loop_from]


def test_path_met_again_outside_its_own_line_is_not_walked_again():
    v, op = snapshot("A\n  B\n    D\nE\n")
    op.scene.children["|E"].append("|A|B")  # |A|B also sits below |E
    v.upload(["|A", "|E"])
    assert op.calls_of("get_children").count(("|A|B",)) == 1
    assert op.calls_of("get_children").count(("|A|B|D",)) == 1
    assert v._children["|A"] == ["|A|B"] and v._children["|E"] == []


def test_a_root_below_another_root_stays_in_its_parents_list():
    v, op = snapshot(ABCD)
    v.upload(["|A|B", "|A"])
    assert v._children["|A"] == ["|A|B", "|A|C"]
    assert op.calls_of("get_children").count(("|A|B",)) == 1


def test_deep_hierarchy_needs_no_stack():
    class Chain:
        """A host whose objects are numbered 0 .. depth-1, each the parent of the next."""
        depth = 200_000

        def object_exists(self, path):
            return path < self.depth

        def name_from_path(self, path):
            return path

        def get_type(self, path):
            return "transform"

        def get_parent(self, path):
            return path - 1 if path else None

        def get_children(self, path):
            return [path + 1] if path + 1 < self.depth else []

    v = Virtual(Chain())
    v.upload([0])
    assert len(v._exists) == Chain.depth
    assert v.get_parent(Chain.depth - 1) == Chain.depth - 2


# --- random hosts against a model of the walk ------------------------------------------------


class Colliding(str):
    """A path whose hash many other paths share."""

    def __hash__(self):
        return len(self)


class HostPath(str):
    """A host's own path type: a text subclass that changes nothing."""


class OwnEquality(str):
    """A path type whose equality and hash are its own code, and agree with a text's."""

    def __eq__(self, other):
        return str.__eq__(self, other)

    def __ne__(self, other):
        return str.__ne__(self, other)

    def __hash__(self):
        return str.__hash__(self)


def plain(path):
    return path[:1] + path[1:]  # equal, not the same object


class RandomHost:
    """A host over a random graph: objects listed under several parents, among their own
    descendants, twice in one list, as roots and as children, listed but missing, and lists
    that the host changes while the walk is inside them. Each listing of a path is a text
    of its own (equal, not the same object), and for a third of the seeds a `Colliding`
    one; with `kinds`, each listing is one of these text kinds at random. The graph and the
    changes come from `seed`, so two hosts of one seed answer the same questions alike
    (whatever their kinds); each logs the questions it was asked."""

    def __init__(self, seed, size=40, kinds=None):
        import random
        rng = random.Random(seed)
        self.rng = random.Random(seed + 1)
        paths = ["|o%d" % i for i in range(size)]
        text = Colliding if seed % 3 == 0 else plain
        if kinds:
            pick = random.Random(seed + 2).choice
            text = lambda path: pick(kinds)(path)  # noqa: E731

        def listed():
            return text(rng.choice(paths))

        self.missing = set(rng.sample(paths, size // 8))
        self.children = {p: [listed() for _ in range(rng.choice((0, 0, 1, 2, 3, 5)))]
                         for p in paths}
        self.roots = [listed() for _ in range(rng.randint(1, 6))]
        self.changes = rng.random() < 0.5
        self.text = text
        self.calls = []

    def object_exists(self, path):
        self.calls.append(("object_exists", path))
        if len(self.calls) > 100 * len(self.children):  # a walk that goes round fails
            raise RuntimeError("asked too often")
        return str(path) not in self.missing

    def name_from_path(self, path):
        self.calls.append(("name_from_path", path))
        return path[1:]

    def get_type(self, path):
        self.calls.append(("get_type", path))
        return "transform"

    def get_parent(self, path):
        self.calls.append(("get_parent", path))
        return None

    def get_children(self, path):
        self.calls.append(("get_children", path))
        if self.changes and self.rng.random() < 0.3:
            # Another object's list changes: maybe one the walk is inside.
            other = self.children[self.rng.choice(sorted(self.children))]
            if other and self.rng.random() < 0.5:
                del other[self.rng.randrange(len(other))]
            else:
                listed = self.text(self.rng.choice(sorted(self.children)))
                other.insert(self.rng.randint(0, len(other)), listed)
        return self.children[str(path)]


def model_upload(host, roots, exists=None):
    """The upload's rules in plain Python: every object asked once; a list keeps a child
    met first in it, and drops one listed before or one of its own ancestors; a list that
    dropped a child is stored as kept, any other as answered. `exists`: the dict it fills
    as the exists table."""
    tables = {name: {} for name in TABLES}
    if exists is not None:
        tables["_exists"] = exists
    asked, placed, ancestors = set(), set(), set()

    def walk(owner, sequence):
        kept, dropped = [], False
        for path in sequence:
            if owner is not None:
                if path in ancestors or path in placed:
                    dropped = True
                    continue
                placed.add(path)
                kept.append(path)
            if path in asked:
                continue
            asked.add(path)
            exists = tables["_exists"][path] = host.object_exists(path)
            if not exists:
                continue
            tables["_name"][path] = host.name_from_path(path)
            tables["_type"][path] = host.get_type(path)
            tables["_parent"][path] = host.get_parent(path)
            children = tables["_children"][path] = host.get_children(path) or []
            if children:
                ancestors.add(path)
                walk(path, children)
                ancestors.discard(path)
        if dropped:
            tables["_children"][owner] = kept

    walk(None, roots)
    return tables


def tables_of(v):
    return {name: list(getattr(v, name).items()) for name in TABLES}


@pytest.mark.parametrize("seed", range(300))
def test_upload_agrees_with_the_model_on_random_hosts(seed):
    host, twin = RandomHost(seed), RandomHost(seed)
    v = Virtual(host)
    v.upload(host.roots)
    expected = {name: list(table.items()) for name, table in model_upload(twin, twin.roots).items()}
    assert tables_of(v) == expected
    assert host.calls == twin.calls
    asked = [path for query, path in host.calls if query == "object_exists"]
    assert len(asked) == len(set(asked))  # each object asked once
    # Over the previous content of another host's upload, the tables come out the same.
    other = RandomHost(seed + 1000)
    again, twin = RandomHost(seed), RandomHost(seed)
    v = Virtual(other)
    v.upload(other.roots)
    v._operator = again
    v.upload(again.roots)
    model_upload(twin, twin.roots)
    assert tables_of(v) == expected and again.calls == twin.calls
    # Over its own previous content: the walk meets the previous keys in their order.
    again, twin = RandomHost(seed), RandomHost(seed)
    v._operator = again
    v.upload(again.roots)
    model_upload(twin, twin.roots)
    assert tables_of(v) == expected and again.calls == twin.calls


class TableChanger(RandomHost):
    """A random host whose answers also change the snapshot's own exists table: they take
    out, put in or empty it while the walk is inside it, or (`swap`) always swap the object
    asked about for another one, so that the table keeps its size."""

    def __init__(self, seed, swap):
        super().__init__(seed)
        self.snapshot = None
        self.swap = swap
        self.junk = 0

    def get_parent(self, path):
        table = self.snapshot._exists
        choice = self.rng.random()
        if self.swap and path in table:
            del table[path]
            self.junk += 1
            table["|junk%d" % self.junk] = True
        elif choice < 0.2 and table:
            del table[self.rng.choice(list(table))]
        elif choice < 0.3:
            table[self.text(self.rng.choice(sorted(self.children)))] = True
        elif choice < 0.35:
            table.clear()
        return super().get_parent(path)


@pytest.mark.parametrize("seed", range(60))
@pytest.mark.parametrize("previous", [False, True])
@pytest.mark.parametrize("swap", [False, True])
def test_a_host_that_changes_the_exists_table_during_the_walk_changes_no_answer(
        seed, previous, swap):
    host = TableChanger(seed, swap)
    v = Virtual(host)
    host.snapshot = v
    if previous:  # over the previous content of the same scene
        v._operator = RandomHost(seed)
        v.upload(v._operator.roots)
        v._operator = host
    v.upload(host.roots)  # ends: the host's guard raises once a walk goes round
    asked = [str(path) for query, path in host.calls if query == "object_exists"]
    assert len(asked) == len(set(asked))  # each object asked once, before a change and after
    if not previous:  # the model's exists table meets the same changes
        twin = TableChanger(seed, swap)
        twin.snapshot = types.SimpleNamespace(_exists={})
        expected = model_upload(twin, twin.roots, twin.snapshot._exists)
        assert host.calls == twin.calls
        assert tables_of(v) == {name: list(table.items()) for name, table in expected.items()}


@pytest.mark.parametrize("previous", ["answers", "a key"])
def test_code_that_the_upload_runs_on_the_exists_table_changes_no_answer(previous):
    # Over the previous content, the upload releases the previous answers and looks keys up
    # among the previous keys: an answer's `__del__`, or the `__eq__` of a key that shares
    # the hash of |A|B and comes first in its lookup, takes |A out of the table, which a
    # leaf then lists again.
    class Answer:
        def __bool__(self):
            return True

        def __del__(self):
            if armed:
                v._exists.pop("|A", None)

    class Key(str):
        def __eq__(self, other):
            if armed:
                v._exists.pop("|A", None)
            return str.__eq__(self, other)

        def __hash__(self):
            return hash("|A|B")

    class Host(FakeOperator):
        def object_exists(self, path):
            super().object_exists(path)
            return Answer() if previous == "answers" else True

    armed = False
    op = Host(scene_from_text(ABCD))
    op.scene.children["|A|B|D"].append("|A")
    v = Virtual(op)
    v.upload(["|A"])
    if previous == "a key":
        table = {n: True for n in range(100)}  # room enough: no entry moves from here on
        for n in range(100):
            del table[n]
        table["|A"] = True
        table[first := Key("|x")] = True  # takes the first place in the lookup of |A|B
        table["|A|B"] = True
        del table[first]
        table.update({"|A|B|D": True, "|A|C": True})
        table[Key("|y")] = True  # takes it again, after |A|B in the table's order
        v._exists = table
    op.clear_log()
    armed = True
    v.upload(["|A"])
    assert op.calls_of("object_exists") == [("|A",), ("|A|B",), ("|A|B|D",), ("|A|C",)]
    assert v._children["|A|B|D"] == []


KINDS = {"subclass": [HostPath], "mixed": [plain, HostPath],
         "mixed, own equality": [plain, OwnEquality, HostPath]}


@pytest.mark.parametrize("kinds", list(KINDS))
@pytest.mark.parametrize("seed", range(150))
def test_a_host_that_answers_text_subclasses_uploads_as_with_plain_texts(seed, kinds):
    # Plain roots and subclass children, subclass roots and plain children, and both in
    # one list: the same questions, in the same order, and the same tables; into an
    # emptied snapshot, over another scene's content and over its own.
    def uploads(host_of):
        host, other = host_of(seed), RandomHost(seed + 1000)
        v = Virtual(host)
        v.upload(host.roots)
        found = [tables_of(v), host.calls]
        v._operator = other
        v.upload(other.roots)
        for _ in range(2):
            v._operator = host = host_of(seed)
            v.upload(host.roots)
            found += [tables_of(v), host.calls]
        return found

    texts = uploads(RandomHost)
    assert uploads(lambda seed: RandomHost(seed, kinds=KINDS[kinds])) == texts


@pytest.mark.parametrize("seed", range(20))
def test_a_walk_inside_a_walk_keeps_its_own_objects_met(seed):
    # A host whose answers upload another snapshot: each walk remembers only what it met,
    # whichever of them notes it in a table or a set, and then walks the next scene alike.
    class Nesting(RandomHost):
        inner = None

        def get_type(self, path):
            if self.inner is not None and self.rng.random() < 0.2:
                inner, self.inner = self.inner, None
                inner[0].upload(inner[1].roots)
            return super().get_type(path)

    def uploads(kinds):
        outer, inner = Nesting(seed, kinds=kinds), RandomHost(seed + 7, kinds=kinds)
        outer.inner = nested = (Virtual(inner), inner)
        v = Virtual(outer)
        v.upload(outer.roots)
        small = RandomHost(seed, size=5)
        Virtual(small).upload(small.roots)
        return tables_of(v), tables_of(nested[0]), outer.calls, inner.calls

    assert uploads([plain, HostPath]) == uploads([plain])


class PathKinds(FakeOperator):
    """A fake host that answers its roots as `roots` and its children as `children`."""

    def __init__(self, scene, roots, children, **kwargs):
        super().__init__(scene, **kwargs)
        self.root_text, self.child_text = roots, children

    def get_children(self, path):
        return [self.child_text(p) for p in super().get_children(path) or []]


# The two hosts: a prop whose LOD lists the prop again (a cycle), and a root that
# another root lists as well (an instance).
CYCLE = ("Prop_Chair\n  Chair_LOD0\n", {"|Prop_Chair|Chair_LOD0": ["|Prop_Chair"]},
         ["|Prop_Chair"])
INSTANCE = ("Prop_Chair\n  Chair_LOD0\nProp_Table\n  Table_LOD0\n",
            {"|Prop_Table": ["|Prop_Chair"]}, ["|Prop_Chair", "|Prop_Table"])


@pytest.mark.parametrize("host", [CYCLE, INSTANCE], ids=["cycle", "instance"])
@pytest.mark.parametrize("roots, children", [
    (plain, HostPath), (HostPath, plain), (HostPath, HostPath), (plain, OwnEquality),
    (OwnEquality, HostPath)])
def test_cycle_and_instance_upload_as_with_plain_texts(host, roots, children):
    text, extra, selected = host

    def upload(root_text, child_text):
        scene = scene_from_text(text)
        for path, more in extra.items():
            scene.children[path].extend(more)
        op = PathKinds(scene, root_text, child_text)
        v = Virtual(op)
        v.upload([root_text(p) for p in selected])
        return tables_of(v), [(q, tuple(map(str, args))) for q, args in op.calls]

    tables, calls = upload(plain, plain)
    assert tables["_children"][:2] == [("|Prop_Chair", ["|Prop_Chair|Chair_LOD0"]),
                                       ("|Prop_Chair|Chair_LOD0", [])]
    assert upload(roots, children) == (tables, calls)


@pytest.mark.parametrize("seed", range(40))
def test_an_upload_without_clear_asks_again_about_objects_of_the_previous_upload(seed):
    first, host, twin = RandomHost(seed + 500), RandomHost(seed), RandomHost(seed)
    v = Virtual(first)
    v.upload(first.roots)
    before = {name: dict(getattr(v, name)) for name in TABLES}
    v._operator = host
    v.upload(host.roots, clear=False)
    expected = model_upload(twin, twin.roots)
    assert host.calls == twin.calls  # each object of this walk asked once, old ones too
    for name in TABLES:
        assert dict(getattr(v, name)) == {**before[name], **expected[name]}


def test_query_keys():
    v, op = snapshot(ABCD)
    v.upload(["|A"])
    assert v.object_exists(core._str("|A")) is True
    assert v.object_exists(("|A",)) is False
    with pytest.raises(TypeError):
        v.object_exists(["|A"])
    with pytest.raises(TypeError):
        v.get_children({})


def test_queries_read_the_tables():
    v = Virtual(FakeOperator())
    v._exists["|x"] = 1
    v._type["|x"] = "mesh"
    assert v.object_exists("|x") == 1 and v.get_type("|x") == "mesh"
    (x,) = v.get_locations(["|x"])
    assert (x.name, x.path, x.type, x.children) == (None, "|x", "mesh", [])


def test_get_locations_order_repeats_and_fields():
    v, op = snapshot(ABCD)
    v.upload(["|A"])
    locations = v.get_locations(["|A|C", "|nothing", "|A", "|A|C"])
    assert [loc.path for loc in locations] == ["|A|C", "|A", "|A|C"]
    c, a, c2 = locations
    assert c == c2 and c is not c2
    assert (a.name, a.type) == ("A", "transform")
    assert a.children is v._children["|A"]
    assert c.children == [] and c.children is not v._children["|A|C"]
    assert list(vars(a)) == ["name", "path", "type", "children"]
    assert type(a) is Location


def test_location_identity_by_path():
    a = Location("a", "|x", "mesh", ["|x|c"])
    b = Location("b", "|x", "transform", None)
    assert a == b and not (a != b) and hash(a) == hash(b) == hash("|x")
    assert a != Location("a", "|y", "mesh", ["|x|c"])
    assert a != "|x" and not (a == "|x") and "|x" != a
    assert len({a, b}) == 1
    items = [Location("p", "|p", "", []), a]
    items.remove(b)
    assert [i.path for i in items] == ["|p"]


@pytest.mark.parametrize("children", [None, [], 0, ""])
def test_location_false_children_become_new_list(children):
    loc = Location("n", "|n", "t", children)
    assert loc.children == [] and loc.children is not children
    assert Location("n", "|n", "t", children).children is not loc.children


def test_location_needs_all_four():
    with pytest.raises(TypeError):
        Location("n", "|n", "t")


# --- scans of hosts that answer text subclasses ----------------------------------------------

T = core.Constants.Scene.Type
PROP = (rule("prop", "Prop_", [T.Transform], 1, 1), [
    (rule("lod", ".*_LOD[0-9]$", [T.Transform], 1, 3), [rule("mesh", "mesh", [T.Mesh], 0, 9)])])


class KindsHost(PathKinds):
    def get_selection_roots(self):
        return [self.root_text(p) for p in super().get_selection_roots()]


def random_props(seed):
    """(scene, extra listings, selection): props with LODs of meshes; LODs that list their
    prop again (cycles), props that list other props (instances), LODs and meshes listed
    under other props' LODs, and selected children."""
    import random
    rng = random.Random(seed)
    lines, lods, meshes = [], [], []
    for p in range(rng.randint(1, 5)):
        lines.append("Prop_%d" % p)
        for k in range(rng.randint(1, 3)):
            lines.append("  P%d_LOD%d" % (p, k))
            lods.append("|Prop_%d|P%d_LOD%d" % (p, p, k))
            for m in range(rng.randint(0, 3)):
                lines.append("    mesh%d : mesh" % m)
                meshes.append(lods[-1] + "|mesh%d" % m)
    props = ["|Prop_%d" % p for p in range(len([ln for ln in lines if ln[0] != " "]))]
    extra = {}
    for _ in range(rng.randint(0, 6)):
        owner = rng.choice(lods + props)
        extra.setdefault(owner, []).append(rng.choice(props + lods + meshes))
    selection = rng.sample(props, rng.randint(1, len(props))) + rng.sample(meshes, min(1, len(meshes)))
    return "\n".join(lines) + "\n", extra, selection


def scan_of(text, extra, selection, roots, children):
    scene = scene_from_text(text)
    for path, more in extra.items():
        scene.children[path].extend(more)
    op = KindsHost(scene, roots, children, selection=selection, log=False)
    found, virtual = scan(op, record(PROP))
    return found, op.stored(), tables_of(virtual)


@pytest.mark.parametrize("roots, children", [
    (plain, HostPath), (HostPath, plain), (HostPath, HostPath), (OwnEquality, HostPath)])
@pytest.mark.parametrize("host", [CYCLE, INSTANCE], ids=["cycle", "instance"])
def test_the_cycle_and_the_instance_scan_as_with_plain_texts(check_lists, host, roots, children):
    text, extra, selected = host
    expected = scan_of(text, extra, selected, plain, plain)
    chair = [b["joint"] for b in expected[1] if b["name"] == "Prop_Chair"]
    assert expected[0] is True and [c["name"] for c in chair[0]["children"]] == ["Chair_LOD0"]
    assert scan_of(text, extra, selected, roots, children) == expected


@pytest.mark.parametrize("seed", range(100))
def test_random_props_scan_alike_with_plain_and_mixed_texts(check_lists, seed):
    # The answer, the buckets stored and the snapshot's tables, children lists included.
    def mixed(path):
        return kinds.choice([plain, HostPath, OwnEquality])(path)

    import random
    text, extra, selection = random_props(seed)
    expected = scan_of(text, extra, selection, plain, plain)
    kinds = random.Random(seed)
    assert scan_of(text, extra, selection, mixed, mixed) == expected
