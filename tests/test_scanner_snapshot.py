"""A snapshot that is uploaded again refills its tables in place; what it then holds, and
in which order, is what a new snapshot holds after the same upload."""
import pytest

import core
from support.fake_operator import FakeOperator, scene_from_text

TABLES = ("_exists", "_name", "_type", "_parent", "_children")
SCENE = """
A
  B
    D : mesh
  C : mesh
E
  F : mesh
G : locator
"""


def content(v):
    return [list(getattr(v, t).items()) for t in TABLES]


def fresh(op, roots):
    v = core.Scene._Virtual(op)
    v.upload(roots)
    return content(v)


@pytest.mark.parametrize("first, second", [
    (["|A", "|E"], ["|A", "|E"]),
    (["|A", "|E"], ["|E", "|A"]),
    (["|A", "|E", "|G"], ["|A"]),
    (["|A"], ["|A", "|E", "|G"]),
    (["|A"], ["|G"]),
    (["|A", "|E"], ["|A|B", "|missing", "|A", "|A|B"]),
    (["|A", "|missing"], ["|A", "|missing"]),
    (["|A"], []),
    ([], ["|A"]),
])
def test_upload_again_holds_what_a_new_snapshot_holds(first, second):
    op = FakeOperator(scene_from_text(SCENE))
    v = core.Scene._Virtual(op)
    tables = [getattr(v, t) for t in TABLES]
    v.upload(first)
    op.clear_log()
    v.upload(second)
    calls = list(op.calls)
    assert content(v) == fresh(op, second)
    assert [getattr(v, t) for t in TABLES] == tables and all(
        getattr(v, t) is table for t, table in zip(TABLES, tables))
    op.clear_log()
    fresh(op, second)
    assert calls == op.calls  # the host is asked exactly the same


def test_upload_after_the_scene_changed():
    op = FakeOperator(scene_from_text(SCENE))
    v = core.Scene._Virtual(op)
    v.upload(["|A", "|E"])
    op.scene.remove("|A|B")
    op.scene.add("H", parent="|A")
    op.scene.set_type("|E|F", "locator")
    v.upload(["|A", "|E"])
    assert content(v) == fresh(op, ["|A", "|E"])
    assert v._children["|A"] == ["|A|C", "|A|H"] and "|A|B|D" not in v._exists


def test_a_failed_upload_keeps_only_what_it_stored():
    op = FakeOperator(scene_from_text(SCENE))
    v = core.Scene._Virtual(op)
    v.upload(["|A", "|E", "|G"])
    op.fail("get_type", error=KeyError("gone"), path="|A|C")
    with pytest.raises(KeyError):
        v.upload(["|A", "|E"])
    assert list(v._exists) == ["|A", "|A|B", "|A|B|D", "|A|C"]
    assert list(v._type) == ["|A", "|A|B", "|A|B|D"] and list(v._name) == list(v._exists)


def test_roots_that_cannot_be_iterated_empty_the_snapshot():
    op = FakeOperator(scene_from_text(SCENE))
    v = core.Scene._Virtual(op)
    v.upload(["|A"])
    with pytest.raises(TypeError):
        v.upload(5)
    assert content(v) == [[], [], [], [], []]


def test_a_host_that_changes_the_tables_during_an_upload():
    class Meddling(FakeOperator):
        def get_children(self, path):
            if path == "|A|B":
                self.virtual.offload()
                self.virtual._exists["|planted"] = True
            return super().get_children(path)

    op = Meddling(scene_from_text(SCENE))
    op.virtual = v = core.Scene._Virtual(op)
    v.upload(["|A", "|E"])
    v.upload(["|A", "|E"])  # no crash; what the walk stores after the meddling is there
    assert v._children["|E"] == ["|E|F"] and v._exists["|E|F"] is True


def test_tables_of_another_kind_are_emptied_and_filled():
    class Table(dict):
        pass

    op = FakeOperator(scene_from_text(SCENE))
    v = core.Scene._Virtual(op)
    v._exists = Table()
    v.upload(["|A", "|E"])
    v.upload(["|E"])
    assert list(v._exists) == ["|E", "|E|F"] and type(v._exists) is Table


def test_upload_without_clearing_adds():
    op = FakeOperator(scene_from_text(SCENE))
    v = core.Scene._Virtual(op)
    v.upload(["|E"])
    v.upload(["|G", "|E"], False)
    assert list(v._exists) == ["|E", "|E|F", "|G"]
