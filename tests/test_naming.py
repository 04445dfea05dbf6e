"""Name predicates, filters and transliteration (`_Naming`)."""
import inspect

import pytest

import core

N = core._Naming


@pytest.mark.parametrize(
    "name, expected",
    [
        ("", False),
        ("_", True),
        ("__", True),
        ("a1", True),
        ("A_Z09", True),
        ("1a", False),
        ("a-b", False),
        ("a b", False),
        ("é", False),
        ("\u0663a", False),  # a digit of another script is no attribute character
        ("abc\n", True),  # the end anchor matches before one final line feed
        ("abc\n\n", False),
        ("\n", False),
        ("a\nb", False),
    ],
)
def test_is_attribute(name, expected):
    assert N.is_attribute(name) is expected


@pytest.mark.parametrize(
    "name, expected",
    [("__", False), ("___", True), ("__x", True), ("_x", False), ("__\n", False),
     ("__\nx", False), ("x__y", False), ("__é", True)],
)
def test_is_private(name, expected):
    assert N.is_private(name) is expected


@pytest.mark.parametrize("predicate", [N.is_attribute, N.is_private])
@pytest.mark.parametrize("value", [5, None, b"abc", ["a"]])
def test_predicates_refuse_values_that_are_not_text(predicate, value):
    with pytest.raises(TypeError):
        predicate(value)


@pytest.mark.parametrize(
    "name, plain, titled",
    [
        ("Привет Мир", "pribet_mir", "Pribet_Mir"),  # "в" becomes "b"
        ("my-file.rev", "my_file_rev", "My_File_Rev"),
        ("  Sketch (old)  ", "sketch_old", "Sketch_Old"),
        ("HERO_mesh.LOD0", "hero_mesh_lod0", "Hero_Mesh_Lod0"),
        ("съёмка", "siomka", "Siomka"),
        ("Объект", "oekt", "Oekt"),
        ("Ёж", "io", "Io"),
        ("Жук", "uk", "uk"),  # the removed "ж" still takes its word's capital
        ("2nd pass", "2nd_pass", "2Nd_Pass"),  # a digit starts a new word
        ("щука чай царь", "shuka_chai_tsar", "Shuka_Chai_Tsar"),
        ("мальчик яма", "malchik_iama", "Malchik_Iama"),  # "ь" is dropped
        ("фисуапрошлдтзйкыегмн", "fisuaproshldtzikyegmn", "Fisuaproshldtzikyegmn"),
        ("a\tb\nc", "abc", "ABC"),  # tabs and line feeds are removed, not "_"
        ("a\U0001F600b", "ab", "AB"),  # code points, not bytes
        ("\u3000x y\u2003", "x_y", "X_Y"),  # white space of any kind at the ends
        ("!!!", "", ""),
        ("", "", ""),
    ],
)
def test_force_ascii(name, plain, titled):
    assert N.force_ascii(name) == plain
    assert N.force_ascii(name, True) == titled
    assert N.force_ascii(name, title=True) == titled
    assert type(N.force_ascii(name)) is core._Str


def test_force_ascii_counts_only_the_truth_of_title():
    assert N.force_ascii("a b", 1) == "A_B"
    assert N.force_ascii("a b", "") == "a_b"
    assert N.force_ascii("a b", None) == "a_b"


def test_force_ascii_follows_the_interpreters_case_rules():
    # "İ" lower-cases to "i" and a combining dot; the dot is removed.
    assert N.force_ascii("İstanbul") == "istanbul"
    assert N.force_ascii(core._Str("Ёлка")) == "iolka"


def test_force_ascii_of_a_value_that_is_not_text():
    with pytest.raises(AttributeError):
        N.force_ascii(5)
    with pytest.raises(TypeError):
        N.force_ascii(b"Name")  # lower-cases, but holds no characters


@pytest.mark.parametrize(
    "function, text, expected",
    [
        (N.latin_filter, "Ёлка 1", " 1"),
        (N.latin_filter, " abc~", " abc~"),
        (N.latin_filter, "a\tb\nc\x7fé", "abc"),
        (N.latin_filter, "", ""),
        (N.en_ru_filter, "Ёлка 1", "Ёлка 1"),
        (N.en_ru_filter, "a\tb\nc", "abc"),
        (N.en_ru_filter, "\u0400Ё\u0402", "Ё"),  # only Ё of 1024 to 1026
        (N.en_ru_filter, "\u0450ё\u0452", "ё"),  # only ё of 1104 to 1106
        (N.en_ru_filter, "АЯаяҐ\U0001F600", "АЯая"),
        (N.space_filter, "  a b  ", "a b"),
        (N.space_filter, "\ta b\t", "\ta b\t"),
        (N.space_filter, "   ", ""),
        (N.ghost_filter, "myghostRig", "myRig"),
        (N.ghost_filter, "Ghost", "Ghost"),
        (N.ghost_filter, "ghghostost", "ghost"),  # one pass
        (N.ghost_filter, "ghostghost", ""),
    ],
)
def test_filters(function, text, expected):
    result = function(text)
    assert result == expected
    assert type(result) is core._Str


@pytest.mark.parametrize(
    "name, chars, expected",
    [("--a-b--", "-", "a-b"), ("xyaxyx", "yx", "a"), ("abc", "", "abc"), ("  ", " ", "")],
)
def test_strip(name, chars, expected):
    assert N.strip(name, chars) == expected
    assert type(N.strip(name, chars)) is core._Str


@pytest.mark.parametrize(
    "text, chars, expected",
    [
        ("abc", [], ""),
        ("abc", [(98, 99)], "bc"),
        ("abc", ((97, 97), (99, 99)), "ac"),
        ("aЖ\U0001F600", [(1046, 1046), (0x1F600, 0x1F600)], "Ж\U0001F600"),
        ("abc", [(99, 97)], ""),
    ],
)
def test_char_filter(text, chars, expected):
    assert N._char_filter(text, chars) == expected


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: N.latin_filter(None), TypeError),
        (lambda: N.en_ru_filter(5), TypeError),
        (lambda: N.space_filter(5), AttributeError),
        (lambda: N.ghost_filter(None), AttributeError),
        (lambda: N._char_filter("abc", [(1, 2, 3)]), ValueError),
        (lambda: N._char_filter("abc"), TypeError),
        (lambda: N.strip("abc"), TypeError),
    ],
)
def test_filter_errors(call, error):
    with pytest.raises(error):
        call()


def test_declarations():
    assert list(k for k in vars(N) if not k.startswith("__")) == [
        "is_attribute", "is_private", "force_ascii", "latin_filter", "en_ru_filter",
        "_char_filter", "space_filter", "ghost_filter", "strip",
    ]
    for name in ("is_attribute", "force_ascii", "strip"):
        assert isinstance(vars(N)[name], staticmethod)
    assert str(inspect.signature(N.force_ascii)) == "(name, title=False)"
    assert str(inspect.signature(N.strip)) == "(name, chars)"
    assert N.__doc__ is None
    assert N().latin_filter("é") == ""  # static through an instance too
