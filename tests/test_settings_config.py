"""Per-check configuration: entries, the stored form, binding helpers, clone and apply."""
import copy

import pytest

import core

Entry = core._Settings.Check
Config = core._Settings.Check.Config


def record(enabled=True, opened=False, parameters=None):
    return {"enabled": enabled, "opened": opened, "parameters": parameters or []}


def test_entry_fields_empty_and_record():
    params = [{"as_info": False, "state": {"x": [1, 2]}}]
    entry = Entry("a", 1, 0, params)
    assert (entry.class_id, entry.enabled, entry.opened, entry.parameters) == ("a", 1, 0, params)
    data = entry.data
    assert list(data) == ["enabled", "opened", "parameters"]
    assert data["parameters"] == params and data["parameters"] is not params
    assert data["parameters"][0]["state"]["x"] is not params[0]["state"]["x"]  # a deep copy
    empty = Entry.empty("b")
    assert (empty.class_id, empty.enabled, empty.opened, empty.parameters) == ("b", False, False, {})

    class Mine(Entry):
        pass

    assert type(Mine.empty("c")) is Mine


def test_empty_configuration_and_forced_entries():
    config = Config({})
    assert len(config) == 0 and config.is_empty() and config.data == {} and config == Config.empty()
    assert config.get("a") is None and len(config) == 0
    entry = config.get("a", force=True)
    assert (entry.class_id, entry.enabled, entry.opened, entry.parameters) == ("a", False, False, {})
    assert len(config) == 1 and config.is_empty() and config.data == {}
    assert config == Config.empty()
    assert config.get("a", True) is entry and config.get("a") is entry
    entry.enabled = True
    assert not config.is_empty()
    assert config.data == {"a": {"enabled": True, "opened": False, "parameters": {}}}


def test_loading_takes_records_as_stored():
    config = Config({"a": {}, "b": {"enabled": True, "extra": 1}, "c": {"enabled": False,
                                                                      "opened": True}})
    assert [e.class_id for e in config] == ["a", "b", "c"]
    a = config.get("a")
    assert (a.enabled, a.opened, a.parameters) == (False, False, [])
    assert config.get("c", True) is config.get("c")  # an existing disabled entry is kept
    assert config.data == {"b": {"enabled": True, "opened": False, "parameters": []}}
    null = Config({"a": {"enabled": True, "parameters": None}})
    assert null.data["a"]["parameters"] is None


def test_form_order_follows_load_then_forced_then_mask():
    config = Config({"b": record(), "a": record()})
    config.get("c", True).enabled = True
    config.get("d", True).enabled = True
    assert list(config.data) == ["b", "a", "c", "d"]
    config.mask("d", "a", "zz")
    assert list(config.data) == ["a", "d"] and config.get("zz") is None
    config.mask()
    assert len(config) == 0


def test_form_shares_nothing_with_entries():
    config = Config({"a": record(parameters=[{"as_info": False, "state": {"v": 1}}])})
    form = config.data
    form["a"]["parameters"][0]["state"]["v"] = 99
    form["a"]["enabled"] = False
    assert config.get("a").parameters[0]["state"]["v"] == 1
    config.get("a").parameters[0]["state"]["v"] = 2
    assert config.data["a"]["parameters"][0]["state"]["v"] == 2


def test_clone_holds_fresh_enabled_entries():
    source = Config({"a": record(parameters=[{"as_info": False, "state": {}}]),
                     "b": record(enabled=False)})
    clone = source.clone()
    assert type(clone) is Config and clone == source and len(clone) == 1
    assert clone.get("a") is not source.get("a")
    source.get("a").parameters.append({"as_info": True, "state": {}})
    assert clone != source
    assert len(clone.get("a").parameters) == 1


def test_apply_replaces_content_in_place():
    target = Config({"a": record(), "x": record(enabled=False)})
    held = target.get("a")
    other = Config({"b": record(opened=True), "c": record(enabled=False)})
    target.apply(other)
    assert target == other and len(target) == 1
    assert target.get("a") is None and target.get("b") is not other.get("b")
    assert held not in list(target)
    target.get("z", True)
    target.apply(target)  # drops its own disabled entries
    assert len(target) == 1


def test_apply_with_a_value_without_form_changes_nothing():
    config = Config({"a": record()})
    with pytest.raises(AttributeError):
        config.apply(None)
    assert list(config.data) == ["a"]


@pytest.mark.parametrize("other", [5, None, "a", {"a": record()}])
def test_equality_with_other_values_is_false(other):
    config = Config({"a": record()})
    assert (config == other) is False and config != other


def test_no_hash_and_length_truth():
    with pytest.raises(TypeError):
        {Config({}): 1}
    assert not Config({}) and Config({"a": {}})


@pytest.mark.parametrize("table", [None, [("a", {})], 5, {"a": 5}, {"a": None}])
def test_construction_from_a_wrong_shape_fails(table):
    with pytest.raises(AttributeError):
        Config(table)


def test_deepcopy_of_a_configuration_keeps_its_form():
    config = Config({"a": record(parameters=[{"as_info": False, "state": {}}])})
    assert copy.deepcopy(config) == config
