"""Pattern rules and scopes, the pattern set from a project record, and the scope sorter."""
import pytest

import core
from support.patterns import Node, Range, Record, check_lists, ghost_rule, record, rule  # noqa: F401

Pattern = core._Hierarchy.Pattern
Rule, Scope, Sorter = Pattern.Rule, Pattern.Scope, Pattern._Sorter


def prule(name="r", regex="", types=(), minimum=1, maximum=1, **kw):
    return Rule(rule(name, regex, types, minimum, maximum, **kw), "checklist")


# -- rules ----------------------------------------------------------------------------------


@pytest.mark.parametrize("minimum, maximum, counts, optional", [
    (1, 1, {1}, False), (0, 0, {0}, True), (0, 99, set(range(100)), True), (2, 1, set(), False),
    (-1, 3, {-1, 0, 1, 2, 3}, True),
])
def test_range_and_optional(minimum, maximum, counts, optional):
    r = prule(minimum=minimum, maximum=maximum)
    assert r.get_range() == counts and r.is_optional() is optional


def test_rule_takes_over_the_project_rule():
    config = rule("arm", "arm.*", ["mesh"], 0, 2, icon="Arm", color="#123456")
    r = Rule(config, "the checklist")
    assert list(vars(r)) == ["stamp", "name", "icon", "color", "regex", "types", "range",
                             "checklist"]
    assert (r.stamp, r.name, r.icon, r.color, r.regex) == (
        config.stamp, "arm", "Arm", "#123456", "arm.*")
    assert r.types is config.types and r.range is config.range
    config.range.maximum = 5
    assert r.get_range() == set(range(6))


def test_rule_equality_and_hash():
    config = rule("arm", "arm.*", ["mesh", "locator"])
    a, b = Rule(config, "one"), Rule(config, "two")
    assert a == b and hash(a) == hash(b) and not (a != b)
    c = Rule(rule("arm", "arm.*", ["mesh", "locator"], stamp=config.stamp, icon="X",
                  color="#000"), None)
    assert a == c
    d = Rule(rule("arm", "arm.*", ["locator", "mesh"], stamp=config.stamp), None)
    assert a != d and hash(a) == hash(d)
    e = Rule(rule("arm", "arm.*", ["mesh", "locator"], 0, 1, stamp=config.stamp), None)
    assert a != e
    assert a != config and a != "arm" and {a: 1}[b] == 1


def test_a_huge_range_is_refused_rather_than_listed():
    with pytest.raises(MemoryError):
        prule(minimum=0, maximum=10 ** 12).get_range()
    assert prule(minimum=0, maximum=10 ** 12).is_optional()


# -- the pattern ----------------------------------------------------------------------------


def tree_names(scopes):
    return [(s.rule.name, tree_names(s.children)) if s.children else s.rule.name for s in scopes]


def test_empty_pattern(check_lists):
    p = Pattern(["classes"])
    assert list(vars(p)) == ["check_classes", "_rules", "_hierarchy"]
    top = p.get()
    assert top == [] and p.get_ghost() is None and p.has_ghost() is False
    assert p.get_checklist("x") is None and p.is_verifiable("x") is False
    p.set(record())
    assert p.get() is top and p.get() == [] and p._rules == {}


def test_set_builds_rules_checklists_and_scopes(check_lists):
    classes = list(check_lists)
    p = Pattern(classes)
    arm = rule("arm", enabled=["a"])
    hand = rule("hand")
    p.set(record((arm, [hand]), rule("leg")))
    assert tree_names(p.get()) == [("arm", ["hand"]), "leg"]
    assert set(p._rules) == {arm.stamp, hand.stamp, p.get()[1].rule.stamp}
    checklist = p.get_checklist(arm.stamp)
    assert isinstance(checklist, core.Check._List) and checklist.config is arm.check_config
    assert [row.check for row in checklist] == classes
    assert [row.enabled for row in checklist] == [True, False, False]
    assert sorted(arm.check_config.data) == ["a"]
    classes.pop()  # the pattern keeps the collection; a rebuild sees its content
    p.set(record(arm))
    assert [row.check for row in p.get_checklist(arm.stamp)] == classes
    assert p.get()[0].rule.checklist is p.get_checklist(arm.stamp)
    assert p.is_verifiable(arm.stamp) is True and p.is_verifiable(hand.stamp) is False
    assert p.is_verifiable("missing") is False


def test_a_stamp_shared_by_nodes_gives_one_rule(check_lists):
    shared = rule("shared", minimum=0)
    p = Pattern([])
    p.set(record((rule("a"), [shared]), (rule("b"), [shared])))
    first, second = p.get()
    assert first.children[0].rule is second.children[0].rule


def test_ghost(check_lists):
    p = Pattern([])
    ghost = ghost_rule()
    p.set(record((ghost, [rule("A", "<x:a>"), rule("B", "<x>")]), rule("C")))
    assert p.has_ghost() and p.get_ghost().rule.name == "ghost"
    assert tree_names(p.get()) == ["A", "B"]
    assert p.get() is p.get_ghost().children
    # Only the first top-level "ghost" counts, and only at the top, and case counts.
    second = Pattern([])
    second.set(record(rule("Ghost"), (rule("x"), [ghost_rule()])))
    assert second.get_ghost() is None
    third = Pattern([])
    third.set(record((ghost_rule(), [rule("one")]), (ghost_rule(), [rule("two")])))
    assert tree_names(third.get()) == ["one"]


def test_second_set_refills_the_same_list(check_lists):
    p = Pattern([])
    a = rule("a")
    p.set(record(a))
    top, old = p.get(), p.get_checklist(a.stamp)
    b = rule("b")
    p.set(record(b, extra_rules=[a]))
    assert p.get() is top and tree_names(top) == ["b"]
    assert p.get_checklist(a.stamp) is not old


def test_nodes_without_a_rule_are_left_out(check_lists):
    known, unknown = rule("known"), rule("unknown")
    rec = Record([known], Node(None, [Node(known), Node(unknown, [Node(known)])]))
    p = Pattern([])
    p.set(rec)
    assert tree_names(p.get()) == ["known"]


def test_a_tree_with_a_cycle_is_refused(check_lists):
    a = rule("a")
    looping = Node(a)
    looping.children.append(looping)
    p = Pattern([])
    p.set(record(rule("before")))
    before = list(p.get())
    with pytest.raises(ValueError, match="below itself"):
        p.set(Record([a], Node(None, [looping])))
    assert p.get() == before


# -- the sorter -----------------------------------------------------------------------------

EXPRESSIONS = {
    "P1": "plain", "P2": "plain2", "U1": "<q>", "U2": "<r>", "D1": "<x:.>", "D2": "<y:.>",
}


def scopes(*names, exprs=EXPRESSIONS):
    return [Scope(prule(n, exprs[n]), []) for n in names]


def sort_names(names, exprs=EXPRESSIONS):
    level = scopes(*names, exprs=exprs)
    Sorter.sort(level)
    return [s.rule.name for s in level]


@pytest.mark.parametrize("names, exprs, expected", [
    ([], EXPRESSIONS, []),
    (["P1", "P2"], EXPRESSIONS, ["P1", "P2"]),
    (["U1", "U2"], EXPRESSIONS, ["U1", "U2"]),
    (["D1", "D2"], EXPRESSIONS, ["D1", "D2"]),
    (["P1", "U1", "D1", "P2", "U2", "D2"], EXPRESSIONS, ["D1", "D2", "U1", "U2", "P1", "P2"]),
    (["P1", "U1", "D1", "P2", "U2", "D2"], dict(EXPRESSIONS, D2="<r:.>"),
     ["D1", "U1", "D2", "U2", "P1", "P2"]),
    (["U", "P", "D"], {"U": "<side>", "P": "x", "D": "<side:[LR]>"}, ["D", "U", "P"]),
    (["U1", "U2", "D"], {"U1": "<b>", "U2": "<a>", "D": "<a:.>"}, ["U1", "D", "U2"]),
    (["U1", "U2", "D", "Y"], {"U1": "<b>", "U2": "<a>", "D": "<a:.>", "Y": "<b:.><a>"},
     ["Y", "U1", "D", "U2"]),
    (["X", "Y"], {"X": "<a:.><b>", "Y": "<b:.>"}, ["Y", "X"]),
    (["Y", "X"], {"X": "<a:.><b>", "Y": "<b:.>"}, ["Y", "X"]),
    (["E", "D"], {"E": "<>", "D": "<z:.>"}, ["D", "E"]),
    (["U", "D"], {"U": "<a>", "D": "<q:[a]>"}, ["D", "U"]),   # found in the expression
    (["T", "D"], {"T": "<a:b:c>", "D": "<z:.>"}, ["D", "T"]),   # two colons: a usage
])
def test_sort_order(names, exprs, expected):
    assert sort_names(names, exprs) == expected


def test_sort_is_in_place_and_at_every_depth():
    exprs = {"U": "<a>", "D": "<a:.>", "P": "p"}
    inner = scopes("U", "D", exprs=exprs)
    level = [Scope(prule("P", "p"), inner)] + scopes("U", "D", exprs=exprs)
    before = list(level)
    Sorter.sort(level)
    assert [s.rule.name for s in level] == ["D", "U", "P"] and set(level) == set(before)
    assert [s.rule.name for s in level[2].children] == ["D", "U"] and level[2].children is inner


def test_order_and_units():
    order = Sorter.create_order(scopes("P1", "U1", "D1"))
    units = list(order)
    assert [(u.index, u.definition, u.usage) for u in units] == [
        (0, [], []), (1, [], ["q"]), (2, ["x:."], [])]
    assert not isinstance(order, list) and not hasattr(order, "__len__")
    changed = Sorter.change_order(order)
    assert [u.index for u in changed] == [2, 1, 0] and [u.index for u in order] == [0, 1, 2]
    assert Sorter.has_dependency(["a:x"], ["a"]) and not Sorter.has_dependency([], ["a"])
    assert Sorter.has_dependency(["b:.", "q:abc"], ["zz", "bc"])
    assert not Sorter.has_dependency(["a:x"], [])


def test_sort_refuses_a_cycle():
    s = Scope(prule("a"), [])
    s.children.append(s)
    with pytest.raises(ValueError):
        Sorter.sort([s])
