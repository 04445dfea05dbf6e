"""The `Scene` declarations and the host operator contract."""
import inspect

import pytest

import core
from support.fake_operator import FakeOperator, scene_from_text

Scene = core.Scene


# -- the namespace ------------------------------------------------------------------------

CLASSES = [
    ("Scene", Scene, object),
    ("Scene._Buffer", Scene._Buffer, object),
    ("Scene._Buffer.DataBucket", Scene._Buffer.DataBucket, object),
    ("Scene._Buffer.DataJoint", Scene._Buffer.DataJoint, object),
    ("Scene._Scanner", Scene._Scanner, object),
    ("Scene._QueryOp", Scene._QueryOp, object),
    ("Scene.Operator", Scene.Operator, Scene._QueryOp),
    ("Scene._Virtual", Scene._Virtual, Scene._QueryOp),
    ("Scene._Virtual._Location", Scene._Virtual._Location, object),
]


@pytest.mark.parametrize("qualname, cls, base", CLASSES, ids=[c[0] for c in CLASSES])
def test_class_tree(qualname, cls, base):
    assert cls.__qualname__ == qualname
    assert cls.__module__ == "core"
    assert cls.__bases__ == (base,)
    assert type(cls) is type


def test_nesting_and_order():
    assert [n for n in vars(Scene) if not n.startswith("__")] == [
        "_Buffer", "_Scanner", "_QueryOp", "Operator", "_Virtual"]
    for name in ("_Location", "DataBucket", "DataJoint", "_QueryOp"):
        assert not hasattr(core, name)
    for name in ("_Location", "DataBucket", "DataJoint"):
        assert not hasattr(Scene, name)
    own = [n for n in vars(Scene._Buffer) if n not in ("__dict__", "__weakref__")]
    assert own[-2:] == ["DataBucket", "DataJoint"]
    assert [n for n in vars(Scene._Virtual) if not n.startswith("__")][-1] == "_Location"


def test_docstrings():
    assert Scene.__doc__ == ("The namespace contains classes to communicate\n"
                             "    with the opened scene in dcc application.\n    ")
    assert Scene._QueryOp.__doc__ == "An abstract class to get hierarchy info from the scene."
    assert Scene.Operator.__doc__ == "An abstract class to communicate with the scene."
    assert Scene._Virtual._Location.__doc__ == "A short description of the scene object."
    assert Scene._Buffer.DataJoint.__doc__.startswith(
        "A data class to describe a single item in the hierarchy data.\n\n            Args:\n")
    assert Scene._Buffer.DataJoint.__doc__.endswith("color (str): hex color\n            ")
    assert Scene.Operator.get_type.__doc__ is None


SIGNATURES = {
    Scene._Buffer: [
        ("__init__", "(self, operator, virtual, hierarchy)"),
        ("__contains__", "(self, bucket)"),
        ("get", "(self)"), ("set", "(self, data)"), ("add", "(self, data)"),
        ("remove", "(self, item)"), ("load", "(self)"),
        ("rename", "(self, source, target)"), ("repath", "(self, source, target)"),
        ("clear", "(self, selected=False)"), ("_clear", "(self, array)"),
        ("erase", "(self)"), ("update", "(self)"), ("sort", "(self, root=None)"),
        ("exists", "(self)"), ("validate", "(self)"), ("incompatibles", None),
        ("is_valid", "(self)"), ("ghosts_match", "(self)"), ("ghost_match", "(self, bucket)"),
        ("is_match", "(self, _array=None)"), ("get_path_groups", "(self)"),
        ("get_roots", "(joint)"), ("get_checked", "(self)"), ("encode", "(data)"),
        ("decode", "(self, data)"), ("_decode", "(self, data)"),
    ],
    Scene._Buffer.DataBucket: [
        ("__init__", "(self, joint, name=None, checked=True, opened=True)"),
        ("name", None), ("__hash__", "(self)"), ("__eq__", "(self, other)"), ("data", None),
        ("get_joints", "(self, joint=None)"),
    ],
    Scene._Buffer.DataJoint: [
        ("__init__",
         "(self, stamp='', name='', path='|', type='', children=None, icon='', color='none')"),
        ("__hash__", "(self)"), ("__eq__", "(self, other)"), ("data", None),
        ("is_ghost", "(self)"),
    ],
    Scene._Scanner: [
        ("__init__", "(self, api, operator, virtual, hierarchy, buffer, callbacks)"),
        ("reload_buffer", "(self)"), ("_reload_bucket", "(self, bucket)"),
        ("upload_buffer", "(self, append=False)"), ("_find_scope_roots", "(self, scene_roots)"),
        ("_find_scope_root", "(self, path, ghost, scene_roots)"), ("_scan", "(self, roots)"),
        ("_filter", "(self, buckets)"), ("_load", "(self, roots, pattern=None)"),
        ("_choose_name", "(data)"),
    ],
    Scene._QueryOp: [
        ("object_exists", "(self, path)"), ("get_type", "(self, path)"),
        ("get_parent", "(self, path)"), ("get_children", "(self, path)"),
    ],
    Scene.Operator: [
        ("TYPE_MAPPING", None), ("type_mapping", None), ("__init__", "(self)"),
        ("map_type", "(self, name)"), ("object_exists", "(self, path)"),
        ("get_type", "(self, path)"), ("get_parent", "(self, path)"),
        ("get_children", "(self, path)"), ("get_selection", "(self)"),
        ("get_selection_roots", "(self)"), ("select", "(self, *paths)"),
        ("selection_manager", "()"), ("register_scene_opened_callback", "(self, function)"),
        ("register_shutdown_callback", "(self, function)"), ("delete_callbacks", "(self)"),
        ("export", "(self, roots, file_path, type, args, automatic_uv=False, "
                   "triangulate=False, reset_xforms=False)"),
        ("get_current_file", "(self)"),
        ("directory_dialog", "(self, starting='~', caption='')"),
        ("file_dialog", "(self, starting='~', caption='', file_filter='')"),
        ("query_filedata", "(self)"), ("embed_filedata", "(self, data)"),
        ("erase_filedata", "(self)"), ("postscript_scan_append", "(self, joint)"),
        ("postscript_scan_remove", "(self, joint)"), ("name_from_path", "(path)"),
    ],
    Scene._Virtual: [
        ("__init__", "(self, operator)"), ("offload", "(self)"),
        ("upload", "(self, roots, clear=True)"), ("object_exists", "(self, path)"),
        ("get_type", "(self, path)"), ("get_parent", "(self, path)"),
        ("get_children", "(self, path)"), ("get_locations", "(self, roots)"),
    ],
    Scene._Virtual._Location: [
        ("__init__", "(self, name, path, type, children)"), ("__hash__", "(self)"),
        ("__eq__", "(self, other)"),
    ],
}

STATIC = {"get_roots", "encode", "_choose_name", "selection_manager", "name_from_path"}


@pytest.mark.parametrize("cls", list(SIGNATURES), ids=lambda c: c.__qualname__)
def test_members_in_order_with_signatures(cls):
    expected = SIGNATURES[cls]
    declared = [n for n in vars(cls) if n not in ("__module__", "__qualname__", "__doc__",
                                                  "__dict__", "__weakref__")
                and not isinstance(vars(cls)[n], type)]
    assert declared == [name for name, _ in expected]
    for name, signature in expected:
        member = vars(cls)[name]
        if signature is None:
            continue
        assert isinstance(member, staticmethod) == (name in STATIC), name
        assert str(inspect.signature(getattr(cls, name))) == signature, name
        assert getattr(cls, name).__qualname__ == cls.__qualname__ + "." + name


def test_name_property_has_getter_and_setter():
    prop = vars(Scene._Buffer.DataBucket)["name"]
    assert isinstance(prop, property) and prop.fset is not None
    assert isinstance(vars(Scene._Buffer.DataJoint)["data"], property)
    assert vars(Scene._Buffer.DataJoint)["data"].fset is None


# -- the operator -------------------------------------------------------------------------

class Bare(Scene.Operator):
    """A plug-in operator that implements nothing."""


ABSTRACT = [
    ("object_exists", ("|a",)), ("get_type", ("|a",)), ("get_parent", ("|a",)),
    ("get_children", ("|a",)), ("get_selection", ()), ("get_selection_roots", ()),
    ("select", ()), ("select", ("|a", "|b")), ("selection_manager", ()),
    ("register_scene_opened_callback", (print,)), ("register_shutdown_callback", (print,)),
    ("delete_callbacks", ()), ("export", ([], "f", "FBX", {})), ("get_current_file", ()),
    ("directory_dialog", ()), ("file_dialog", ()), ("query_filedata", ()),
    ("embed_filedata", ([],)), ("erase_filedata", ()), ("postscript_scan_append", (None,)),
    ("postscript_scan_remove", (None,)),
]


@pytest.mark.parametrize("name, args", ABSTRACT, ids=[a[0] for a in ABSTRACT])
def test_abstract_members_raise_bare_not_implemented(name, args):
    with pytest.raises(NotImplementedError) as caught:
        getattr(Bare(), name)(*args)
    assert caught.value.args == ()


@pytest.mark.parametrize("name", ["object_exists", "get_type", "get_parent", "get_children"])
def test_query_base_is_abstract(name):
    with pytest.raises(NotImplementedError):
        getattr(Scene._QueryOp(), name)("|a")


def test_selection_manager_is_static_without_receiver():
    with pytest.raises(NotImplementedError):
        Scene.Operator.selection_manager()
    with pytest.raises(TypeError, match=r"^selection_manager\(\) takes 0 positional"):
        Scene.Operator.selection_manager(1)


def test_export_flags_by_keyword_and_required_arguments():
    with pytest.raises(NotImplementedError):
        Bare().export([], "f", "FBX", {}, automatic_uv=True, triangulate=True, reset_xforms=True)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'args'"):
        Bare().export([], "f", "FBX")


@pytest.mark.parametrize("path, name", [
    ("|group1|mesh1", "mesh1"),
    ("root/child", "child"),
    ("a|b/c", "c"),
    ("a/b|c", "c"),
    ("single", "single"),
    ("", ""),
    ("|a|", ""),
    ("a/", ""),
    ("|", ""),
    ("|группа|меш", "меш"),
    ("|a|𝔘𝔫𝔦", "𝔘𝔫𝔦"),
])
def test_name_from_path(path, name):
    result = Scene.Operator.name_from_path(path)
    assert result == name and type(result) is str
    assert Bare().name_from_path(core._str(path)) == name


@pytest.mark.parametrize("value, error", [(None, AttributeError), (5, AttributeError),
                                          (b"a|b", TypeError)])
def test_name_from_path_of_non_text(value, error):
    with pytest.raises(error):
        Scene.Operator.name_from_path(value)


def test_type_mapping_empty_by_default():
    op = Bare()
    assert Scene.Operator.TYPE_MAPPING == {}
    assert Bare.TYPE_MAPPING is Scene.Operator.TYPE_MAPPING
    assert op.map_type("transform") is None
    assert isinstance(op.type_mapping, core.TypeMapping)
    assert op.type_mapping is op.type_mapping
    assert op._type_mapping is op.type_mapping
    assert list(vars(op)) == ["_type_mapping"]


def test_host_table_and_later_changes():
    class Host(Scene.Operator):
        TYPE_MAPPING = {"joint": "transform"}

    assert Host.TYPE_MAPPING is not Scene.Operator.TYPE_MAPPING
    op = Host()
    assert op.map_type("joint") == "transform"
    assert type(op.map_type("joint")) is core._Str
    assert op.map_type("mesh") is None
    mapping = op.type_mapping
    Host.TYPE_MAPPING = {"joint": "mesh"}
    op.TYPE_MAPPING = {"mesh": "mesh"}
    assert op.type_mapping is mapping
    assert op.map_type("joint") == "transform" and op.map_type("mesh") is None


def test_table_read_through_the_instance():
    class Host(Scene.Operator):
        def __init__(self):
            self.TYPE_MAPPING = {"shape": "mesh"}
            super().__init__()

    assert Host().map_type("shape") == "mesh"


def test_constructor_without_a_table_fails():
    class Broken(Scene.Operator):
        TYPE_MAPPING = None

    with pytest.raises(AttributeError):
        Broken()


def test_without_base_constructor_no_type_mapping():
    class Lazy(Scene.Operator):
        def __init__(self):
            pass

    with pytest.raises(AttributeError):
        Lazy().type_mapping


def test_fake_operator_honours_the_contract():
    scene = scene_from_text("""
        group1
          mesh1 : mesh
        lonely : locator
    """)
    op = FakeOperator(scene, selection=["|group1|mesh1", "|lonely"])
    assert isinstance(op, Scene.Operator)
    assert op.object_exists("|group1|mesh1") and not op.object_exists("|nothing")
    assert op.get_type("|lonely") == "locator"
    assert op.get_parent("|group1|mesh1") == "|group1" and not op.get_parent("|group1")
    assert op.get_children("|group1") == ["|group1|mesh1"]
    assert op.get_children("|group1") is not op.get_children("|group1")
    assert op.get_selection_roots() == ["|group1", "|lonely"]
    assert op.map_type("lodGroup") == "lodGroup"
    with op.selection_manager():
        assert op.manager_depth == 1
    assert op.manager_entries == 1 and op.manager_depth == 0
