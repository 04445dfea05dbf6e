"""The text input list and the text match list."""
import inspect

import pytest

from core import Parameters, _Str

P = Parameters


def inputs(*pairs):
    return P.TextInputList("names", [P.TextInput(t, e) for t, e in pairs], help_text="H")


def matches(*texts, help_text=""):
    return P.TextMatchList("patterns", [P.TextMatch(t) for t in texts], help_text)


# TextInputList


def test_empty_text_input_list():
    lst = P.TextInputList("names")
    assert len(lst) == 0 and lst.values() == () and lst.values(False) == ()
    assert lst.data == [] and str(lst) == '<class TextInputList> attr="names" label="" help=""'


@pytest.mark.parametrize("enabled, expected", [(True, ("a", "c")), ("x", ("a", "c")),
                                               (False, ("a", "b", "c")), (0, ("a", "b", "c")),
                                               (None, ("a", "b", "c"))])
def test_values_by_switch(enabled, expected):
    assert inputs(("a", True), ("b", False), ("c", True)).values(enabled) == expected


def test_add_pop_and_live_items():
    lst = P.TextInputList("names")
    first, second = lst.add(), lst.add()
    assert len(lst) == 2 and lst[-1] is second and lst[0] is first
    assert lst.data == [{"text": "", "enabled": False}] * 2
    second.text, second.enabled = "on", True
    assert lst.values() == ("on",)
    assert lst.pop(-1) is None and list(lst) == [first]
    assert lst[0:5] == [first] and type(lst[0:5]) is list
    lst.pop(0)
    with pytest.raises(IndexError):
        lst.pop(0)
    with pytest.raises(IndexError):
        lst[0]
    with pytest.raises(TypeError):
        lst.pop("0")


def test_load_replaces_items_and_ignores_other_keys():
    lst = inputs(("old", True))
    lst.load([{}])
    assert lst.data == [{"text": "", "enabled": False}]
    lst.load(iter([{"text": "a", "enabled": True, "x": 1}, {"enabled": True, "text": "b"}]))
    assert lst.data == [{"text": "a", "enabled": True}, {"text": "b", "enabled": True}]
    assert list(lst.data[0]) == ["text", "enabled"]
    lst.load([])
    assert len(lst) == 0


@pytest.mark.parametrize(
    "data, error",
    [
        ([{"text": "ok"}, {"enabled": 1}], TypeError),
        ([{"text": None}], TypeError),
        ([{"text": "ok"}, "text"], AttributeError),
        (5, TypeError),
    ],
)
def test_failed_load_keeps_the_items(data, error):
    lst = inputs(("a", True), ("b", False))
    before = list(lst)
    with pytest.raises(error):
        lst.load(data)
    assert list(lst) == before and lst.data == [{"text": "a", "enabled": True},
                                               {"text": "b", "enabled": False}]


def test_text_input_list_clone():
    lst = inputs(("a", True), ("b", False))
    copy = lst.clone()
    assert (copy.attr, copy.label, copy.help_text) == ("names", "", "H")
    assert copy.data == lst.data and all(c is not s for c, s in zip(copy, lst))
    copy[0].enabled = False
    lst[1].enabled = True
    assert lst.values() == ("a", "b") and copy.values() == ()


def test_items_given_to_the_constructor_are_shared():
    item = P.TextInput("x")
    lst = P.TextInputList("names", (item,))
    item.enabled = True
    assert lst.values() == ("x",) and lst[0] is item


def test_wrong_values_assigned_later_fail_only_the_clone():
    lst = inputs(("a", True))
    lst[0].enabled = 1
    assert lst.data == [{"text": "a", "enabled": 1}]
    with pytest.raises(TypeError):
        lst.clone()


@pytest.mark.parametrize(
    "make",
    [
        lambda: P.TextInput(enabled=1),
        lambda: P.TextInput(None, "not tested"),
        lambda: P.TextInputList("names", [P.TextMatch("a")]),
        lambda: P.TextInputList("names", 3),
        lambda: P.TextInputList("names", help_text=None),
    ],
)
def test_text_input_construction_failures(make):
    with pytest.raises(TypeError):
        make()


def test_text_input_defaults_and_text_forms():
    item = P.TextInput()
    assert (item.text, item.enabled) == ("", False)
    lst = P.TextInputList("names", [P.TextInput("ab", True), P.TextInput('q"uote')])
    assert str(lst) == (
        '<class TextInputList> attr="names" label="" help=""\n'
        '  <class TextInput> enabled=True text="ab"\n'
        '  <class TextInput> enabled=False text="q"uote"'
    )


def test_build_keeps_the_items_before_a_bad_element():
    lst = inputs(("a", True))
    good = P.TextInput("g")
    with pytest.raises(TypeError):
        lst._build([good, "bad", P.TextInput("never")])
    assert list(lst) == [good]


# TextMatchList


def test_empty_text_match_list():
    lst = P.TextMatchList("patterns")
    assert len(lst) == 0 and lst.values() == () and lst.data == []
    assert lst.label == "" and lst.help_text == ""
    assert str(lst) == 'attr="patterns" label="" help=""'


def test_add_load_pop_and_values():
    lst = P.TextMatchList("patterns")
    item = lst.add()
    assert item.text == "" and lst.values() == ("",) and lst.data == [{"text": ""}]
    lst.load([{"text": "a", "x": 1}, {}, {"text": "a"}])
    assert lst.values() == ("a", "", "a") and lst.data == [{"text": "a"}, {"text": ""}, {"text": "a"}]
    assert lst.pop(-1) is None and lst.values() == ("a", "")
    assert [i.text for i in lst[0:1]] == ["a"] and type(lst[0:1]) is list
    lst.load([])
    with pytest.raises(IndexError):
        lst.pop(0)


@pytest.mark.parametrize("data, error", [([{"text": "ok"}, {"text": 3}], TypeError),
                                         ([{"text": "ok"}, 3], AttributeError),
                                         (None, TypeError)])
def test_failed_text_match_load_keeps_the_items(data, error):
    lst = matches("a", "b")
    before = list(lst)
    with pytest.raises(error):
        lst.load(data)
    assert list(lst) == before


def test_text_match_list_clone_keeps_help_text_and_copies_items():
    lst = matches("a", "b", help_text="Patterns to skip")
    copy = lst.clone()
    assert (copy.attr, copy.help_text, copy.values()) == ("patterns", "Patterns to skip", ("a", "b"))
    assert all(c is not s for c, s in zip(copy, lst))
    copy[0].text = "z"
    assert lst.values() == ("a", "b")


def test_shared_items_and_values_of_wrong_type():
    source = matches("a")
    shared = P.TextMatchList("again", source)
    source[0].text = "b"
    assert shared.values() == ("b",)
    shared[0].text = 5
    assert shared.values() == (5,) and shared.data == [{"text": 5}]
    with pytest.raises(TypeError):
        shared[0].clone()
    with pytest.raises(TypeError):
        shared.clone()


@pytest.mark.parametrize(
    "make",
    [
        lambda: P.TextMatch(None),
        lambda: P.TextMatch(b"x"),
        lambda: P.TextMatchList("patterns", [P.TextInput()]),
        lambda: P.TextMatchList("patterns", 1),
    ],
)
def test_text_match_construction_failures(make):
    with pytest.raises(TypeError):
        make()


def test_text_match_item():
    item = P.TextMatch(_Str("x"))
    assert item.data == {"text": "x"} and item.data is not item.data
    assert item.clone().text == "x" and item.clone() is not item
    assert P.TextMatch().text == ""


def test_declared_surface():
    sig = lambda f: str(inspect.signature(f))  # noqa: E731
    assert sig(P.TextInputList.__init__) == "(self, attr_name, items=(), help_text='')"
    assert sig(P.TextMatchList.__init__) == "(self, attr_name, items=(), help_text='')"
    assert sig(P.TextInputList.values) == "(self, enabled=True)"
    assert sig(P.TextInput.__init__) == "(self, text='', enabled=False)"
    assert P.TextInputList.__init__.__defaults__[0] is P.TextMatchList.__init__.__defaults__[0]
    for kind in (P.TextInputList, P.TextMatchList):
        with pytest.raises(TypeError):
            kind("a", label="L")
    assert P.TextInput.__bases__ == (object,) and P.TextMatch.__bases__ == (object,)
