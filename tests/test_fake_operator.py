"""The test stand-in for the host: scene builders and the fake operator's own behaviour."""
import json

import pytest

import core
from support.fake_operator import (FakeOperator, FakeScene, generate_scene, scene_from_dict,
                                   scene_from_text)

TEXT = """
group1
  mesh1 : mesh
  sub : lodGroup
    lod0 : mesh
# a comment
lonely : locator
"""


def test_text_and_dict_builders_agree():
    a = scene_from_text(TEXT)
    b = scene_from_dict({"group1": {"mesh1": "mesh", "sub": ("lodGroup", {"lod0": "mesh"})},
                         "lonely": "locator"})
    for scene in (a, b):
        assert scene.walk() == ["|group1", "|group1|mesh1", "|group1|sub", "|group1|sub|lod0",
                                "|lonely"]
        assert scene.types["|group1|sub"] == "lodGroup" and scene.types["|group1"] == "transform"
        assert scene.parents["|group1|sub|lod0"] == "|group1|sub"
        assert scene.top == ["|group1", "|lonely"]


def test_slash_scenes():
    scene = scene_from_text(TEXT, sep="/")
    assert scene.walk()[:2] == ["group1", "group1/mesh1"]
    assert scene.top_of("group1/sub/lod0") == "group1"
    with pytest.raises(ValueError):
        FakeScene(sep=".")


def test_editing_the_scene():
    scene = scene_from_text(TEXT)
    new = scene.rename("|group1", "body")
    assert new == "|body" and scene.walk("|body") == ["|body", "|body|mesh1", "|body|sub",
                                                      "|body|sub|lod0"]
    assert scene.parents["|body|sub"] == "|body" and scene.top == ["|body", "|lonely"]
    moved = scene.move("|body|sub", "|lonely")
    assert moved == "|lonely|sub" and scene.children["|lonely"] == ["|lonely|sub"]
    assert scene.parents["|lonely|sub|lod0"] == "|lonely|sub"
    scene.remove("|lonely")
    assert scene.walk() == ["|body", "|body|mesh1"] and len(scene) == 2
    with pytest.raises(ValueError):
        scene.add("mesh1", parent="|body")
    with pytest.raises(KeyError):
        scene.add("x", parent="|missing")


@pytest.mark.parametrize("total", [1, 7, 1000, 12345])
def test_generated_scene_size(total):
    scene = generate_scene(total)
    assert len(scene) == total and len(scene.walk()) == total


def test_stored_data_goes_through_json():
    op = FakeOperator()
    assert op.query_filedata() == [] and op.stored() is None
    data = [{"name": core._str("Тело"), "checked": True, "joint": {"children": []}}]
    op.embed_filedata(data)
    assert json.loads(op.scene.filedata) == data
    back = op.query_filedata()
    assert back == data and back is not data and type(back[0]["name"]) is str
    op.erase_filedata()
    assert op.query_filedata() == []
    with pytest.raises(TypeError):
        op.embed_filedata([object()])


def test_selection_and_roots():
    op = FakeOperator(scene_from_text(TEXT), selection=["|group1|sub|lod0", "|lonely",
                                                        "|group1|mesh1"])
    assert op.get_selection_roots() == ["|group1", "|lonely"]
    op.select("|lonely", "|nothing")
    assert op.get_selection() == ["|lonely"]
    op.select()
    assert op.get_selection() == [] and op.get_selection_roots() == []


def test_callbacks_and_scene_switch():
    op = FakeOperator()
    seen = []
    op.register_scene_opened_callback(lambda: seen.append(op.scene.file))
    op.register_shutdown_callback(lambda: seen.append("down"))
    op.open_scene(FakeScene(file="/scenes/b.scene"))
    op.shut_down()
    assert seen == ["/scenes/b.scene", "down"] and op.get_current_file() == "/scenes/b.scene"
    op.delete_callbacks()
    op.open_scene(FakeScene())
    assert seen == ["/scenes/b.scene", "down"]


def test_export_writes_a_file(tmp_path):
    op = FakeOperator()
    target = tmp_path / "body.fbx"
    op.export(["|a"], str(target), "FBX", {"scale": 2}, triangulate=True)
    assert json.loads(target.read_text())["triangulate"] is True
    assert op.exports[0]["roots"] == ["|a"]
    with pytest.raises(OSError):
        op.export(["|a"], str(tmp_path / "missing" / "x.fbx"), "FBX", {})


def test_log_and_faults():
    op = FakeOperator(scene_from_text(TEXT))
    op.object_exists("|lonely")
    assert op.calls == [("object_exists", ("|lonely",))]
    op.fail("get_type", error=LookupError("boom"), path="|lonely", after=1, times=1)
    assert op.get_type("|lonely") == "locator"  # let through once
    with pytest.raises(LookupError):
        op.get_type("|lonely")
    assert op.get_type("|lonely") == "locator"  # only once
    assert op.get_type("|group1") == "transform"
    op.heal()
    quiet = FakeOperator(scene_from_text(TEXT), log=False)
    quiet.fail("selection_manager")
    with pytest.raises(RuntimeError, match="fake failure: selection_manager"):
        quiet.selection_manager()
    assert quiet.calls == []
    with pytest.raises(KeyError):
        op.get_parent("|missing")
    assert op.directory_dialog(starting="/x", caption="Set Directory") is None
    assert op.calls_of("directory_dialog") == [("/x", "Set Directory")]


def test_leaf_answers():
    scene = scene_from_text(TEXT)
    assert FakeOperator(scene).get_children("|lonely") == []
    assert FakeOperator(scene, none_for_leaves=True).get_children("|lonely") is None
