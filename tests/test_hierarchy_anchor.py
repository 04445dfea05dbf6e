"""Anchors inside rule expressions and the anchor state."""
import pytest

import core

Anchor = core._Hierarchy.Anchor
State = Anchor._State
SIDE = "<side:[LR]>"


def anchor_with(table):
    a = Anchor()
    a.state.set_expressions(table)
    return a


# -- the static text operations -----------------------------------------------------------


@pytest.mark.parametrize("text, unpacked, expected", [
    ("<a:b>_<c>x<d:e:f><>", False, ["<a:b>", "<c>", "<d:e:f>", "<>"]),
    ("<a:b>_<c>x<d:e:f><>", True, ["a:b", "c", "d:e:f", ""]),
    ("<a\n:b>c>", False, []),            # an anchor text stays on one line
    ("<<a:b>>", False, ["<<a:b>"]),
    ("no anchors", False, []),
])
def test_findall(text, unpacked, expected):
    assert Anchor.findall(text, unpacked) == expected


def test_find_keeps_definitions_and_repeats():
    assert Anchor.find("<a:x>_<b>_<a:x>_<c:d:e>") == ["<a:x>", "<a:x>"]
    assert Anchor.has_definition("a:b") and Anchor.has_definition("<a:b>")
    assert not Anchor.has_definition("a") and not Anchor.has_definition("a:b:c")


@pytest.mark.parametrize("text, expected", [
    ("<id:^\\d+$>", ("<id>", "^\\d+$")),
    ("<<x:(?<=a)b>>", ("<x>", "(?=a)b")),   # a look-behind loses its "<"
])
def test_unpack_anchor(text, expected):
    assert Anchor.unpack_anchor(text) == expected


@pytest.mark.parametrize("text", ["<a>", "<a:b:c>"])
def test_unpack_anchor_needs_one_colon(text):
    with pytest.raises(ValueError):
        Anchor.unpack_anchor(text)


@pytest.mark.parametrize("scope, path, expected", [
    ("|root|a|x", "|root|a|y", True),
    ("|root|a|x", "|root|a|b|y", True),
    ("|root|a|x", "|root|y", False),
    ("|root|a|x", "|root|b|y", False),
    ("|top", "|any|where|deep", True),
    ("root\\a\\x", "/root//a/y", True),       # "\", "|" and "/" alike; empty parts ignored
    ("|root|A|x", "|root|a|y", False),
])
def test_same_scope(scope, path, expected):
    assert Anchor.same_scope(scope, path) is expected


@pytest.mark.parametrize("source, target, expected", [
    ("|root|arm", "|root|armor|x", 9), ("|root|leg", "|root|armor|x", 6), ("a", "b", 0),
    ("abc", "abcdef", 3), ("été", "étè", 2),
])
def test_count_shared_symbols(source, target, expected):
    assert Anchor.count_shared_symbols(source, target) == expected


def test_get_scope_sorted_best_first_later_wins_ties():
    captures = [("a", "|x|1"), ("b", "|root|arm"), ("c", "|y|1"), ("d", "|root|leg")]
    assert Anchor.get_scope_sorted("|root|armor|x", captures) == [
        ("b", "|root|arm"), ("d", "|root|leg"), ("c", "|y|1"), ("a", "|x|1")]


@pytest.mark.parametrize("source, expected", [
    ("<id:^\\d+$>", "^\\d+$"), ("x<id:^\\d+$>", "\\d+$"), ("<id:^\\d+$>x", "^\\d+"),
    ("x<id:^\\d+$>x", "\\d+"),
])
def test_merge_begins_and_ends(source, expected):
    d = "<id:^\\d+$>"
    part = Anchor.merge_ends(d, Anchor.merge_begins(d, "^\\d+$", source), source)
    assert part == expected
    assert anchor_with({d: set()}).apply_anchors(source) == source.replace(d, expected)


def test_merge_needs_the_anchor_once():
    with pytest.raises(ValueError):
        Anchor.merge_begins("<a:b$>", "b$", "<a:b$>_<a:b$>")
    assert Anchor.merge_begins("<a:b>", "b", "<a:b>_<a:b>") == "b"  # no "$": not split


# -- matching and captures ----------------------------------------------------------------


@pytest.mark.parametrize("expression, expected", [
    (SIDE + "_arm.*", {("L", "|L_arm_grp")}),
    (SIDE + "_arm", {("L_arm_grp", "|L_arm_grp")}),  # the rest does not reach the end
    (SIDE, {("L_arm_grp", "|L_arm_grp")}),
])
def test_match_records_captures(expression, expected):
    a = anchor_with({SIDE: set()})
    assert a.match(expression, "L_arm_grp", "|L_arm_grp") is True
    assert a.state.expressions == {SIDE: expected}


def test_two_definitions_take_their_values_from_the_whole_name():
    a = anchor_with({"<a:.+>": set(), "<b:.+>": set()})
    assert a.match("<a:.+>_<b:.+>", "x_y_z", "|p") is True
    assert a.state.expressions == {"<a:.+>": {("x", "|p")}, "<b:.+>": {("z", "|p")}}


def test_a_failed_match_records_nothing():
    a = anchor_with({SIDE: set()})
    assert a.match(SIDE + "_arm", "M_arm", "|M_arm") is False
    assert a.state.expressions == {SIDE: set()}


def test_a_definition_that_matches_nothing_records_nothing():
    a = anchor_with({"<e:x{0}>": set()})
    assert a.match("<e:x{0}>arm", "arm", "|arm") is True
    assert a.state.expressions == {"<e:x{0}>": set()}


@pytest.mark.parametrize("path, expected", [
    ("|R_arm_grp|R_hand_geo", "R_hand.*"),   # closer capture by shared characters
    ("|L_arm_grp|L_hand_geo", "L_hand.*"),
])
def test_uses_resolve_to_the_closest_capture_in_scope(path, expected):
    a = anchor_with({SIDE: {("L", "|L_arm_grp"), ("R", "|R_arm_grp")}})
    assert a.replace_anchors("<side>_hand.*", path) == expected


def test_uses_out_of_scope_disappear():
    a = anchor_with({SIDE: {("L", "|root|a|x")}})
    assert a.replace_anchors("<side>_hand", "|root|a|b|hand") == "L_hand"
    assert a.replace_anchors("<side>_hand", "|root|hand") == "_hand"
    assert a.replace_anchors("<side>_hand", "|root|b|hand") == "_hand"


def test_a_use_is_resolved_from_the_first_definition_of_its_name():
    a = anchor_with({"<s:a>": set(), "<s:b>": {("B", "|x")}})
    assert a.replace_anchors("<s>", "|y") == ""


@pytest.mark.parametrize("value, name, matches", [
    ("Cube.001", "Cube.001_geo", True),
    ("Cube.001", "CubeX001_geo", False),    # "." is a dot, not any character
    ("Box(", "Box(_geo", True),             # no broken pattern
    ("a<x:y>", "a<x:y>_geo", True),         # not read back as a definition
    ("a<side>", "a<side>_geo", True),       # nor as a use
    ("^$|.*", "^$|.*_geo", True),
    ("^$|.*", "anything_geo", False),
])
def test_captured_values_are_inserted_as_literal_text(value, name, matches):
    a = anchor_with({SIDE: {(value, "|top")}, "<x:y>": set()})
    assert a.match("<side>_geo", name, "|top|child") is matches


def test_errors_of_expressions_reach_the_caller():
    a = anchor_with({"<a:(x>": set()})
    with pytest.raises(Exception):
        a.match("(<a:(x>", "x", "|x")
    b = anchor_with({"<a:x>": set()})
    with pytest.raises(ValueError):
        b.extract_anchors("<a:x><a:x>", "xx", "|p")


def test_has_anchor_and_sub_anchor():
    a = anchor_with({SIDE: set()})
    assert a.has_anchor("x" + SIDE) and not a.has_anchor("<side>")
    assert a.has_sub_anchor("<side>_x") and not a.has_sub_anchor(SIDE)


# -- the anchor state ---------------------------------------------------------------------


def state(table):
    s = State()
    s.set(table)
    return s


def test_clone_is_independent():
    s = state({"<a:x>": {("x", "|p")}, "<b:y>": set()})
    c = s.clone()
    assert list(c.expressions) == ["<a:x>", "<b:y>"] and c == s and c.get_hash() == s.get_hash()
    c.expressions["<a:x>"].add(("x", "|q"))
    assert s.expressions["<a:x>"] == {("x", "|p")}
    s.expressions["<b:y>"].add(("y", "|p"))
    assert c.expressions["<b:y>"] == set()


def test_apply_and_union():
    s = state({"<a:x>": {("1", "|p")}, "<b:y>": set()})
    s.apply(state({"<c:z>": {("3", "|r")}}))
    assert s.expressions == {"<c:z>": {("3", "|r")}}
    left = state({"<a:x>": {("1", "|p")}})
    right = state({"<b:y>": {("2", "|q")}, "<a:x>": {("1", "|p"), ("9", "|z")}})
    union = left + right
    assert list(union.expressions) == ["<a:x>", "<b:y>"]
    assert union.expressions["<a:x>"] == {("1", "|p"), ("9", "|z")}
    assert left.expressions == {"<a:x>": {("1", "|p")}}  # operands unchanged
    assert union.get_hash() == state(union.expressions).get_hash()


def test_hash_and_equality():
    one = state({"<a:x>": {("1", "|p"), ("2", "|q")}})
    two = state({"<a:x>": {("2", "|q"), ("1", "|p")}})
    assert one == two and hash(one) == hash(two)
    assert one != "state" and not (one == 3)
    before = one.get_hash()
    one.set_expressions({"<b:y>": set()})
    assert one.get_hash() == before          # set_expressions keeps the stored hash
    one.make_hash()
    assert one.get_hash() != before
    assert State().get_hash() == 0 and State().expressions == {}
    reordered = state({"<b:y>": set(), "<a:x>": set()})
    assert reordered != state({"<a:x>": set(), "<b:y>": set()})


def test_state_property_is_read_only():
    a = Anchor()
    assert a.state is a.state
    with pytest.raises(AttributeError):
        a.state = State()


@pytest.mark.parametrize("table", [{1: set()}, {"<a:b>": [("only one",)]}, {"<a:b>": 5}])
def test_a_state_of_the_wrong_shape_fails_cleanly(table):
    a = Anchor()
    a.state.expressions = table
    with pytest.raises(TypeError):
        a.match("<a:b>", "b", "|b")


CAPTURE_PATHS = ["|top", "|root|a|x", "root\\a\\y", "/root//b/z", "|root|a|b|c|d", "|other|q",
                 "|root", "root/a/", "|ré|é|x"]
TESTED = ["|root|a|x2", "|root|a|b|c|d|e", "root/b/w", "\\root\\a\\b\\k", "|solo",
          "|root|a|", "//root||a//x", "|ré|é|y", "|other|q|r"]


@pytest.mark.parametrize("tested", TESTED)
def test_resolved_use_follows_scope_and_score(tested):
    captures = {("v%d" % i, p) for i, p in enumerate(CAPTURE_PATHS)}
    a = anchor_with({"<n:.>": captures})
    ordered = sorted(captures)  # the order in which a definition's captures are visited
    in_scope = [c for c in Anchor.get_scope_sorted(tested, ordered)
                if Anchor.same_scope(c[1], tested)]
    expected = in_scope[0][0] if in_scope else ""
    assert a.replace_anchors("<n>!", tested) == expected + "!"
