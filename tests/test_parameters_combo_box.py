"""The choice input and its items."""
import inspect

import pytest

from core import Error, Parameters, _Str

P = Parameters
Item = P.ComboBox.Item


def combo(*names, selected=()):
    return P.ComboBox("pick", [Item(n, n.upper(), n in selected) for n in names])


def flags(box):
    return [item.selected for item in box]


def test_empty_choice_input():
    box = P.ComboBox("pick", [])
    assert box.get_selected() is None and box.get_selected(True) == ""
    assert box.current_index == 0 and box.data == {} and list(box) == []
    box.load({"selected_attr": "x"})
    copy = box.clone()
    assert type(copy) is P.ComboBox and list(copy) == [] and copy is not box


def test_first_item_is_selected_when_none_is():
    items = [Item("a"), Item("b")]
    box = P.ComboBox("pick", items)
    assert items[0].selected is True and flags(box) == [True, False]


def test_first_of_several_selected_items_wins_on_the_given_objects():
    items = [Item("a"), Item("b", selected=True), Item("c", selected=True)]
    box = P.ComboBox("pick", iter(items))
    assert [i.selected for i in items] == [False, True, False]
    assert box.current_index == 1 and box.get_selected() is items[1]


def test_items_are_members_by_name_and_names_must_not_repeat():
    box = P.ComboBox("pick", [Item("a", "Same"), Item("b", "Same")])
    assert box.a.text == box.b.text == "Same"
    with pytest.raises(Error.AttributeNameRepeat):
        P.ComboBox("pick", [Item("a", "x"), Item("a", "y")])


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: Item("a", selected=1), TypeError),
        (lambda: Item("a", selected=0), TypeError),
        (lambda: Item("a", selected=None), TypeError),
        (lambda: Item("a", text=None), TypeError),
        (lambda: Item("1a", text=None), Error.WrongAttributeName),
        (lambda: Item(""), ValueError),
        (lambda: P.ComboBox("pick", ["a"]), TypeError),
        (lambda: P.ComboBox("pick", 5), TypeError),
        (lambda: P.ComboBox("__p", 5), Error.PrivateAttributeName),
        (lambda: P.ComboBox("p", [], label=None), TypeError),
    ],
)
def test_construction_failures(make, error):
    with pytest.raises(error):
        make()


def test_load_selects_by_name_and_data_reports_it():
    box = combo("a", "b", "c")
    box.load({"selected_attr": "b", "other": 1})
    assert flags(box) == [False, True, False]
    assert box.data == {"selected_attr": "b"} and box.current_index == 1


@pytest.mark.parametrize("data", [{}, {"selected_attr": "zz"}, {"selected_attr": 3}])
def test_load_without_a_match_keeps_the_selection(data):
    box = combo("a", "b", selected=("b",))
    box.load(data)
    assert flags(box) == [False, True]


def test_load_with_no_mapping_raises_and_keeps_the_selection():
    box = combo("a", "b", selected=("b",))
    with pytest.raises(AttributeError):
        box.load(["b"])
    assert flags(box) == [False, True]


def test_set_selected_with_an_outside_item():
    box = combo("a", "b", selected=("b",))
    outside = Item("z")
    box.set_selected(outside)
    assert outside.selected is True and flags(box) == [False, False]
    assert box.current_index == 0
    assert box.data == {"selected_attr": "a"} and flags(box) == [True, False]


def test_get_selected_text_form():
    box = P.ComboBox("pick", [Item("a", ""), Item("b", _Str("Bee"))])
    assert box.get_selected(text=True) == ""
    box.set_selected(box.b)
    text = box.get_selected("yes")
    assert text == "Bee" and type(text) is str


def test_clone_copies_items_and_selection_independently():
    box = P.ComboBox("pick", [Item("a", "A"), Item("b", "B")], label="L", help_text="H")
    box.load({"selected_attr": "b"})
    copy = box.clone()
    assert (copy.attr, copy.label, copy.help_text) == ("pick", "L", "H")
    assert [i.attr for i in copy] == ["a", "b"] and flags(copy) == [False, True]
    assert all(c is not s for c, s in zip(copy, box))
    copy.set_selected(copy.a)
    assert flags(box) == [False, True]


def test_shared_item_objects():
    shared = Item("s")
    first = P.ComboBox("one", [Item("a"), shared])
    second = P.ComboBox("two", [shared, Item("b")])
    first.set_selected(shared)
    assert second.current_index == 0 and second.get_selected() is shared
    assert flags(second) == [True, False]


def test_items_named_like_members_keep_the_members_working():
    names = ["data", "load", "clone", "attr", "_array", "_build", "current_index", "free"]
    box = P.ComboBox("pick", [Item(n) for n in names], label="L")
    assert [i.attr for i in box] == names and box.attr == "pick"
    box.load({"selected_attr": "load"})
    assert box.data == {"selected_attr": "load"} and box.current_index == 1
    assert box.clone().data == {"selected_attr": "load"}
    assert box.free.attr == "free"


def test_declared_surface():
    assert str(inspect.signature(P.ComboBox.__init__)) == "(self, attr_name, items, label='', help_text='')"
    assert str(inspect.signature(Item.__init__)) == "(self, attr_name, text='', selected=False)"
    assert Item.__qualname__ == "Parameters.ComboBox.Item" and Item.__bases__ == (object,)
    members = list(vars(P.ComboBox))
    assert members.index("Item") < members.index("__init__")
    item = Item("a")
    for name in ("attr", "text", "selected"):
        with pytest.raises(AttributeError):
            setattr(item, name, None)
