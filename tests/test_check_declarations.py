"""The declared surface of `Structure` and `Check`: class tree, members in order, their kinds
and parameter lists."""
import inspect

import pytest

import core

STUB = "(see check.pyi stub file)"

# (class, base, docstring, [(member, kind, signature)]) in definition order; nested classes
# appear as ("<class>", name).
DECLARATIONS = {
    "Structure": (object, None, [("<class>", "NamedBuffer")]),
    "Structure.NamedBuffer": (list, STUB, [
        ("__init__", "method", "(self, name='', items=())"),
        ("clear", "method", "(self)"),
        ("length", "property", "(self)"),
        ("is_empty", "method", "(self)"),
        ("has_issues", "method", "(self)"),
    ]),
    "Check": (object, None, [("<class>", "Base"), ("<class>", "_Classes"), ("<class>", "_List"),
                             ("<class>", "_Queue")]),
    "Check.Base": (object, STUB, [
        ("class_id", "data", ""), ("long_name", "data", ""), ("short_name", "data", ""),
        ("description", "data", ""), ("category", "data", ""), ("sort_index", "data", 0),
        ("scene_oriented", "data", False), ("could_be_fixed", "data", False),
        ("could_be_selected", "data", False), ("result", "data", []),
        ("parameters", "static", "()"),
        ("check", "method", "(self, path, parameters)"),
        ("fix_result", "method", "(self, path, parameters)"),
        ("select_result", "method", "(self)"),
        ("result_message", "method", "(self)"),
    ]),
    "Check._Classes": (object, None, [
        ("__init__", "method", "(self, directories)"),
        ("__iter__", "method", "(self)"),
        ("get", "method", "(self, class_id)"),
        ("get_denied", "method", "(self)"),
        ("reload", "method", "(self)"),
        ("_search", "method", "(self, directory, container=None, scope='')"),
        ("_load_module", "method", "(self, importer, name, scope)"),
        ("_sort", "method", "(self, array)"),
    ]),
    "Check._List": (object, None, [
        ("categories", "property", "(self)"),
        ("config", "property", "(self)"),
        ("preset", "property", "(self)"),
        ("__init__", "method", "(self, classes, presets=None, config=None)"),
        ("__iter__", "method", "(self)"),
        ("iterator", "method", "(self, enabled=False)"),
        ("is_empty", "method", "(self)"),
        ("get", "method", "(self, enabled=True, scene_oriented=False)"),
        ("load", "method", "(self, config)"),
        ("save", "method", "(self)"),
        ("clear", "method", "(self)"),
        ("<class>", "Control"),
        ("<class>", "Category"),
        ("_build_categories", "method", "(self)"),
    ]),
    "Check._List.Control": (object, None, [
        ("__init__", "method", "(self, _class)"),
        ("description", "property", "(self)"),
        ("load", "method", "(self, state)"),
        ("save", "method", "(self)"),
        ("clear", "method", "(self)"),
    ]),
    "Check._List.Category": (object, None, [
        ("__init__", "method", "(self, name)"),
        ("__iter__", "method", "(self)"),
        ("add", "method", "(self, control)"),
    ]),
    "Check._Queue": (object, None, [
        ("__init__", "method", "(self)"),
        ("__iter__", "method", "(self)"),
        ("__len__", "method", "(self)"),
        ("add", "method", "(self, task)"),
        ("clear", "method", "(self)"),
        ("is_empty", "method", "(self)"),
        ("fix_all", "method", "(self)"),
        ("fix_exists", "method", "(self)"),
        ("<class>", "Task"),
    ]),
    "Check._Queue.Task": (object, None, [
        ("__init__", "method", "(self, path, check_controls, name=None, icon=None)"),
        ("empty", "property", "(self)"),
        ("status", "property", "(self)"),
        ("<class>", "Result"),
    ]),
    "Check._Queue.Task.Result": (object, None, [
        ("name", "property", "(self)"),
        ("status", "property", "(self)"),
        ("could_be_fixed", "property", "(self)"),
        ("could_be_selected", "property", "(self)"),
        ("scene_oriented", "property", "(self)"),
        ("__init__", "method",
         "(self, path, check_class, parameter_task, statistics, operator, single=True)"),
        ("check", "method", "(self)"),
        ("fix_result", "method", "(self)"),
        ("select_result", "method", "(self)"),
        ("result_message", "method", "(self)"),
        ("<class>", "List"),
    ]),
    "Check._Queue.Task.Result.List": (object, None, [
        ("__init__", "method", "(self)"),
        ("__iter__", "method", "(self)"),
        ("__len__", "method", "(self)"),
        ("add", "method", "(self, result)"),
    ]),
}


def resolve(path):
    value = core
    for part in path.split("."):
        value = getattr(value, part)
    return value


@pytest.mark.parametrize("path", sorted(DECLARATIONS))
def test_declared_class(path):
    base, doc, members = DECLARATIONS[path]
    cls = resolve(path)
    assert cls.__bases__ == (base,) and type(cls) is type
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("core", path, doc)
    own = [name for name in vars(cls) if name not in
           ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")]
    assert own == [member[1] if member[0] == "<class>" else member[0] for member in members]
    for member in members:
        if member[0] == "<class>":
            continue
        name, kind, expected = member
        value = vars(cls)[name]
        if kind == "data":
            assert value == expected and type(value) is type(expected) or name == "result"
        elif kind == "property":
            assert isinstance(value, property) and value.fset is None
            assert str(inspect.signature(value.fget)) == expected
        elif kind == "static":
            assert isinstance(value, staticmethod)
            assert str(inspect.signature(value.__func__)) == expected
        else:
            assert str(inspect.signature(value)) == expected
            assert value.__qualname__ == f"{path}.{name}"
