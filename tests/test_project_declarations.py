"""The `_Project` namespace as declared: nesting, member order, kinds and parameters."""
import inspect

import pytest

import core

P = core._Project
S = P.Settings

MEMBERS = {
    P.Header: "__init__ name filename edit_timestamp compatible __str__",
    P.Collection: "names headers __init__ __iter__ _load _load_file get save_project _save_project "
                  "is_approved get_file get_empty create_http_request accept_http_response "
                  "_erase_project HttpRequest HttpResponse",
    P.Collection.HttpRequest: "headers __init__ __iter__ target projects __str__ __bytes__",
    P.Collection.HttpResponse: "headers __init__ __iter__ __eq__ __ne__ projects accepted _decode "
                               "_content",
    S: "version Record Rule predefined_rules init _open __init__ __eq__ directory filename name "
       "description target history path compatible _ensure_filename apply __iter__ delete "
       "get_record_promise clone clear_name clear_filename save mark_edited reload write "
       "is_outdated data",
    S.Record: "emtpy __init__ __eq__ _apply select is_selected is_promise is_changed reset clone "
              "save clear_author clear_comment clear_timestamp data Export History",
    S.Record.Export: "__init__ get_options set_options data",
    S.Record.History: "EditToggle __init__ __iter__ pointer edit_toggle clear bake load "
                      "_get_pointer get_record select_record save_record _is_timestamp data",
    S.Record.History.EditToggle: "__init__ __iter__ current switch clear update set_promise",
    S.Rule: "data name stamp regex types range __init__ is_ghost Range List Tree",
    S.Rule.Range: "__init__ __eq__ data",
    S.Rule.List: "predefined data names __init__ is_empty sync_names has_unique_name rename "
                 "__iter__ reorder get append has_ghost remove",
    S.Rule.Tree: "_Node Node Root",
    S.Rule.Tree._Node: "__init__ __str__ clear append remove create_node",
    S.Rule.Tree.Node: "__init__ __str__",
    S.Rule.Tree.Root: "is_empty is_root data load",
}


@pytest.mark.parametrize("cls", list(MEMBERS), ids=lambda c: c.__qualname__)
def test_members_in_definition_order(cls):
    own = [k for k in vars(cls) if k not in ("__module__", "__qualname__", "__doc__", "__dict__",
                                              "__weakref__", "__hash__")]
    assert own == MEMBERS[cls].split()
    assert cls.__module__ == "core" and cls.__doc__ is None


def test_namespace():
    assert [k for k in vars(P) if not k.startswith("__")] == ["Header", "Collection", "Settings"]
    assert S.Rule.Tree.Node.__bases__ == (S.Rule.Tree._Node,)
    assert S.Rule.Tree.Root.__bases__ == (S.Rule.Tree._Node,)
    assert P.Collection.HttpResponse.__qualname__ == "_Project.Collection.HttpResponse"
    assert S.version == 3 and type(S.version) is int
    for cls in (S, S.Record, S.Rule.Range, P.Collection.HttpResponse):
        assert cls.__hash__ is None


@pytest.mark.parametrize("name, kind", [
    ("predefined_rules", staticmethod), ("init", classmethod), ("_open", staticmethod),
])
def test_kinds(name, kind):
    assert isinstance(vars(S)[name], kind)
    assert isinstance(vars(S.Record)["emtpy"], classmethod)
    assert isinstance(vars(S.Record.History)["_is_timestamp"], staticmethod)
    assert isinstance(vars(S.Rule.List)["predefined"], staticmethod)
    assert isinstance(vars(S.Rule.Tree._Node)["create_node"], staticmethod)


@pytest.mark.parametrize("function, signature", [
    (S.__init__, "(self, related_collection, directory, filename, file_data)"),
    (S.Record.__init__, "(self, history, data, timestamp=0)"),
    (S.Rule.List.reorder, "(self, *rules)"),
    (S.Rule.Tree.Node.__init__, "(self, rule, children=None)"),
    (P.Collection.__init__, "(self, api, target)"),
    (S.Rule.List.predefined, "()"),
])
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


@pytest.mark.parametrize("cls, prop, setter", [
    (S, "name", "text"), (S, "description", "text"), (S.Rule, "name", "text"),
    (S.Rule, "stamp", "text"), (S.Rule, "regex", "text"), (S.Rule, "types", "types"),
    (S.Record.History, "pointer", "timestamp"),
])
def test_properties_with_setters(cls, prop, setter):
    p = vars(cls)[prop]
    assert isinstance(p, property) and p.fset is not None
    assert list(inspect.signature(p.fset).parameters) == ["self", setter]
    assert p.fget.__qualname__ == p.fset.__qualname__ == f"{cls.__qualname__}.{prop}"


def test_headers_dictionaries():
    req, resp = P.Collection.HttpRequest.headers, P.Collection.HttpResponse.headers
    assert req is not resp and req == resp == {"Content-type": "application/json"}
    (key, value), = req.items()
    assert type(key) is core._Str and type(value) is core._Str
