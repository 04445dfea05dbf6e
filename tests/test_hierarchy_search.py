"""The layer search, through the system's own search and through a subclass that takes
every step as a method call; both must give the same answers and captures."""
import pytest

import core
from support.fake_operator import FakeOperator, scene_from_text

Search = core._Hierarchy.Search
Pattern = core._Hierarchy.Pattern
SCENE = """
L1
  child
L2
M1 : mesh
X9
"""


class StepByStep(Search):
    """Overrides nothing but is not the system's class: `layer` goes step by step."""


@pytest.fixture(params=[Search, StepByStep], ids=["engine", "steps"])
def search(request):
    op = FakeOperator(scene_from_text(SCENE))
    virtual = core.Scene._Virtual(op)
    virtual.upload(op.scene.top)
    return request.param(virtual)


class R:
    def __init__(self, minimum, maximum):
        self.minimum, self.maximum = minimum, maximum


class Config:
    def __init__(self, name, regex, types, minimum, maximum):
        self.stamp, self.name, self.icon, self.color = name * 4, name, "", "none"
        self.regex, self.types, self.range = regex, list(types), R(minimum, maximum)


def scope(name, regex="", minimum=1, maximum=1, types=(), children=()):
    return Pattern.Scope(Pattern.Rule(Config(name, regex, types, minimum, maximum), None),
                         list(children))


def leaf_child():
    return [scope("any", minimum=0, maximum=9)]


def layer(search, roots, scopes, exact=True):
    return [(r.location.path, r.scope.rule.name) for r in search.layer(roots, scopes, exact)]


def install(search, table):
    search.logic.state.set_expressions(table)


def captures(search):
    return {k: set(v) for k, v in search.logic.state.expressions.items()}


@pytest.mark.parametrize("exact", [True, False])
def test_nothing_to_assign(search, exact):
    install(search, {"<a:.>": {("x", "|x")}})
    assert layer(search, ["|missing"], [scope("a", minimum=0)], exact) == []
    assert layer(search, ["|L2"], [], exact) == ([] if exact else [])
    assert captures(search) == {"<a:.>": {("x", "|x")}}


def test_responses_come_by_scope_then_root_order(search):
    scopes = [scope("m", "M", types=["mesh"]), scope("l", "L", 1, 2, children=leaf_child()),
              scope("x", "X")]
    result = search.layer(["|X9", "|L2", "|M1", "|L1"], scopes)
    assert [(r.location.path, r.scope.rule.name) for r in result] == [
        ("|M1", "m"), ("|L2", "l"), ("|L1", "l"), ("|X9", "x")]
    response = next(iter(search.layer(["|L1"], [scope("l", "L", children=leaf_child())])))
    location = response.location
    assert (location.name, location.path, location.type, location.children) == (
        "L1", "|L1", "transform", ["|L1|child"])
    assert isinstance(location, core.Scene._Virtual._Location)


def test_greedy_without_backtracking(search):
    a = scope("a", "L", children=leaf_child())
    b = scope("b", "L1", children=leaf_child())
    assert layer(search, ["|L1", "|L2"], [a, b]) == []


@pytest.mark.parametrize("exact, expected", [(True, []), (False, [("|L2", "l")])])
def test_a_full_scope_leaves_the_rest(search, exact, expected):
    assert layer(search, ["|L2", "|M1"], [scope("l", "L|M")], exact) == expected


def test_a_location_only_a_full_scope_matches_is_left_over(search):
    scopes = [scope("l", "L", children=leaf_child()), scope("x", "X")]
    assert layer(search, ["|L1", "|L2", "|X9"], scopes) == []
    assert layer(search, ["|L1", "|L2", "|X9"], scopes, False) == [("|L1", "l"), ("|X9", "x")]


def test_leaf_scopes_take_only_childless_objects(search):
    assert layer(search, ["|L1"], [scope("l", "L")]) == []
    assert layer(search, ["|L2"], [scope("l", "L", children=leaf_child())]) == [("|L2", "l")]


@pytest.mark.parametrize("roots, expected", [
    (["|L1", "|L2"], {("L1", "|L1"), ("L2", "|L2")}),
    (["|L2", "|L1"], {("L2", "|L2")}),
])
def test_captures_of_a_rejected_location(search, roots, expected):
    install(search, {"<v:L.>": set()})
    assert layer(search, roots, [scope("l", "<v:L.>", 1, 2)], False) == [("|L2", "l")]
    assert captures(search) == {"<v:L.>": expected}


def test_types_are_tested_before_names(search):
    install(search, {"<v:.+>": set()})
    assert layer(search, ["|M1"], [scope("t", "<v:.+>", 0, 1, types=["transform"])]) == []
    assert captures(search) == {"<v:.+>": set()}
    assert layer(search, ["|M1"], [scope("t", "<v:.+>", types=[])]) == [("|M1", "t")]
    assert captures(search) == {"<v:.+>": {("M1", "|M1")}}


def test_a_wrong_layer_puts_the_state_back(search):
    install(search, {"<v:.+>": {("old", "|old")}})
    before = captures(search)
    assert layer(search, ["|M1", "|X9"], [scope("m", "<v:.+>", 1, 1)]) == []
    assert captures(search) == before


def test_sibling_scopes_with_equal_rules_keep_their_own_objects(search):
    config = Config("twin", "L|X", (), 1, 1)
    first = Pattern.Scope(Pattern.Rule(config, None), [])
    second = Pattern.Scope(Pattern.Rule(config, None), [])
    assert first.rule == second.rule
    assert layer(search, ["|L2", "|X9"], [first, second]) == [("|L2", "twin"), ("|X9", "twin")]


def test_result_and_response():
    Result, Response = Search.Result, Search.Response
    empty = Result()
    assert empty.is_empty() and list(empty) == [] and not hasattr(empty, "__len__")
    given = []
    assert Result(given)._array is not given
    response = Response("location", "scope")
    assert Result([response]).is_empty() is False and list(Result([response])) == [response]
    assert response == response and response != Response("location", "scope")


def test_create_response_empty(search):
    assert search.create_response(True).is_empty()


def test_fields_and_working_steps():
    op = FakeOperator(scene_from_text(SCENE))
    virtual = core.Scene._Virtual(op)
    virtual.upload(op.scene.top)
    s = Search(virtual)
    assert list(vars(s)) == ["_operator", "logic", "_state", "_locations", "_scopes", "_exact",
                             "_guess"]
    assert s._operator is virtual and isinstance(s.logic, core._Hierarchy.Anchor)
    m = scope("m", "M")
    s.load_variables(["|M1", "|L2"], [m], False)
    assert [l.path for l in s._locations] == ["|M1", "|L2"] and s._exact is False
    s.backup_state()
    s.make_guess()
    assert s.wrong_guess() is False
    assert [l.path for l in s._locations] == ["|L2"] and list(s._guess) == [m]
    assert [r.location.path for r in s.create_response()] == ["|M1"]
    assert s.scope_match(s._locations[0], m) is False


def test_an_error_of_an_expression_reaches_the_caller(search):
    with pytest.raises(Exception):
        search.layer(["|L2"], [scope("bad", "(")])
