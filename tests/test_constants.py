"""The Constants groups."""
import pytest

from core import Constants, _Str

STUB = "(see constants.pyi stub file)"

MEMBERS = [
    ("Check.Mode", "Selection", 0),
    ("Check.Mode", "Project", 1),
    ("Check.Category", "Scene", "scene"),
    ("Check.Category", "Object", "object"),
    ("Check.Category", "Mesh", "mesh"),
    ("Check.Category", "MeshNonManifold", "mesh non-manifold"),
    ("Check.Category", "Mapping", "mapping"),
    ("Check.Category", "Material", "material"),
    ("Check.Category", "Lod", "lod"),
    ("Check.Category", "Project", "project"),
    ("Check.Result", "Pass", "pass"),
    ("Check.Result", "Info", "info"),
    ("Check.Result", "Fail", "fail"),
    ("Check.Result", "Error", "error"),
    ("Export.Format", "FBX", "fbx"),
    ("Export.Mode", "Choose", 0),
    ("Export.Mode", "Project", 1),
    ("Export.Mode", "Local", 2),
    ("Scene.Type", "Ghost", "ghost"),
    ("Scene.Type", "SceneRoot", "sceneRoot"),
    ("Scene.Type", "Transform", "transform"),
    ("Scene.Type", "Mesh", "mesh"),
    ("Scene.Type", "Locator", "locator"),
    ("Scene.Type", "LodGroup", "lodGroup"),
    ("Plugin.Status", "Success", True),
    ("Plugin.Status", "Failure", False),
    ("Plugin.Target", "DCC_Maya", "maya"),
    ("Plugin.Target", "DCC_3dsMax", "3dsmax"),
    ("Plugin.Target", "DCC_Blender", "blender"),
    ("Plugin.Target", "Standalone", "standalone"),
    ("Name.Filter", "LATIN", "LATIN"),
    ("Name.Filter", "EN_RU", "EN_RU"),
    ("Name.Filter", "EMPTY", "EMPTY"),
    ("Name.Filter", "SPACE", "SPACE"),
    ("Name.Filter", "GHOST", "GHOST"),
]

DOCS = {
    "": None, "Check": None, "Export": None, "Scene": None, "Plugin": None, "Name": None,
    "Check.Mode": "Enum to switch check logic.", "Check.Category": STUB, "Check.Result": STUB,
    "Export.Format": STUB, "Export.Mode": "Enum to switch export logic.", "Scene.Type": STUB,
    "Plugin.Status": "Aliases of bool values.", "Plugin.Target": STUB, "Name.Filter": STUB,
}


def group(path):
    cls = Constants
    for part in filter(None, path.split(".")):
        cls = getattr(cls, part)
    return cls


def test_every_member_in_order_with_its_kind():
    assert len(MEMBERS) == 35
    for path in {p for p, _, _ in MEMBERS}:
        declared = [k for k in vars(group(path)) if not k.startswith("__")]
        assert declared == [name for p, name, _ in MEMBERS if p == path]
    for path, name, value in MEMBERS:
        member = getattr(group(path), name)
        if isinstance(value, bool):
            assert member is value
        elif isinstance(value, int):
            assert type(member) is int and member == value
        else:
            assert type(member) is _Str and member == value and hash(member) == hash(value)


@pytest.mark.parametrize("path, doc", sorted(DOCS.items()))
def test_groups_names_and_docstrings(path, doc):
    cls = group(path)
    assert cls.__doc__ == doc
    assert cls.__qualname__ == ".".join(["Constants"] + list(filter(None, path.split("."))))
    assert cls.__module__ == "core" and cls.__bases__ == (object,)


def test_equal_texts_are_separate_values():
    assert Constants.Check.Category.Mesh == Constants.Scene.Type.Mesh
    assert Constants.Check.Category.Mesh is not Constants.Scene.Type.Mesh
    assert Constants.Scene.Type.Ghost != Constants.Name.Filter.GHOST
    assert [k for k in vars(Constants) if not k.startswith("__")] == [
        "Check", "Export", "Scene", "Plugin", "Name"]
