"""Integer slices and the integer slice list."""
import inspect

import pytest

from core import Parameters

P = Parameters


def rng(name, value, **fields):
    return P.IntRange(name, value=value, **fields)


@pytest.fixture
def default():
    return P.IntSlice(
        rng("from", 2, minimum=-10, maximum=10, step=2, prefix="at", label="From", help_text="h"),
        rng("to", 5, minimum=-20, maximum=20, step=5, units="px"),
    )


def spec_of(int_range):
    return (int_range.minimum, int_range.maximum, int_range.step, int_range.prefix, int_range.units)


def test_a_new_list_is_empty_and_add_uses_the_default(default):
    lst = P.IntSliceList("spans", default)
    assert list(lst) == [] and lst.data == []
    added = lst.add()
    assert list(lst) == [added] and added is not default
    assert (added.start.value, added.stop.value) == (2, 5)
    assert spec_of(added.start) == (-10, 10, 2, "at", "")
    assert spec_of(added.stop) == (-20, 20, 5, "", "px")
    assert (added.start.attr, added.stop.attr, added.start.label, added.start.help_text) == (
        "start", "stop", "", "")


def test_given_items_are_adopted_with_the_default_spec(default):
    own = P.IntSlice(rng("a", 50, minimum=0, maximum=100, prefix="mine", units="cm", label="L"),
                     rng("b", -99, prefix="q", units="m"))
    lst = P.IntSliceList("spans", default, [own])
    assert list(lst)[0] is own
    assert spec_of(own.start) == (-10, 10, 2, "at", "cm")
    assert spec_of(own.stop) == (-20, 20, 5, "q", "px")
    assert own.start.value == 50 and own.stop.value == -99
    assert (own.start.attr, own.start.label) == ("a", "L")


def test_load_takes_values_only(default):
    lst = P.IntSliceList("spans", default, [P.IntSlice(rng("x", 1, label="old"), rng("y", 2))])
    lst.load([{}])
    (made,) = lst
    assert (made.start.value, made.stop.value) == (50, 50)
    assert spec_of(made.start) == (-10, 10, 2, "at", "")
    assert (made.start.attr, made.stop.attr, made.start.label) == ("start", "stop", "")
    lst.load([{"start": {"value": 1}, "stop": {"value": 3}}, {"start": {"value": "x"}}])
    assert lst.data == [{"start": {"value": 1}, "stop": {"value": 3}},
                        {"start": {"value": "x"}, "stop": {"value": 50}}]
    lst.load([])
    assert list(lst) == []


def test_data_round_trip(default):
    lst = P.IntSliceList("spans", default)
    lst.add()
    lst.add().start.value = 7
    data = lst.data
    again = P.IntSliceList("spans", default)
    again.load(data)
    assert again.data == data == [{"start": {"value": 2}, "stop": {"value": 5}},
                                  {"start": {"value": 7}, "stop": {"value": 5}}]


@pytest.mark.parametrize("data, error", [([{}, "entry"], AttributeError),
                                         ([{"start": 5}], AttributeError),
                                         ([{"stop": [1]}], AttributeError),
                                         (7, TypeError)])
def test_failed_load_keeps_the_slices(default, data, error):
    lst = P.IntSliceList("spans", default)
    kept = lst.add()
    with pytest.raises(error):
        lst.load(data)
    assert list(lst) == [kept]


def test_pop(default):
    lst = P.IntSliceList("spans", default)
    first, second = lst.add(), lst.add()
    assert lst.pop(-1) is None and list(lst) == [first]
    lst.pop(0)
    with pytest.raises(IndexError):
        lst.pop(0)
    with pytest.raises(TypeError):
        lst.pop(None)


def test_clone_copies_slices_shares_the_default_and_keeps_help_text(default):
    lst = P.IntSliceList("spans", default, help_text="Frame ranges")
    lst.add().stop.value = 9
    copy = lst.clone()
    assert (copy.attr, copy.help_text, copy.data) == ("spans", "Frame ranges", lst.data)
    assert copy._default is default and list(copy)[0] is not list(lst)[0]
    list(copy)[0].stop.value = 1
    assert list(lst)[0].stop.value == 9


def test_changes_to_the_default_reach_only_later_copies(default):
    lst = P.IntSliceList("spans", default)
    default.start.maximum = 1000
    default.start.value = 9
    assert lst.add().start.maximum == 10 and list(lst)[0].start.value == 2
    copy = lst.clone()
    assert copy.add().start.value == 9 and list(copy)[0].start.maximum == 1000


def test_clone_fails_on_values_of_wrong_type(default):
    lst = P.IntSliceList("spans", default)
    lst.load([{"start": {"value": 1.5}}])
    with pytest.raises(TypeError):
        lst.clone()


def test_slice_operations():
    s = P.IntSlice(rng("a", 1, label="L"), rng("b", 2))
    assert s.data == {"start": {"value": 1}, "stop": {"value": 2}}
    s.load({"start": {"value": 4}})
    assert (s.start.value, s.stop.value, s.stop.attr) == (4, 50, "b")
    copy = s.clone()
    assert copy.start is not s.start and vars(copy.start) == vars(s.start)
    with pytest.raises(AttributeError):
        s.load(None)


@pytest.mark.parametrize(
    "make",
    [
        lambda d: P.IntSlice(P.FloatRange("a"), P.IntRange("b")),
        lambda d: P.IntSlice(P.IntRange("a"), None),
        lambda d: P.IntSliceList("spans", P.IntRange("a")),
        lambda d: P.IntSliceList("spans", d, [d, "slice"]),
        lambda d: P.IntSliceList("spans", d, 3),
        lambda d: P.IntSliceList("spans", d, help_text=1),
    ],
)
def test_construction_failures(default, make):
    with pytest.raises(TypeError):
        make(default)


def test_input_spec_and_apply_spec():
    spec = P.IntSliceList._InputSpec(rng("r", 3, minimum=1, maximum=9, step=2, prefix="p"))
    assert vars(spec) == {"prefix": "p", "units": "", "minimum": 1, "maximum": 9, "step": 2}
    target = rng("t", 100, units="u")
    P.IntSliceList._apply_spec(target, spec)
    assert spec_of(target) == (1, 9, 2, "p", "u") and target.value == 100


def test_declared_surface():
    sig = str(inspect.signature(P.IntSliceList.__init__))
    assert sig == "(self, attr_name, default, items=(), help_text='')"
    members = [k for k in vars(P.IntSliceList) if k not in ("__module__", "__doc__")]
    assert members[:3] == ["__init__", "_InputSpec", "_apply_spec"]
    assert isinstance(vars(P.IntSliceList)["_apply_spec"], staticmethod)
    assert P.IntSliceList._InputSpec.__qualname__ == "Parameters.IntSliceList._InputSpec"
    assert not hasattr(P.IntSliceList, "__len__")
