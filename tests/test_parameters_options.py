"""Exporter option sets and their groups."""
import inspect

import pytest

from core import Error, Parameters

P = Parameters
Item = P.ComboBox.Item


@pytest.fixture
def fbx():
    """An exporter declared the way a plug-in declares one."""
    visibility = P.Switch("advanced")
    return P.Options(
        attr_name="FBX",
        label="Autodesk FBX",
        help_text="Binary FBX",
        contents=(
            P.Switch("smoothing", enabled=True),
            P.Group(
                "Geometry",
                (
                    P.IntRange("lod", value=2),
                    P.FloatRange("scale", value=1.0),
                    P.ComboBox("axis", [Item("y", "Y up"), Item("z", "Z up")]),
                ),
                visibility,
            ),
            P.TextMatchList("skip", [P.TextMatch("tmp")]),
        ),
    )


def test_fresh_set_reports_nothing_and_knows_its_inputs(fbx):
    assert (fbx.attr, fbx.label, fbx.help_text) == ("FBX", "Autodesk FBX", "Binary FBX")
    assert list(fbx._parameters) == ["smoothing", "lod", "scale", "axis", "skip"]
    assert fbx._defaults == {"smoothing": True, "lod": 2, "scale": 1.0, "axis": "y"}
    assert fbx.data == {}
    fbx.reset()
    assert fbx._get_state() == fbx._defaults
    assert [type(e).__name__ for e in fbx] == ["Switch", "Group", "TextMatchList"]


def test_data_holds_changed_values_in_table_order(fbx):
    table = fbx._parameters
    table["axis"].set_selected(table["axis"].z)
    table["smoothing"].enabled = False
    assert fbx.data == {"smoothing": False, "axis": "z"}
    assert list(fbx.data) == ["smoothing", "axis"]
    table["smoothing"].enabled = True
    assert fbx.data == {"axis": "z"}


def test_load_and_reset(fbx):
    fbx.load({"scale": 2.5, "axis": "z", "unknown": 1, "skip": [{"text": "x"}]})
    table = fbx._parameters
    assert table["scale"].value == 2.5 and table["axis"].get_selected().attr == "z"
    assert table["skip"].values() == ("tmp",)
    fbx.load({"lod": 4})
    assert fbx.data == {"lod": 4}
    fbx.reset()
    assert fbx.data == {} and table["scale"].value == 1.0


def test_load_of_an_unknown_choice_leaves_the_default(fbx):
    fbx.load({"axis": "x"})
    assert fbx._parameters["axis"].get_selected().attr == "y" and fbx.data == {}


def test_empty_load_returns_the_four_kinds_to_their_defaults(fbx):
    table = fbx._parameters
    table["lod"].value = 9
    table["skip"].add()
    fbx.load({})
    assert fbx.data == {} and table["skip"].values() == ("tmp", "")


@pytest.mark.parametrize("data", [None, 3, ["lod"]])
def test_load_of_no_mapping_raises_after_the_reset(fbx, data):
    fbx._parameters["lod"].value = 9
    with pytest.raises(AttributeError):
        fbx.load(data)
    assert fbx._parameters["lod"].value == 2


def test_data_round_trip_between_sets_declared_alike(fbx):
    fbx._parameters["scale"].value = 0.25
    fbx._parameters["axis"].load({"selected_attr": "z"})
    data = fbx.data
    other = P.Options("FBX", contents=(
        P.Switch("smoothing", enabled=True),
        P.Group(contents=(P.IntRange("lod", value=2), P.FloatRange("scale", value=1.0),
                          P.ComboBox("axis", [Item("y"), Item("z")]))),
    ))
    other.load(data)
    assert other.data == data == {"scale": 0.25, "axis": "z"}
    fbx.load(data)
    assert fbx.data == data


def test_clone_keeps_values_defaults_and_help_text(fbx):
    fbx._parameters["lod"].value = 7
    copy = fbx.clone()
    assert (copy.attr, copy.label, copy.help_text) == ("FBX", "Autodesk FBX", "Binary FBX")
    assert copy.data == {"lod": 7} and copy._defaults == fbx._defaults
    assert copy._defaults is not fbx._defaults
    assert copy._parameters["lod"] is not fbx._parameters["lod"]
    copy.reset()
    assert copy._parameters["lod"].value == 2 and fbx._parameters["lod"].value == 7
    assert copy._parameters["skip"].values() == ("tmp",)


def test_clone_resets_to_the_source_defaults_even_after_changes(fbx):
    fbx._parameters["smoothing"].enabled = False
    copy = fbx.clone()
    assert copy.data == {"smoothing": False}
    copy.reset()
    assert copy._parameters["smoothing"].enabled is True


def test_other_elements_are_iterated_not_walked_and_fail_the_clone():
    note = "a note for the interface"
    options = P.Options("Set", contents=[P.Switch("a"), note])
    assert list(options) == [options._parameters["a"], note]
    assert list(options._parameters) == ["a"]
    with pytest.raises(AttributeError):
        options.clone()
    bare = P.Options("Plain", contents=[P.Group(contents=[P.Switch("a"), 4])])
    with pytest.raises(AttributeError):
        bare.clone()


def test_repeated_names_keep_the_first_position_and_the_later_input():
    top = P.IntRange("size", value=1)
    nested = P.IntRange("size", value=2)
    options = P.Options("Set", contents=[top, P.Switch("flag"), P.Group(contents=[nested])])
    assert list(options._parameters) == ["size", "flag"] and options._parameters["size"] is nested
    assert options._defaults == {"size": 2, "flag": False}
    options.load({"size": 5})
    assert nested.value == 5 and top.value == 1
    assert [e.value for e in options.clone() if isinstance(e, P.IntRange)] == [1]


def test_empty_choice_and_visibility_switch_have_no_entry():
    hidden = P.Switch("hidden")
    options = P.Options("Set", contents=[P.ComboBox("empty", []),
                                         P.Group("G", [P.Switch("shown")], hidden)])
    assert options._defaults == {"shown": False}
    hidden.enabled = True
    assert options.data == {}


def test_group():
    switch = object()
    inner = P.Switch("a")
    group = P.Group("Label", [inner], switch)
    assert list(group) == [inner] and group.visibility_switch is switch
    group.label = "Other"
    copy = group.clone()
    assert copy.label == "Other" and copy.visibility_switch is switch
    assert type(copy._contents) is tuple and copy._contents[0] is not inner
    with pytest.raises(AttributeError):
        group.visibility_switch = None
    anything = P.Group(contents=5)
    with pytest.raises(TypeError):
        P.Options("Set", contents=[anything])
    with pytest.raises(TypeError):
        P.Group("a", (), None, "extra")


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({}, ValueError),
        ({"attr_name": ""}, ValueError),
        ({"attr_name": 3}, TypeError),
        ({"attr_name": "fbx-2"}, Error.WrongAttributeName),
        ({"attr_name": "__fbx"}, Error.PrivateAttributeName),
        ({"attr_name": "FBX", "contents": 5}, TypeError),
    ],
)
def test_construction_failures(kwargs, error):
    with pytest.raises(error):
        P.Options(**kwargs)
    with pytest.raises(TypeError):
        P.Options("a", "", "", (), "extra")


@pytest.mark.parametrize(
    "node, tests",
    [
        (P.Switch("a"), {"is_input", "is_switch"}),
        (P.IntRange("a"), {"is_input", "is_integer"}),
        (P.FloatRange("a"), {"is_input", "is_float"}),
        (P.ComboBox("a", []), {"is_input", "is_combobox"}),
        (P.RegEx("a"), {"is_input"}),
        (P.TextInputList("a"), {"is_input"}),
        (P.Group(), {"is_group"}),
        (P.TextInput(), set()),
        (None, set()),
        (P.Options("a"), set()),
    ],
)
def test_kind_tests(node, tests):
    names = ["is_group", "is_input", "is_switch", "is_integer", "is_float", "is_combobox"]
    assert {n for n in names if getattr(P.Options, n)(node)} == tests


def test_a_derived_option_set_redefines_the_walk():
    class Flat(P.Options):
        @staticmethod
        def is_group(node):
            return False

    options = Flat("Set", contents=[P.Switch("top"), P.Group(contents=[P.Switch("inner")])])
    assert list(options._parameters) == ["top"]


def test_declared_surface():
    sig = str(inspect.signature(P.Options.__init__))
    assert sig == "(self, attr_name='', label='', help_text='', contents=())"
    assert str(inspect.signature(P.Group.__init__)) == (
        "(self, label='', contents=(), visibility_switch=None)")
    assert str(inspect.signature(P.Options._find_parameters)) == "(self, parent=None)"
    members = [k for k in vars(P.Options) if k not in ("__module__", "__doc__")]
    assert members[:5] == ["attr", "label", "help_text", "__init__", "__iter__"]
    assert P.Options.__init__.__defaults__[3] is P.Group.__init__.__defaults__[1]
