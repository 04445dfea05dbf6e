import pytest

import core


def test_empty_table_answers_nothing():
    mapping = core.TypeMapping({})
    assert mapping.get("mesh") is None
    assert mapping.exist("mesh") is False
    assert mapping._types == set()


def test_keys_and_values_become_system_texts_in_table_order():
    mapping = core.TypeMapping({"joint": "transform", "locator": "locator", "shape": 3})
    assert list(mapping._table) == ["joint", "locator", "shape"]
    assert all(type(k) is core._Str for k in mapping._table)
    assert type(mapping.get("joint")) is core._Str
    assert mapping.get("shape") == 3 and mapping.exist(3) is True


def test_exist_reads_values_not_keys():
    mapping = core.TypeMapping({"joint": "transform", "group": "transform", "mesh": "transform"})
    assert mapping.get("joint") == mapping.get("group") == "transform"
    assert mapping._types == {"transform"}
    assert mapping.exist("transform") is True
    assert mapping.exist("mesh") is False
    assert mapping.get("mesh") == "transform"


def test_plain_and_system_texts_answer_alike():
    mapping = core.TypeMapping({"joint": "transform"})
    assert mapping.get(core._str("joint")) == mapping.get("joint")
    assert mapping.exist(core._str("transform")) is mapping.exist("transform") is True


def test_later_changes_to_the_table_are_not_seen():
    table = {"joint": "transform"}
    mapping = core.TypeMapping(table)
    table["joint"] = "mesh"
    table["locator"] = "locator"
    assert mapping.get("joint") == "transform"
    assert mapping.get("locator") is None
    assert mapping.exist("locator") is False


def test_keywords_name_the_parameters():
    mapping = core.TypeMapping(table={"a": "mesh"})
    assert mapping.get(name="a") == "mesh"
    assert mapping.exist(type="mesh")


class Pairs:
    def __init__(self, entries):
        self.entries = entries

    def items(self):
        return self.entries


@pytest.mark.parametrize(
    "table, error",
    [
        (None, AttributeError),
        ([("a", "b")], AttributeError),
        (Pairs([("a", "b", "c")]), ValueError),
        (Pairs([("a",)]), ValueError),
        (Pairs([1]), TypeError),
        ({"mesh": ["mesh", "transform"]}, TypeError),
    ],
)
def test_construction_fails_on_bad_tables(table, error):
    with pytest.raises(error):
        core.TypeMapping(table)


def test_a_mapping_like_object_is_taken_in_its_order():
    mapping = core.TypeMapping(Pairs([("b", "mesh"), ("a", "locator")]))
    assert list(mapping._table.items()) == [("b", "mesh"), ("a", "locator")]


@pytest.mark.parametrize("call", ["get", "exist"])
def test_unhashable_lookups_raise_type_error(call):
    mapping = core.TypeMapping({"a": "mesh"})
    with pytest.raises(TypeError):
        getattr(mapping, call)([])
    assert getattr(mapping, call)(None) in (None, False)
