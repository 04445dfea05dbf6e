import inspect

import pytest

import core

API_DOC = (
    "A common class to have access to all program components.\n\n    Args:\n"
    "        operator (Scene.Operator): an implementation of the abstract operator class\n"
    "            to communicate with the specific dcc application\n"
    "        environment (Environment): an implementation of the abstract environment class\n"
    "            to read/save settings, send logs and statistics\n"
    "        export_options([Parameters.Options, ...]): an array of exporters as option classes\n"
    "            to generate user interface of the export parameters and switch export function\n"
    "        checks (builtin.ModuleType): root module object with check classes hierarchy\n"
    "            to use them as an embedded set (not pluggable) to build checklist\n    "
)


def members(cls):
    return [k for k in vars(cls) if k not in ("__module__", "__doc__", "__dict__", "__weakref__", "__qualname__")]


@pytest.mark.parametrize(
    "cls, names",
    [
        (core.Api, ["version", "constants", "masks", "logger", "__init__", "shutdown", "_Validator", "_Export", "_Project", "_Scene", "_Http"]),
        (core.Api._Validator, ["queue", "__init__", "_CheckList", "start", "_plan_checks", "_plan_selection_checks", "_plan_project_checks"]),
        (core.Api._Validator._CheckList, ["__init__"]),
        (core.Api._Project, ["_LoadPointer", "__init__", "get_current", "get_clone", "delete_current", "get_empty", "get_headers", "is_active", "is_exists", "load", "_load"]),
        (core.Api._Project._LoadPointer, ["__init__", "same", "other", "edited", "set"]),
        (core.Api._Scene, ["__init__", "_load_states", "_link_buffer", "_load_buffer", "directory_dialog"]),
        (core.Api._Http, ["__init__", "projects_request", "projects_response", "statistics_request", "statistics_response", "no_response"]),
    ],
)
def test_members_in_definition_order(cls, names):
    if cls is core.Api and not hasattr(core.Api, "_Export"):
        names = [n for n in names if n != "_Export"]
    assert members(cls) == names
    assert cls.__module__ == "core"
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize(
    "qualname, doc",
    [
        ("Api", API_DOC),
        ("Api._Validator", "Api component to handle validation process."),
        ("Api._Validator._CheckList", None),
        ("Api._Project", "Api component to manage projects."),
        ("Api._Project._LoadPointer", None),
        ("Api._Scene", "Api component to communicate with the scene."),
        ("Api._Http", "Api component to communicate with the shared server."),
    ],
)
def test_class_names_and_docstrings(qualname, doc):
    cls = core
    for part in qualname.split("."):
        cls = getattr(cls, part)
    assert cls.__qualname__ == qualname
    assert cls.__doc__ == doc


@pytest.mark.parametrize(
    "function, signature",
    [
        (core.Api.__init__, "(self, operator, environment, export_options=None, checks=None)"),
        (core.Api.shutdown, "(self)"),
        (core.Api._Validator.__init__, "(self, api, operator, classes, hierarchy, buffer)"),
        (core.Api._Validator._plan_checks, "(self, mode)"),
        (core.Api._Validator._CheckList.__init__, "(self, api, classes)"),
        (core.Api._Project.__init__, "(self, api, hierarchy)"),
        (core.Api._Project._load, "(self, project_settings)"),
        (core.Api._Project._LoadPointer.same, "(self, settings)"),
        (core.Api._Scene.__init__, "(self, api, operator, virtual, hierarchy, buffer)"),
        (core.Api._Scene.directory_dialog, "(self, start='~')"),
        (core.Api._Http.projects_response, "(self, response)"),
    ],
)
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


@pytest.mark.parametrize(
    "name, doc",
    [
        ("version", "Get version tuple."),
        ("constants", "Get constants namespace."),
        ("masks", "Get masks namespace (type mapped)."),
        ("logger", "Get logger wrapper."),
    ],
)
def test_read_only_properties(name, doc):
    prop = vars(core.Api)[name]
    assert isinstance(prop, property) and prop.fset is None
    assert prop.__doc__ == doc
    assert prop.fget.__qualname__ == "Api." + name
    assert core.Api.shutdown.__doc__ == "Removes all callbacks that were registered on initializing."


def test_nested_classes_are_not_module_names():
    for name in ("_CheckList", "_LoadPointer", "_Validator", "_Scene", "_Http"):
        assert not hasattr(core, name)


def test_load_pointer_compares_file_name_then_edit_time():
    class Doc:
        def __init__(self, filename, edit_timestamp):
            self.filename, self.edit_timestamp = filename, edit_timestamp

    pointer = core.Api._Project._LoadPointer()
    assert (pointer.filename, pointer.timestamp) == (None, None)
    assert pointer.other(Doc("", 0.0)) and not pointer.same(Doc("", 0.0))
    pointer.set(Doc("a.json", 5.0))
    assert pointer.same(Doc("a.json", 5.0))
    assert not pointer.same(Doc("a.json", 5.5)) and pointer.edited(Doc("a.json", 5.5))
    assert pointer.other(Doc("b.json", 5.0)) and not pointer.same(Doc("b.json", 5.0))
