"""The `_Settings` namespace as plug-ins and subclasses see it: nesting, bases, member kinds
and parameter lists."""
import inspect

import pytest

import core

S = core._Settings

CLASSES = {
    "_Settings": (S, object, ["approved_name", "is_approved", "data", "__init__", "_read",
                              "write", "Workspace", "Export", "URLs", "Server", "Check"]),
    "_Settings.Workspace": (S.Workspace, object, ["__init__", "data"]),
    "_Settings.Export": (S.Export, object, ["__init__", "data"]),
    "_Settings.URLs": (S.URLs, object, ["__init__", "host", "port", "path", "Path", "home",
                                        "latest", "documentation", "documentation_editor",
                                        "feedback"]),
    "_Settings.URLs.Path": (S.URLs.Path, object, ["__init__", "format_scope", "latest",
                                                  "documentation", "feedback"]),
    "_Settings.Server": (S.Server, object, ["__init__", "host", "port", "_set_environment",
                                            "data"]),
    "_Settings.Check": (S.Check, object, ["State", "__init__", "empty", "data", "Config",
                                          "Directory", "Presets"]),
    "_Settings.Check.State": (S.Check.State, object, ["__init__", "data"]),
    "_Settings.Check.Config": (S.Check.Config, object, [
        "empty", "is_empty", "__init__", "__eq__", "__iter__", "__len__", "_load", "mask",
        "clone", "apply", "data", "get"]),
    "_Settings.Check.Directory": (S.Check.Directory, str, ["__new__", "name", "enabled",
                                                           "locked", "data", "List"]),
    "_Settings.Check.Directory.List": (S.Check.Directory.List, list, [
        "data", "__init__", "__add__", "embed", "register", "insert", "append", "_is_approved",
        "extend"]),
    "_Settings.Check.Presets": (S.Check.Presets, object, [
        "Set", "Editor", "names", "__init__", "__iter__", "__len__", "sync_applied", "_load",
        "add", "pop", "sort", "data"]),
    "_Settings.Check.Presets.Set": (S.Check.Presets.Set, object, [
        "load", "__init__", "__eq__", "__len__", "stamp", "name", "config", "data"]),
    "_Settings.Check.Presets.Editor": (S.Check.Presets.Editor, object, [
        "names", "__init__", "_config_loaded", "create", "upload", "apply", "erase",
        "sync_applied"]),
}


@pytest.mark.parametrize("qualname", list(CLASSES))
def test_class_nesting_bases_and_member_order(qualname):
    cls, base, members = CLASSES[qualname]
    assert cls.__qualname__ == qualname and cls.__module__ == "core"
    assert cls.__bases__ == (base,) and type(cls) is type and cls.__doc__ is None
    own = [name for name in vars(cls) if name not in (
        "__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__hash__", "__slotnames__",
        "version")]
    assert own == members


@pytest.mark.parametrize("member, kind, signature", [
    (S.__dict__["approved_name"], staticmethod, "(text, none=False, method='EN_RU')"),
    (S.__dict__["is_approved"], staticmethod, "(text, method='EN_RU')"),
    (S.__dict__["__init__"], None, "(self, environment)"),
    (S.Check.__dict__["empty"], classmethod, "(cls, class_id)"),
    (S.Check.__dict__["__init__"], None, "(self, class_id, enabled, opened, parameters)"),
    (S.Check.Config.__dict__["mask"], None, "(self, *class_id)"),
    (S.Check.Config.__dict__["get"], None, "(self, class_id, force=False)"),
    (S.Check.Config.__dict__["empty"], classmethod, "(cls)"),
    (S.Check.Directory.__dict__["__new__"], staticmethod,
     "(cls, name, path, enable=True, locked=False)"),
    (S.Check.Directory.List.__dict__["register"], None, "(self, name, path, enable=True)"),
    (S.Check.Presets.__dict__["__init__"], None, "(self, data=None)"),
    (S.Check.Presets.Set.__dict__["load"], classmethod, "(cls, presets, data)"),
    (S.Check.Presets.Set.__dict__["__init__"], None,
     "(self, presets, name, config, stamp=None, changed=None)"),
    (S.URLs.Path.__dict__["format_scope"], staticmethod, "(scope)"),
])
def test_member_kinds_and_parameters(member, kind, signature):
    if kind is not None:
        assert type(member) is kind
        member = member.__func__
    assert str(inspect.signature(member)) == signature


@pytest.mark.parametrize("cls, name, setter", [
    (S.Server, "host", "name"), (S.Server, "port", "number"),
    (S.Check.Directory, "enabled", "enabled"), (S.Check.Presets.Set, "name", "name"),
    (S.Check.Presets.Set, "config", "config")])
def test_writable_properties_name_their_value(cls, name, setter):
    prop = cls.__dict__[name]
    assert isinstance(prop, property)
    assert list(inspect.signature(prop.fset).parameters) == ["self", setter]


def test_version_and_class_methods_follow_the_class():
    assert S.version == 4

    class Config(S.Check.Config):
        pass

    class Set(S.Check.Presets.Set):
        pass

    assert type(Config.empty()) is Config
    assert type(Set.load(S.Check.Presets(), {"name": "x"})) is Set
    assert S.Check.Config.__hash__ is None and S.Check.Presets.Set.__hash__ is None


def test_subclasses_without_calling_the_base_constructor():
    class Mine(S.Check.Presets):
        def __init__(self):
            pass

    with pytest.raises(AttributeError):
        len(Mine())
    with pytest.raises(AttributeError):
        Mine().data
