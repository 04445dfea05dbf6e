"""Name approval by the filter names of `Constants.Name.Filter`."""
import inspect

import pytest

import core

S = core._Settings


@pytest.mark.parametrize("text, method, expected", [
    ("Ящик 01", "EN_RU", "Ящик 01"),
    ("Ящик 01", "LATIN", " 01"),
    ("ёлка Ёж", "EN_RU", "ёлка Ёж"),
    ("Box№1є", "EN_RU", "Box1"),
    ("  crate  ", "SPACE", "crate"),
    ("\tcrate ", "SPACE", "\tcrate"),
    ("ghost_crate_ghost", "GHOST", "_crate_"),
    ("Ghost_crate", "GHOST", "Ghost_crate"),
    ("cr@te", "EMPTY", "cr@te"),
    ("cr@te", "latin", "cr@te"),
    ("cr@te", "EN_RU ", "cr@te"),
    (5, "NONE", 5),
])
def test_approved_name(text, method, expected):
    result = S.approved_name(text, method=method)
    assert result == expected
    if isinstance(text, str):
        assert type(result) is core._Str


def test_defaults_and_none_for_unknown_names():
    assert S.approved_name("Box€") == "Box"
    assert S.approved_name("crate", True, "EMPTY") is None
    assert S.approved_name("crate", 1, "latin") is None
    default = inspect.signature(S.approved_name).parameters["method"].default
    assert default == "EN_RU" and default is core.Constants.Name.Filter.EN_RU
    assert inspect.signature(S.is_approved).parameters["method"].default is default


@pytest.mark.parametrize("text, method, expected", [
    ("Box 1", "EN_RU", True),
    ("Box€", "EN_RU", False),
    (" box", "SPACE", False),
    ("box", "SPACE", True),
    ("", "EMPTY", False),
    ("x", "EMPTY", True),
    ([], "EMPTY", False),
    ("x", "NONE", False),
    ("", "NONE", False),
])
def test_is_approved(text, method, expected):
    assert S.is_approved(text, method) is expected


@pytest.mark.parametrize("method", ["LATIN", "EN_RU"])
def test_filters_need_text(method):
    with pytest.raises(TypeError):
        S.approved_name(None, method=method)
    with pytest.raises(TypeError):
        S.is_approved(5, method)
