"""The input base and the single-value input kinds."""
import inspect

import pytest

from core import Error, Parameters, _Str

P = Parameters


def test_defaults_of_the_value_kinds():
    r = P.IntRange("count")
    assert (r.minimum, r.maximum, r.step, r.value) == (0, 100, 1, 50)
    assert (r.prefix, r.units, r.label, r.help_text, r.attr) == ("", "", "", "", "count")
    f = P.FloatRange("ratio")
    assert (f.minimum, f.maximum, f.step, f.precision, f.value) == (0.0, 1.0, 0.05, 2, 0.5)
    assert type(f.minimum) is float and type(f.precision) is int
    assert P.RegEx("rx").text == ".+"
    assert P.Switch("on").enabled is False


@pytest.mark.parametrize(
    "make",
    [
        lambda: P.IntRange("a", value=5.0),
        lambda: P.IntRange("a", minimum=None),
        lambda: P.IntRange("a", step="1"),
        lambda: P.IntRange("a", prefix=b"x"),
        lambda: P.IntRange("a", label=1),
        lambda: P.FloatRange("a", minimum=0),
        lambda: P.FloatRange("a", value=True),
        lambda: P.FloatRange("a", precision=2.0),
        lambda: P.FloatRange("a", units=None),
        lambda: P.RegEx("a", text=b"x"),
        lambda: P.Switch("a", enabled=1),
        lambda: P.Switch("a", enabled=None),
        lambda: P._Input("a", help_text=None),
    ],
)
def test_type_tests_raise_bare_type_error(make):
    with pytest.raises(TypeError) as caught:
        make()
    assert caught.value.args == ()


@pytest.mark.parametrize(
    "make",
    [
        lambda: P.IntRange("a", value=True, maximum=False),
        lambda: P.FloatRange("a", precision=True),
        lambda: P.IntRange("a", maximum=100, value=500),
        lambda: P.IntRange("a", minimum=10, maximum=0, step=-1),
        lambda: P.RegEx("a", text="(unbalanced"),
        lambda: P.RegEx("a", text=_Str("x"), label=_Str("L")),
    ],
)
def test_accepted_values_are_kept_unchanged(make):
    made = make()
    made_again = made.clone()
    assert vars(made_again) == vars(made)


@pytest.mark.parametrize(
    "name, error",
    [
        (5, TypeError),
        ("", ValueError),
        ("1abc", Error.WrongAttributeName),
        ("a-b", Error.WrongAttributeName),
        ("é", Error.WrongAttributeName),
        ("__x", Error.PrivateAttributeName),
    ],
)
def test_attribute_names_are_checked_first(name, error):
    with pytest.raises(error):
        P.IntRange(name, value="not checked yet")


@pytest.mark.parametrize("name", ["_private", "__", "a1", "A_b"])
def test_attribute_names_that_pass(name):
    assert P.Switch(name).attr == name


def test_text_form_of_the_base():
    assert str(P.IntRange("count", label="Count")) == 'attr="count" label="Count" help=""'
    assert str(P.Switch("s", label='say "hi"', help_text="h")) == 'attr="s" label="say "hi"" help="h"'


@pytest.mark.parametrize(
    "make, key, fallback",
    [
        (lambda: P.IntRange("a", value=7), "value", 50),
        (lambda: P.FloatRange("a", value=0.25), "value", 0.5),
        (lambda: P.RegEx("a", text="x"), "text", ".+"),
        (lambda: P.Switch("a", enabled=True), "enabled", False),
    ],
)
def test_stored_form_round_trip_and_fallback(make, key, fallback):
    made = make()
    first, second = made.data, made.data
    assert list(first) == [key] and first is not second
    first[key] = "changed"
    assert made.data == second
    made.load({"other": 1})
    assert getattr(made, key) == fallback and made.data == {key: fallback}
    made.load({key: "stored", "extra": 2})
    assert made.data == {key: "stored"}


@pytest.mark.parametrize("data", [[("value", 1)], None, 3, "value"])
def test_load_without_keyed_lookup_keeps_the_value(data):
    made = P.IntRange("a", value=7)
    with pytest.raises(AttributeError):
        made.load(data)
    assert made.value == 7


@pytest.mark.parametrize(
    "made, field, bad",
    [
        (P.IntRange("a"), "value", "text"),
        (P.FloatRange("a"), "value", 1),
        (P.RegEx("a"), "text", None),
        (P.Switch("a"), "enabled", 0),
    ],
)
def test_loaded_value_of_wrong_type_fails_the_next_clone(made, field, bad):
    made.load({field: bad})
    assert getattr(made, field) == bad
    with pytest.raises(TypeError):
        made.clone()
    assert getattr(made, field) == bad


def test_clone_is_independent_and_keeps_every_field():
    source = P.IntRange("n", -3, 9, 2, 4, "p", "u", "L", "H")
    copy = source.clone()
    assert type(copy) is P.IntRange
    assert vars(copy) == vars(source)
    copy.value = 8
    assert source.value == 4
    f = P.FloatRange("f", 0.5, 2.5, 0.1, 3, 1.5, "p", "u", "L", "H").clone()
    assert (f.minimum, f.maximum, f.step, f.precision, f.value) == (0.5, 2.5, 0.1, 3, 1.5)
    assert (f.prefix, f.units, f.label, f.help_text) == ("p", "u", "L", "H")


def test_regex_equality_and_hash():
    a = P.RegEx("a", text="x.*")
    assert a == P.RegEx("b", text="x.*", label="other")
    assert a != P.RegEx("a", text="y")
    assert a == "x.*" and "x.*" == a and _Str("x.*") == a
    assert a != 5 and not (a == None)  # noqa: E711
    with pytest.raises(TypeError):
        hash(a)


def test_the_base_is_abstract_for_its_stored_form():
    base = P._Input("a", "L", "H")
    assert str(base) == 'attr="a" label="L" help="H"'
    for action in (lambda: base.data, lambda: base.load({}), base.clone):
        with pytest.raises(NotImplementedError) as caught:
            action()
        assert caught.value.args == ()


def test_read_only_accessors():
    r = P.IntRange("a", prefix="p")
    for name in ("attr", "label", "help_text", "prefix", "units", "data"):
        with pytest.raises(AttributeError):
            setattr(r, name, "x")
    r.value = "anything"
    assert r.value == "anything"


def test_clone_of_a_derived_input_is_built_by_the_kind_itself():
    class Derived(P.Switch):
        pass

    copy = Derived("a", enabled=True, label="L").clone()
    assert type(copy) is P.Switch and copy.enabled is True and copy.label == "L"


def test_declared_signatures():
    sig = lambda f: str(inspect.signature(f))  # noqa: E731
    assert sig(P._Input.__init__) == "(self, attr_name, label='', help_text='')"
    assert sig(P.IntRange.__init__) == (
        "(self, attr_name, minimum=0, maximum=100, step=1, value=50, prefix='', units='', "
        "label='', help_text='')"
    )
    assert sig(P.FloatRange.__init__) == (
        "(self, attr_name, minimum=0.0, maximum=1.0, step=0.05, precision=2, value=0.5, "
        "prefix='', units='', label='', help_text='')"
    )
    assert sig(P.RegEx.__init__) == "(self, attr_name, text='.+', label='', help_text='')"
    assert sig(P.Switch.__init__) == "(self, attr_name, enabled=False, label='', help_text='')"
    assert P.IntRange.__doc__ == "(see check.pyi stub file)" and P._Input.__doc__ is None
    assert P.IntRange.__mro__[1] is P._Input and P._Input.__bases__ == (object,)
    assert list(k for k in vars(P._Input) if not k.startswith("__") or k in ("__init__", "__str__")) == [
        "__init__", "__str__", "data", "load", "clone", "attr", "label", "help_text"]
