"""The system's text type and its two functions."""
import pytest

import core
from core import _Str, _format, _str


@pytest.mark.parametrize("plain", ["", "a", "mesh", "Ünïcödé ✓", "line\nbreak"])
def test_str_is_interchangeable_with_plain_text(plain):
    value = _str(plain)
    assert type(value) is _Str and isinstance(value, str)
    assert value == plain and plain == value
    assert not (value != plain) and not (plain != value)
    assert hash(value) == hash(plain)
    assert {plain: 1}[value] == 1 and {value: 2}[plain] == 2
    assert value in {plain} and plain in {value}


def test_str_of_a_str_is_a_new_equal_value():
    first = _str("x")
    second = _str(first)
    assert second == first and second is not first and type(second) is _Str


@pytest.mark.parametrize("value", [None, 5, 1.5, b"bytes", [1], {"a": 1}, ("t",)])
def test_str_leaves_other_values_alone(value):
    assert _str(value) is value


@pytest.mark.parametrize("value", ["t", b"b", None, 3, [1], {}])
def test_encoded_and_decoded_hand_back_their_argument(value):
    assert _Str.encoded(value) is value and _Str.decoded(value) is value


def test_construction_and_comparison_with_other_types():
    assert _Str(5) == "5" and _Str(None) == "None"
    assert (_Str("1") == 1) is False and (_Str("1") != 1) is True
    assert _Str.__eq__(self=_Str("a"), other="a") is True
    assert _Str.__eq__(_Str("a"), 1) is NotImplemented
    assert _Str.__hash__(_Str("a")) == hash("a")
    with pytest.raises(TypeError):
        _Str()
    with pytest.raises(TypeError):
        _Str("a").__eq__()


def test_a_subclass_that_rebinds_comparison_is_honoured():
    class Loose(_Str):
        def __eq__(self, other):
            return True

        __hash__ = _Str.__hash__

    assert Loose("a") == "b"
    assert _Str("a") != "b"


def test_format():
    result = _format("{}_{}", ["Rule", 3])
    assert result == "Rule_3" and type(result) is str
    assert _format("{:.0f}", [1234.6]) == "1235"
    assert _format(_str("{}.json"), [_str("name")]) == "name.json"
    with pytest.raises(IndexError):
        _format("{}", [])
    with pytest.raises(KeyError):
        _format("{name}", ["x"])
    with pytest.raises(ValueError):
        _format("{:d}", ["x"])
    with pytest.raises(TypeError):
        _format("{}", 5)
    for call in (lambda: _format("{}", [], 1), lambda: _format(template="{}", args=[], extra=1)):
        with pytest.raises(TypeError):
            call()


def test_str_docstring():
    assert _Str.__doc__ == (
        "Custom string type to handle unicode strings\n    (non ascii symbols, compare operations)."
    )
    for f in (core._str, core._format, _Str.encoded):
        assert f.__doc__ is None and f.__defaults__ is None
