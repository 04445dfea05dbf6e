"""The `_Hierarchy` namespace: classes, nesting, docstrings and member signatures."""
import inspect

import pytest

import core

H = core._Hierarchy

# class path -> (docstring, [(member, kind, parameters)]); kinds: m method, s static, p property
TABLE = {
    "_Hierarchy": ("Compare algorithm of a single hierarchy with the specific pattern.", [
        ("pattern", "p", ""), ("search", "p", ""),
        ("__init__", "m", "self, query_operator, check_classes"), ("root_scopes", "m", "self, roots"),
        ("ghost_scope_match", "m", "self, roots"), ("is_ghost_root", "m", "self, ghost, path"),
        ("mask", "m", "self, roots"), ("is_valid", "m", "self, roots"),
        ("find_anchors", "m", "self"), ("_hierarchy_runner", "m", "self, function, pattern"),
        ("match", "m", "self, roots, pattern"), ("_is_optional", "s", "pattern"),
        ("_is_deadlock", "s", "response")]),
    "_Hierarchy.Pattern": ("A class to describe hierarchy pattern.", [
        ("__init__", "m", "self, check_classes"), ("set", "m", "self, project_settings_record"),
        ("_set_rules", "m", "self, rules"), ("_set_hierarchy", "m", "self, pattern, root=None"),
        ("get", "m", "self"), ("get_checklist", "m", "self, stamp"), ("get_ghost", "m", "self"),
        ("has_ghost", "m", "self"), ("is_verifiable", "m", "self, stamp")]),
    "_Hierarchy.Pattern.Rule": ("A class to describe an item of the hierarchy pattern.", [
        ("__init__", "m", "self, config, checklist"), ("__hash__", "m", "self"),
        ("__eq__", "m", "self, other"), ("get_range", "m", "self"),
        ("is_optional", "m", "self")]),
    "_Hierarchy.Pattern.Scope": ("Connection between a pattern item and its children.", [
        ("__init__", "m", "self, rule, children")]),
    "_Hierarchy.Pattern._Sorter": (
        "A sort algorithm for hierarchy pattern items for more effective search.", [
            ("sort", "s", "pattern"), ("sort_scopes", "s", "pattern"),
            ("create_order", "s", "pattern"), ("change_order", "s", "order"),
            ("has_dependency", "s", "definition, usage"),
            ("shuffle_scopes", "s", "pattern, order")]),
    "_Hierarchy.Pattern._Sorter.Order": (None, [
        ("__init__", "m", "self"), ("append", "m", "self, unit"),
        ("insert", "m", "self, index, unit"), ("reverse", "m", "self"),
        ("__iter__", "m", "self")]),
    "_Hierarchy.Pattern._Sorter.Order.Unit": (None, [
        ("__init__", "m", "self, index"), ("add_definition", "m", "self, text"),
        ("add_usage", "m", "self, text")]),
    "_Hierarchy.Anchor": ("An extended logic for regular expression.", [
        ("find", "s", "text"), ("findall", "s", "text, unpacked=False"),
        ("has_definition", "s", "text"), ("state", "p", ""), ("__init__", "m", "self"),
        ("replace_anchors", "m", "self, expression, path"), ("same_scope", "s", "scope, path"),
        ("match", "m", "self, expression, name, path"),
        ("apply_anchors", "m", "self, expression"), ("unpack_anchor", "s", "expression"),
        ("merge_begins", "s", "anchor, expr_part, expr_source"),
        ("merge_ends", "s", "anchor, expr_part, expr_source"),
        ("has_anchor", "m", "self, expression"), ("has_sub_anchor", "m", "self, expression"),
        ("extract_anchors", "m", "self, expression, name, path"),
        ("get_scope_sorted", "s", "path, array"),
        ("count_shared_symbols", "s", "source, target")]),
    "_Hierarchy.Anchor._State": (None, [
        ("__init__", "m", "self"), ("__hash__", "m", "self"), ("__eq__", "m", "self, other"),
        ("get_hash", "m", "self"), ("__add__", "m", "self, other"), ("apply", "m", "self, clone"),
        ("clone", "m", "self"), ("set", "m", "self, expressions"),
        ("set_expressions", "m", "self, structure"), ("make_hash", "m", "self")]),
    "_Hierarchy.Search": ("Compare algorithm of a single hierarchy layer with the pattern layer.", [
        ("__init__", "m", "self, query_operator"),
        ("layer", "m", "self, roots, scopes, exact=True"),
        ("load_variables", "m", "self, roots, scopes, exact"), ("backup_state", "m", "self"),
        ("reset_state", "m", "self"), ("make_guess", "m", "self"),
        ("scope_match", "m", "self, location, scope"), ("wrong_guess", "m", "self"),
        ("create_response", "m", "self, empty=False")]),
    "_Hierarchy.Search.Result": (None, [
        ("__init__", "m", "self, array=None"), ("is_empty", "m", "self"),
        ("__iter__", "m", "self")]),
    "_Hierarchy.Search.Response": (None, [("__init__", "m", "self, location, scope")]),
}
NESTED = {"_Hierarchy": ["Pattern", "Anchor", "Search"],
          "_Hierarchy.Pattern": ["Rule", "Scope", "_Sorter"],
          "_Hierarchy.Pattern._Sorter": ["Order"], "_Hierarchy.Pattern._Sorter.Order": ["Unit"],
          "_Hierarchy.Anchor": ["_State"], "_Hierarchy.Search": ["Result", "Response"]}


def resolve(path):
    obj = core
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("path", list(TABLE))
def test_class_and_members(path):
    doc, members = TABLE[path]
    cls = resolve(path)
    assert cls.__qualname__ == path and cls.__module__ == "core" and cls.__bases__ == (object,)
    assert cls.__doc__ == doc and type(cls) is type
    own = [name for name in vars(cls) if name not in ("__module__", "__qualname__", "__doc__",
                                                      "__dict__", "__weakref__")]
    names = [m[0] for m in members]
    assert own == names + NESTED.get(path, [])
    for name, kind, params in members:
        raw = vars(cls)[name]
        if kind == "p":
            assert isinstance(raw, property) and raw.fset is None
            continue
        assert isinstance(raw, staticmethod) == (kind == "s")
        fn = raw.__func__ if kind == "s" else raw
        assert str(inspect.signature(fn)) == "(%s)" % params


def test_no_length_where_none_is_declared():
    assert not hasattr(H.Search.Result, "__len__")
    assert not hasattr(H.Pattern._Sorter.Order, "__len__")
    assert not hasattr(H.Pattern._Sorter.Order, "__getitem__")
