"""`_Hierarchy`: matching levels recursively, the mask, root groups and the ghost tests."""
import pytest

import core
from support.fake_operator import FakeOperator, scene_from_text
from support.patterns import check_lists, ghost_rule, matcher, record, rule  # noqa: F401

TYPE = core.Constants.Scene.Type
SCENE = """
grpA
  x
    x_leaf : mesh
  z : mesh
grpB
  y : mesh
w : mesh
grp_main
  c1 : mesh
main_grp
  c2 : mesh
m : mesh
  c3 : mesh
"""


@pytest.fixture
def hierarchy(check_lists):
    op = FakeOperator(scene_from_text(SCENE))
    h = matcher(op)
    h._query_op.upload(op.scene.top)
    return h


def use(h, *items):
    h.pattern.set(record(*items))
    return h


def test_fields_and_properties(check_lists):
    op = FakeOperator(scene_from_text(SCENE))
    virtual = core.Scene._Virtual(op)
    h = core._Hierarchy(virtual, ["classes"])
    assert list(vars(h)) == ["_query_op", "_pattern", "_search"]
    assert h.pattern is h._pattern and h.search is h._search
    assert h.pattern.check_classes == ["classes"] and h.search._operator is virtual
    for name in ("pattern", "search"):
        with pytest.raises(AttributeError):
            setattr(h, name, None)


def test_an_empty_pattern_accepts_everything(hierarchy):
    h = hierarchy
    assert h.is_valid(["|grpA", "|w"]) is True and h.mask(["|grpA"]) == []
    assert h.root_scopes(["|x"]) == [["|x"]] and h.ghost_scope_match(["|w"]) is True


@pytest.mark.parametrize("minimum, expected", [(0, True), (1, False)])
def test_a_childless_object_under_a_scope_with_children(hierarchy, minimum, expected):
    use(hierarchy, (rule("w", "w"), [rule("child", minimum=minimum, maximum=1)]))
    assert hierarchy.is_valid(["|w"]) is expected


def test_levels_are_matched_all_the_way_down(hierarchy):
    use(hierarchy, (rule("grp", "grp[AB]$", maximum=2), [
        (rule("x", "x$", minimum=0), [rule("leaf", "x_leaf", types=["mesh"])]),
        rule("mesh", "[yz]$", types=["mesh"]),
    ]))
    assert hierarchy.is_valid(["|grpA", "|grpB"]) is True
    use(hierarchy, (rule("grp", "grp[AB]$", maximum=2), [
        (rule("x", "x$", minimum=0), [rule("leaf", "nothing")]),
        rule("mesh", "[yz]$", types=["mesh"]),
    ]))
    assert hierarchy.is_valid(["|grpA", "|grpB"]) is False


def test_an_optional_level_ends_the_match(hierarchy):
    # One scope of range 0..5 takes grpA, nothing takes w: the level counts as empty.
    optional = (rule("g", "grp", minimum=0, maximum=5), [rule("never", "never")])
    use(hierarchy, optional)
    assert hierarchy.is_valid(["|grpA", "|w"]) is True
    use(hierarchy, optional, rule("one", "nothing"))
    assert hierarchy.is_valid(["|grpA", "|w"]) is False


def test_empty_roots_and_empty_levels(hierarchy):
    h = hierarchy
    optional = h.pattern.Scope(h.pattern.Rule(rule("o", minimum=0), None), [])
    needed = h.pattern.Scope(h.pattern.Rule(rule("n"), None), [])
    assert h.match([], [optional]) is True and h.match([], [optional, needed]) is False
    assert h.match(["|grpA", "|w"], []) is True
    assert core._Hierarchy._is_optional([]) is True
    assert core._Hierarchy._is_optional([optional, needed]) is False


def test_after_a_failed_subtree_no_later_response_is_examined(hierarchy):
    calls = []

    class Watched(core._Hierarchy.Search):
        def layer(self, roots, scopes, exact=True):
            calls.append(list(roots))
            return super().layer(roots, scopes, exact)

    hierarchy._search = Watched(hierarchy._query_op)
    use(hierarchy, (rule("grp", "grp[AB]$", maximum=2), [rule("fail", "never")]))
    assert hierarchy.is_valid(["|grpA", "|grpB"]) is False
    assert calls == [["|grpA", "|grpB"], ["|grpA|x", "|grpA|z"]]


def test_mask_groups_by_scope_and_keeps_captures(hierarchy):
    below = [rule("below", minimum=0, maximum=9)]
    use(hierarchy, (rule("mesh", "<n:[wm]>", types=["mesh"], maximum=2), below),
        (rule("grp", "grp", maximum=3), below))
    assert hierarchy.mask(["|grpA", "|w", "|grpB", "|m", "|x"]) == ["|w", "|m", "|grpA", "|grpB"]
    assert hierarchy.search.logic.state.expressions == {"<n:[wm]>": {("w", "|w"), ("m", "|m")}}
    use(hierarchy, rule("mesh", "w", minimum=2, maximum=2))
    assert hierarchy.mask(["|w"]) == []


def test_find_anchors(hierarchy):
    h = use(hierarchy, (ghost_rule(regex="<g:x>"), [
        (rule("a", "<s:[LR]>_<t:x>"), [rule("b", "<s:[LR]>")]),
    ]))
    h.search.logic.state.set_expressions({"<old:x>": {("1", "|1")}})
    h.find_anchors()
    assert h.search.logic.state.expressions == {"<s:[LR]>": set(), "<t:x>": set()}
    seen = []
    h._hierarchy_runner(lambda r: seen.append(r.name), h.pattern.get())
    assert seen == ["a", "b"]


@pytest.mark.parametrize("types, regex, path, expected", [
    ([], "", "|w", True), ([], "", "|grpA|x", False),
    ([TYPE.SceneRoot, TYPE.Transform], "", "|w", True),
    ([TYPE.SceneRoot], "", "|grpA|z", False),
    ([TYPE.Transform], "grp", "|grp_main|c1", True),
    ([TYPE.Transform], "grp", "|main_grp|c2", False),
    ([TYPE.Transform], "grp", "|m|c3", False),
    ([TYPE.Mesh], "", "|m|c3", True),
    ([TYPE.Transform], "grp", "|w", False),
    ([TYPE.Transform], "", "|missing", False), ([], "", "|missing", True),
    ([TYPE.SceneRoot], "", "|missing", True),
])
def test_is_ghost_root(hierarchy, types, regex, path, expected):
    h = use(hierarchy, (ghost_rule(types, regex), [rule("r")]))
    assert h.is_ghost_root(h.pattern.get_ghost(), path) is expected


def test_root_scopes_and_ghost_scope_match(hierarchy):
    roots = ["|grpA|x", "|grpB|y", "|grpA|z", "|w", "|grpA|x"]
    use(hierarchy, rule("any", maximum=9))
    groups = hierarchy.root_scopes(roots)
    assert groups == [roots] and groups[0] is not roots
    assert hierarchy.root_scopes([]) == [[]]
    use(hierarchy, (ghost_rule([TYPE.Transform]), [rule("any", maximum=9)]))
    assert hierarchy.root_scopes(roots) == [["|grpA|x", "|grpA|z", "|grpA|x"], ["|grpB|y"]]
    assert hierarchy.root_scopes(["|w"]) == []
    assert hierarchy.ghost_scope_match([]) is True
    assert hierarchy.ghost_scope_match(["|grpA|x", "|grpB|y"]) is True
    assert hierarchy.ghost_scope_match(["|grpA|x", "|w"]) is False


def test_a_bad_ghost_expression_reaches_the_caller(hierarchy):
    use(hierarchy, (ghost_rule([TYPE.Transform], "("), [rule("r")]))
    with pytest.raises(Exception):
        hierarchy.root_scopes(["|grpA|x"])


def test_deadlock(hierarchy):
    Response = core._Hierarchy.Search.Response

    class Loc:
        def __init__(self, children):
            self.children = children

    leaf, parent = core._Hierarchy.Pattern.Scope(None, []), core._Hierarchy.Pattern.Scope(
        None, [1])
    assert core._Hierarchy._is_deadlock(Response(Loc([]), leaf)) is True
    assert core._Hierarchy._is_deadlock(Response(Loc([]), parent)) is False
    assert core._Hierarchy._is_deadlock(Response(Loc(["x"]), object())) is False


def test_a_search_of_another_class_is_called_through_its_methods(hierarchy):
    calls = []

    class Watched(core._Hierarchy.Search):
        def layer(self, roots, scopes, exact=True):
            calls.append(list(roots))
            return super().layer(roots, scopes, exact)

    hierarchy._search = Watched(hierarchy._query_op)
    use(hierarchy, (rule("grp", "grpB"), [rule("y", "y")]))
    assert hierarchy.is_valid(["|grpB"]) is True
    assert calls == [["|grpB"], ["|grpB|y"]]
