"""Unique names (`_NamesControl`)."""
import inspect

import pytest

import core


def control(*names):
    c = core._NamesControl()
    for name in names:
        c.append(name)
    return c


@pytest.mark.parametrize(
    "in_use, proposed, expected",
    [
        ([], "Rule", "Rule"),
        (["Rule"], "Rule", "Rule0"),
        (["Rule", "Rule0"], "Rule", "Rule1"),
        (["Rule", "Rule5"], "Rule", "Rule6"),  # free lower numbers are not reused
        (["Rule", "MyRule3"], "Rule", "Rule4"),  # the base may stand anywhere
        (["Rule", "Rule2b"], "Rule", "Rule0"),
        (["Rule", "Rule007"], "Rule", "Rule8"),
        (["Rule", "RuleRule2"], "Rule", "Rule3"),
        (["Rule", "Rule3Rule"], "Rule", "Rule0"),
        (["aa", "aaa3"], "aa", "aa0"),
        (["Rule1"], "Rule", "Rule"),  # a free name is used as proposed
        (["Rule", "Rule0"], "Rule0", "Rule00"),
        (["rule", "rule3"], "Rule", "Rule"),  # case counts
        (["Rule", "rule3"], "Rule", "Rule0"),
        (["Rule", "Rule\u0664"], "Rule", "Rule5"),  # decimal digits of any script
        (["Rule", "Rule\u00b2"], "Rule", "Rule0"),  # superscripts are no decimals
        (["Rule", "Rule99999999999999999999"], "Rule", "Rule100000000000000000000"),
        # A base made of digits: the count would give a name in use, so the next
        # free number is taken.
        (["1", "10", "11"], "1", "12"),
        (["1", "10", "11", "12"], "1", "13"),
        (["7", "77"], "7", "70"),
    ],
)
def test_get_init(in_use, proposed, expected):
    c = control(*in_use)
    result = c.get_init(proposed)
    assert result == expected
    assert not c.exists(result)
    assert sorted(c._names) == sorted(set(in_use))  # nothing is reserved


def test_get_init_never_gives_a_name_in_use():
    for in_use in (["1", "10", "11"], ["0", "00", "01", "02"], ["Rule", "Rule0"]):
        c = control(*in_use)
        for _ in range(5):
            name = c.get_init(in_use[0])
            assert not c.exists(name)
            c.append(name)


def test_get_next_and_get_alike_follow_the_count():
    c = control("1", "10", "11", "x")
    assert c._get_next("1") == "11"
    assert sorted(c._get_alike("1")) == ["1", "10", "11"]
    assert c._get_alike("y") == []


def test_names_enter_as_str_and_compare_as_text():
    c = control("a", core._Str("a"))
    assert c._names == {"a"}
    assert all(type(n) is core._Str for n in c._names)
    assert c.exists("a") and c.exists(core._Str("a"))
    assert type(c.get_init("b")) is core._Str


def test_remove_rename_clear():
    c = control("a", "b")
    c.remove("zzz")
    assert c._names == {"a", "b"}
    c.rename("a", "c")
    assert c._names == {"b", "c"}
    c.rename(remove="nothing", append="d")
    assert c._names == {"b", "c", "d"}
    c.remove("b")
    assert c._names == {"c", "d"}
    c.clear()
    assert c._names == set()
    assert not c.exists("c")


def test_instances_share_no_names():
    a, b = control("x"), core._NamesControl()
    assert not b.exists("x")
    assert "_names" not in vars(core._NamesControl)


def test_empty_name_in_use_cannot_be_numbered():
    c = control("", "a")
    assert c.get_init("b") == "b"
    with pytest.raises(ValueError):
        c.get_init("")
    assert c._names == {"", "a"}
    assert core._NamesControl().get_init("") == ""


def test_values_that_are_not_text():
    c = control(5, "Rule")
    assert c.exists(5)
    c.remove(5)
    assert c._names == {"Rule"}
    c.append(5)
    with pytest.raises(TypeError):
        c.get_init("Rule")


def test_declarations():
    members = [k for k in vars(core._NamesControl) if not k.startswith("__") or k == "__init__"]
    assert members == ["__init__", "clear", "exists", "rename", "append", "remove", "get_init",
                       "_get_next", "_get_alike"]
    assert str(inspect.signature(core._NamesControl.rename)) == "(self, remove, append)"
    assert core._NamesControl.__doc__ is None
