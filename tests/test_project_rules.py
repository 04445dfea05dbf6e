"""Project rules, their count ranges, rule lists and pattern trees."""
import re

import pytest

import core
from support.projects import rule_form

Rule = core._Project.Settings.Rule
Range = Rule.Range
RuleList = Rule.List
Tree = Rule.Tree


def test_rule_from_empty_form_has_defaults_and_stores_them_in_order():
    rule = Rule({})
    assert re.fullmatch("[0-9a-f]{16}", rule.stamp)
    assert isinstance(rule.stamp, core._Str) and isinstance(rule.name, core._Str)
    data = rule.data
    assert list(data) == ["stamp", "name", "regex", "types", "checklist", "range", "color", "icon"]
    assert data == {"stamp": rule.stamp, "name": "name", "regex": "", "types": [],
                    "checklist": {}, "range": [1, 1], "color": "#000000", "icon": ""}
    assert Rule({}).stamp != rule.stamp


def test_complete_form_round_trips_except_disabled_checks():
    form = rule_form(name="Mesh", regex="m_.+", types=["mesh"], range=[0, 99], color=None,
                     icon="Render",
                     checklist={"a.A": {"enabled": True, "opened": True, "parameters": []},
                                "b.B": {"enabled": False, "opened": False, "parameters": []}})
    rule = Rule(form)
    expected = dict(form, checklist={"a.A": {"enabled": True, "opened": True, "parameters": []}})
    assert rule.data == expected
    assert rule.color is None
    assert rule.types is form["types"] and rule.data["types"] is rule.types


@pytest.mark.parametrize("member, stored, kept", [
    ("stamp", 42, None), ("stamp", None, None), ("name", None, "name"), ("name", 5, "name"),
    ("regex", [], ""), ("types", None, []),
])
def test_stored_values_of_the_wrong_kind_leave_defaults(member, stored, kept):
    rule = Rule({member: stored})
    value = getattr(rule, member)
    if kept is None:
        assert re.fullmatch("[0-9a-f]{16}", value)
    else:
        assert value == kept


def test_setters_take_text_only():
    rule = Rule({"name": "A"})
    rule.name = 5
    assert rule.name == "A"
    rule.name = ""
    assert rule.name == ""
    rule.stamp = "x"
    assert rule.stamp == "x" and type(rule.stamp) is core._Str
    rule.types = None
    assert rule.types == []
    rule.types = "mesh"
    assert rule.types == "mesh"
    with pytest.raises(AttributeError):
        rule.range = Range(1, 1)


@pytest.mark.parametrize("data", [[], "x", None, 5])
def test_rule_needs_a_mapping(data):
    with pytest.raises(TypeError):
        Rule(data)


@pytest.mark.parametrize("pair", [[1], [1, 2, 3], 5, None])
def test_a_range_must_come_apart_into_two_values(pair):
    with pytest.raises((TypeError, ValueError)):
        Rule({"range": pair})


def test_checklist_must_be_a_mapping():
    with pytest.raises(Exception):
        Rule({"checklist": [1]})


@pytest.mark.parametrize("parameters", ["text", {"a": 1}, [1, 2], [{"as_info": False}, "x"]])
def test_stored_parameters_of_the_wrong_shape_fall_back_to_the_defaults(parameters, root_records):
    form = {"checklist": {"c.C": {"enabled": True, "opened": False, "parameters": parameters}}}
    rule = Rule(form)
    assert rule.data["checklist"] == {"c.C": {"enabled": True, "opened": False, "parameters": []}}
    assert form["checklist"]["c.C"]["parameters"] is parameters  # the stored form is untouched
    assert any(m.startswith("TypeError: ") and "c.C" in m for m in root_records.settle())


def test_ghost_is_the_exact_name():
    rule = Rule({"name": "ghost"})
    assert rule.is_ghost()
    rule.name = "Ghost"
    assert not rule.is_ghost()
    assert not Rule({"name": "ghost "}).is_ghost()


def test_range_equality_and_data():
    assert Range(1, 1) == Range(1, 1)
    assert not (Range(1, 1) != Range(1, 1))
    assert Range(1, 1) != [1, 1]
    r = Range(2, 1)
    assert (r.minimum, r.maximum, r.data) == (2, 1, [2, 1])


# Rule lists


def names_of(rules):
    return [r.name for r in rules]


def test_list_keeps_stored_order_and_duplicate_names():
    rules = RuleList([rule_form("N", "a" * 16), rule_form("N", "b" * 16)])
    assert [r["stamp"] for r in rules.data] == ["a" * 16, "b" * 16]
    assert rules.names == ["N", "N"]
    first, second = list(rules)
    assert not rules.has_unique_name(first)
    new = Rule({"name": "N"})
    assert rules.append(new) is core.Constants.Plugin.Status.Success
    assert new.name == "N0"
    assert rules.remove(first) is True
    # N is no longer in the names in use although `second` still bears it
    other = Rule({"name": "N"})
    rules.append(other)
    assert other.name == "N"


@pytest.mark.parametrize("in_use, expected", [
    ([], "N"), (["N"], "N0"), (["N", "N0"], "N1"), (["N", "N1"], "N2"),
])
def test_append_makes_names_unique_by_the_highest_number(in_use, expected):
    rules = RuleList([rule_form(n, stamp=f"{i:016x}") for i, n in enumerate(in_use)])
    rule = Rule({"name": "N"})
    rules.append(rule)
    assert rule.name == expected


def test_predefined_rules_and_the_single_ghost():
    first, second = RuleList.predefined(), RuleList.predefined()
    assert first.names == second.names == ["empty", "ghost", "render"]
    stamps = {r.stamp for r in first} | {r.stamp for r in second}
    assert len(stamps) == 6 and first.has_ghost()
    ghost = Rule({"name": "ghost"})
    assert first.append(ghost) is False and ghost.name == "ghost"
    render = Rule({"name": "render"})
    assert first.append(render) is True and render.name == "render0"
    forms = {r["name"]: r for r in first.data}
    assert forms["ghost"]["range"] == [0, 99] and forms["render"]["types"] == ["mesh"]
    assert forms["empty"]["icon"] == "Something"


def test_remove_and_has_unique_name_go_by_identity():
    rules = RuleList([rule_form("A", "a" * 16)])
    (a,) = rules
    assert rules.has_unique_name(a)
    twin = Rule(rule_form("A", "a" * 16))
    assert not rules.has_unique_name(twin)
    assert rules.remove(twin) is False
    assert rules.get("a" * 16) is a and rules.get("c" * 16) is None


def test_rename_updates_the_names_in_use():
    rules = RuleList([rule_form("A", "a" * 16)])
    (a,) = rules
    rules.rename(a, "B")
    fresh = Rule({"name": "A"})
    rules.append(fresh)
    assert (a.name, fresh.name) == ("B", "A")


@pytest.mark.parametrize("order, expected", [
    ((), "pqr"), (("x",), "pqr"), (("r",), "rqp"), (("r", "p", "q"), "rpq"), (("q", "q"), "qrp"),
    (("stranger",), "rqp"),
])
def test_reorder(order, expected):
    rules = RuleList([rule_form(n, stamp=n * 16) for n in "pqr"])
    by_name = {r.name: r for r in rules}
    stranger = Rule(rule_form("s", "s" * 16))
    args = [stranger if n == "stranger" else by_name.get(n, n) for n in order]
    rules.reorder(*args)
    assert "".join(names_of(rules)) == expected


def test_empty_list():
    rules = RuleList([])
    assert rules.is_empty() and rules.names == [] and rules.data == []


# Pattern trees


@pytest.fixture
def rules():
    return RuleList([rule_form(n, stamp=n * 16) for n in "ABCD"])


def node(stamp, *children, **extra):
    return dict({"stamp": stamp * 16, "children": list(children)}, **extra)


def test_tree_load_drops_unknown_subtrees_with_one_warning(rules, root_records):
    data = [node("A", node("B")), node("X", node("C"), node("D")), {"stamp": "C" * 16},
            node("A", extra=1)]
    root = Tree.Root()
    root.load(data, rules)
    assert root.data == [node("A", node("B")), node("C"), node("A")]
    assert root.children[0].rule is root.children[2].rule is rules.get("A" * 16)
    assert root_records.settle().count("Incompatible Hierarchy Settings") == 1


@pytest.mark.parametrize("data", [[1], [node("A", 5)], [node("A", "x")], 7, None])
def test_tree_load_of_the_wrong_shape_raises(rules, data):
    with pytest.raises((TypeError, AttributeError)):
        Tree.Root().load(data, rules)


def test_tree_editing_goes_by_identity(rules):
    a, b, c, _ = list(rules)
    root = Tree.Root()
    na, nb = Tree.Root.create_node(a), Tree.Node.create_node(b)
    root.append(na)
    root.append(na)
    na.append(nb)
    nb.append(Tree.Node(c))
    assert len(root.children) == 1 and root.is_root(a) and not root.is_root(b)
    root.remove(Tree.Node(a))
    assert len(root.children) == 1
    root.clear()
    assert root.is_empty() and na.children == [] and nb.children == []


def test_node_children_list():
    passed = []
    assert Tree.Node(None, passed).children is not passed
    passed = [Tree.Node(None)]
    assert Tree.Node(None, passed).children is passed


def test_text_forms(rules):
    root = Tree.Root()
    root.load([node("A", node("B"), node("C")), node("D")], rules)
    assert str(root.children[1]) == "D\n"
    assert str(root.children[0]) == "A\n  B\n  C"
    assert str(root) == "A\n  B\n  C\nD\n"
    deep = Tree.Root()
    deep.load([node("A", node("B", node("C"))), node("D")], rules)
    assert str(deep.children[0]) == "A\n  B\n    C"
    empty_named = Rule({"name": ""})
    assert str(Tree.Node(rules.get("A" * 16), [Tree.Node(empty_named)])) == "A\n"
    assert str(Tree.Root()) == ""


def test_a_tree_placed_below_itself_raises_instead_of_overflowing(rules):
    a = Tree.Node(rules.get("A" * 16))
    a.children.append(a)
    root = Tree.Root()
    root.append(a)
    with pytest.raises(RecursionError):
        root.data
    with pytest.raises(RecursionError):
        str(root)
