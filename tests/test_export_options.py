"""The exporter choice (`_Export.Options`) and the export switches (`_Export.Flags`)."""
import copy
import inspect
import json

import pytest

from core import Parameters, _Export

P = Parameters
Item = P.ComboBox.Item
FLAG_NAMES = ["automatic_uv", "triangulate", "reset_xforms", "version_control"]


def exporter(attr, label=None, **defaults):
    """An option set with one input of each stored kind."""
    return P.Options(
        attr_name=attr,
        label=label if label is not None else attr.upper(),
        help_text="",
        contents=(
            P.Switch("smooth", enabled=defaults.get("smooth", False)),
            P.Group(
                "More",
                (
                    P.IntRange("lod", value=defaults.get("lod", 1)),
                    P.FloatRange("scale", value=defaults.get("scale", 1.0)),
                    P.ComboBox("axis", [Item("y", "Y up"), Item("z", "Z up")]),
                ),
            ),
        ),
    )


class DerivedOptions(P.Options):
    pass


@pytest.fixture
def fbx():
    return exporter("fbx", "Autodesk FBX")


@pytest.fixture
def obj():
    return exporter("obj", "Wavefront")


# -- construction ---------------------------------------------------------------------------


def test_keeps_only_option_sets_in_order_and_selects_the_first(fbx, obj):
    derived = DerivedOptions("abc", "Derived")
    options = _Export.Options("fbx", None, fbx, 3, obj, {"attr": "x"}, derived)
    assert list(options) == [fbx, obj, derived]
    assert options._options == [fbx, obj, derived]
    assert options.selected is fbx
    assert (options.fbx, options.obj, options.abc) == (fbx, obj, derived)


@pytest.mark.parametrize("given", [(), (None, "fbx", 1, P.Switch("s"))])
def test_without_exporters_nothing_is_selected_and_nothing_changes(given):
    options = _Export.Options(*given)
    assert options.selected is None and list(options) == []
    assert options.data == {"selected": None, "formats": {}}
    options.select("fbx")
    options._select_any()
    options.load({"selected": "fbx", "formats": {"fbx": {"lod": 3}}})
    assert options.selected is None and options.data == {"selected": None, "formats": {}}


def test_constructor_takes_positional_option_sets_only(fbx):
    with pytest.raises(TypeError, match="unexpected keyword argument 'options'"):
        _Export.Options(options=[fbx])


# -- selection ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, expected",
    [
        ("object", "fbx"),
        ("fbx", "fbx"),
        ("Autodesk FBX", "fbx"),
        ("missing", "obj"),
        (None, "obj"),
        ("FBX", "obj"),  # texts are compared as they are
    ],
)
def test_select_by_object_format_key_or_label(fbx, obj, name, expected):
    options = _Export.Options(fbx, obj)
    options.select(obj)
    assert options.selected is obj
    options.select(fbx if name == "object" else name)
    assert options.selected.attr == expected


def test_an_earlier_label_wins_over_a_later_format_key():
    first = exporter("abc", label="obj")
    second = exporter("obj", label="Wavefront")
    options = _Export.Options(second, first)
    options.select("Wavefront")
    assert options.selected is second
    options = _Export.Options(first, second)
    options.select(second)
    options.select("obj")
    assert options.selected is first


def test_select_without_a_selection_falls_back_to_the_first(fbx, obj):
    options = _Export.Options(fbx, obj)
    options._selected = None
    options.select("unknown")
    assert options.selected is fbx


def test_selected_and_data_are_read_only(fbx):
    options = _Export.Options(fbx)
    for name in ("selected", "data"):
        with pytest.raises(AttributeError):
            setattr(options, name, None)
    assert isinstance(_Export.Options.selected, property)
    assert isinstance(_Export.Options.data, property)


# -- stored form ----------------------------------------------------------------------------


def change_all(exporter_set):
    table = exporter_set._parameters
    table["smooth"].enabled = True
    table["lod"].value = 7
    table["scale"].value = 2.5
    table["axis"].set_selected(table["axis"].z)


def test_data_holds_the_selection_and_every_exporters_changes(fbx, obj):
    options = _Export.Options(fbx, obj)
    change_all(obj)
    options.select("obj")
    form = options.data
    assert form == {
        "selected": "obj",
        "formats": {"fbx": {}, "obj": {"smooth": True, "lod": 7, "scale": 2.5, "axis": "z"}},
    }
    assert list(form) == ["selected", "formats"] and list(form["formats"]) == ["fbx", "obj"]
    assert options.data is not form
    assert json.loads(json.dumps(form)) == form


def test_a_form_that_data_wrote_loads_back_unchanged():
    source = _Export.Options(exporter("fbx"), exporter("obj"))
    change_all(source.obj)
    source.fbx._parameters["scale"].value = 0.1
    source.select("obj")
    form = json.loads(json.dumps(source.data))  # through a project file
    target = _Export.Options(exporter("fbx"), exporter("obj"))
    target.load(form)
    assert target.data == form
    assert target.selected is target.obj


def test_load_returns_unmentioned_exporters_to_their_defaults_and_keeps_the_selection(fbx, obj):
    options = _Export.Options(fbx, obj)
    change_all(fbx)
    change_all(obj)
    options.select("obj")
    options.load({})
    assert options.data == {"selected": "obj", "formats": {"fbx": {}, "obj": {}}}


def test_load_with_an_unknown_selection_applies_the_values_it_can(fbx, obj):
    options = _Export.Options(fbx, obj)
    options.load({"selected": "usd", "formats": {"usd": {"lod": 9}, "obj": {"lod": 4}}})
    assert options.selected is fbx
    assert options.data["formats"] == {"fbx": {}, "obj": {"lod": 4}}


def test_load_leaves_the_given_form_untouched(fbx):
    form = {"selected": "fbx", "formats": {"fbx": {"lod": 3}}}
    before = copy.deepcopy(form)
    _Export.Options(fbx).load(form)
    assert form == before


@pytest.mark.parametrize(
    "form, error",
    [
        (None, AttributeError),
        (["formats"], AttributeError),
        ("text", AttributeError),
        ({"formats": ["fbx"]}, AttributeError),
        ({"formats": {"obj": 5}}, AttributeError),
    ],
)
def test_load_of_a_wrong_shape_raises_after_the_earlier_exporters_loaded(fbx, obj, form, error):
    options = _Export.Options(fbx, obj)
    change_all(fbx)
    change_all(obj)
    with pytest.raises(error):
        options.load(form)
    if isinstance(form, dict) and isinstance(form["formats"], dict):
        assert fbx.data == {} and obj.data == {}  # fbx loaded, obj reset before its failure


def test_two_exporters_with_one_format_key():
    first, second = exporter("fbx", "First"), exporter("fbx", "Second")
    options = _Export.Options(first, second)
    assert list(options) == [first, second] and options.fbx is second
    second._parameters["lod"].value = 5
    assert options.data == {"selected": "fbx", "formats": {"fbx": {"lod": 5}}}
    options.select(second)
    options.select("fbx")
    assert options.selected is first
    options.load({"formats": {"fbx": {"lod": 3}}})
    assert first.data == second.data == {"lod": 3}


@pytest.mark.parametrize(
    "key", ["select", "load", "data", "clone", "selected", "_options", "_selected", "_select_any"]
)
def test_a_format_key_named_like_an_own_member_keeps_both_working(fbx, key):
    odd = exporter(key, "Odd")
    options = _Export.Options(fbx, odd)
    assert list(options) == [fbx, odd]
    odd._parameters["lod"].value = 2
    options.select(key)
    assert options.selected is odd
    assert options.data == {"selected": key, "formats": {"fbx": {}, key: {"lod": 2}}}
    options.load({"selected": "fbx", "formats": {key: {"lod": 6}}})
    assert options.selected is fbx and odd.data == {"lod": 6}
    clone = options.clone()
    assert clone.data == options.data


def test_clone_carries_values_and_selection_and_shares_no_exporter(fbx, obj):
    options = _Export.Options(fbx, obj)
    change_all(obj)
    options.select(obj)
    clone = options.clone()
    assert type(clone) is _Export.Options
    assert clone.data == options.data and clone.selected.attr == "obj"
    assert not set(map(id, clone)) & {id(fbx), id(obj)}
    clone.obj._parameters["lod"].value = 1
    clone.select("fbx")
    assert obj.data["lod"] == 7 and options.selected is obj


def test_declared_members():
    members = [n for n in vars(_Export.Options) if not n.startswith("__") or n in
               ("__init__", "__iter__")]
    assert members == ["selected", "__init__", "__iter__", "select", "_select_any", "load",
                       "data", "clone"]
    assert str(inspect.signature(_Export.Options.__init__)) == "(self, *options)"
    assert [c for c in vars(_Export) if not c.startswith("__")] == ["Flags", "Queue", "Options"]
    assert _Export.Options is not P.Options


# -- flags ----------------------------------------------------------------------------------


def test_flags_start_off_and_store_their_four_members_in_order():
    flags = _Export.Flags()
    assert [getattr(flags, n) for n in FLAG_NAMES] == [False] * 4
    assert list(flags.data) == FLAG_NAMES and flags.data == dict.fromkeys(FLAG_NAMES, False)
    flags.reset_xforms = True
    assert flags.data["reset_xforms"] is True
    with pytest.raises(AttributeError):
        flags.data = {}


@pytest.mark.parametrize(
    "form, expected",
    [
        ({}, [False, False, False, False]),
        ({"triangulate": True}, [False, True, False, False]),
        ({"automatic_uv": True, "reset_xforms": True, "version_control": True, "x": 1},
         [True, False, True, True]),
        ({"triangulate": 1, "version_control": "yes"}, [False, 1, False, "yes"]),
    ],
)
def test_flags_load_sets_all_four_and_keeps_stored_values(form, expected):
    flags = _Export.Flags()
    for name in FLAG_NAMES:
        setattr(flags, name, True)
    flags.load(form)
    assert [getattr(flags, n) for n in FLAG_NAMES] == expected
    assert list(flags.data.values()) == expected


@pytest.mark.parametrize("form", [None, [], "automatic_uv"])
def test_flags_load_of_a_wrong_shape_raises(form):
    with pytest.raises(AttributeError):
        _Export.Flags().load(form)


def test_flags_signatures():
    assert str(inspect.signature(_Export.Flags.__init__)) == "(self)"
    assert str(inspect.signature(_Export.Flags.load)) == "(self, data)"
    with pytest.raises(TypeError):
        _Export.Flags(True)
