"""Check presets: the sorted list, preset records, and the editor over a checklist."""
import json
import re
import time

import pytest

import core

Config = core._Settings.Check.Config
Presets = core._Settings.Check.Presets
Set = core._Settings.Check.Presets.Set
Editor = core._Settings.Check.Presets.Editor


def form(*ids, opened=False):
    return {i: {"enabled": True, "opened": opened, "parameters": []} for i in ids}


class CheckList:
    """A checklist's two members that the editor uses: `config` and `load(config)`."""

    def __init__(self, class_ids, config=None):
        self.class_ids = class_ids
        self.config = None
        self.loads = 0
        self.load(config)

    def load(self, config):
        if not isinstance(config, Config):
            return
        self.config = config
        self.loads += 1
        for class_id in self.class_ids:
            config.get(class_id, True)
        config.mask(*self.class_ids)


def test_names_sort_by_code_point_and_stably():
    presets = Presets([{"name": "b"}, {"name": "B"}, {"name": "a"}, {"name": "a "}, {"name": "ab"}])
    assert presets.names == ["B", "a", "a ", "ab", "b"]
    first = next(iter(presets))
    presets.add("B", Config({}))
    assert presets.names[:2] == ["B", "B"] and list(presets)[0] is first
    x1, x2 = [p for p in presets if p.name in ("a", "b")]
    x2.name = "a"  # renamed onto an existing name: the two keep their order
    assert [p for p in presets if p.name == "a"] == [x1, x2]


@pytest.mark.parametrize("data", [None, {}, "text", 5, {"name": "x"}])
def test_a_value_that_is_no_array_gives_no_presets(data):
    assert len(Presets(data)) == 0 and Presets().data == []


def test_record_defaults_on_reading():
    before = time.time()
    presets = Presets([{"name": "x"}, {"name": "x"}, {"name": 5, "changed": None, "stamp": None},
                       {"name": "s", "stamp": 42, "changed": "then", "list": form("a")}])
    x1, x2 = [p for p in presets if p.name == "x"]
    for preset in (x1, x2):
        assert re.fullmatch("[0-9a-f]{15}", preset.stamp[:12] + preset.stamp[13:16])
        assert preset.stamp[12] == "4" and len(preset.stamp) == 16
        assert preset.data["changed"] == 0.0 and len(preset) == 0 and preset.applied is False
    assert x1 != x2
    unnamed = [p for p in presets if p.name == ""][0]
    assert unnamed.data["changed"] >= before
    stored = [p for p in presets if p.name == "s"][0]
    assert (stored.stamp, stored.data["changed"], len(stored)) == (42, "then", 1)
    presets.pop(x1)
    assert x2 in list(presets) and x1 not in list(presets)


@pytest.mark.parametrize("item", ["text", 5, {"name": "n", "list": None}, {"name": "n", "list": []}])
def test_a_record_of_the_wrong_shape_fails_the_list(item):
    with pytest.raises(AttributeError):
        Presets([item])


def test_record_written_with_trimmed_name_and_enabled_checks_only():
    config = Config({"a": {"enabled": True}, "b": {"enabled": False}})
    preset = Set(Presets(), "  Base ", config, "0123456789abcdef", 12.5)
    assert preset.name == "  Base "
    assert preset.data == {"stamp": "0123456789abcdef", "changed": 12.5, "name": "Base",
                           "list": {"a": {"enabled": True, "opened": False, "parameters": []}}}
    assert list(preset.data) == ["stamp", "changed", "name", "list"]
    assert len(preset) == 2


def test_a_name_of_spaces_is_kept_in_memory_and_stored_empty():
    presets = Presets()
    presets.add("  ", Config({}))
    presets.add("", Config({}))
    assert presets.names == ["  "] and presets.data[0]["name"] == ""
    assert Presets(presets.data).names == [""]


@pytest.mark.parametrize("name", ["", None, 5, b"x"])
def test_rename_ignores_empty_and_non_text(name):
    presets = Presets([{"name": "b"}, {"name": "c"}])
    preset = list(presets)[0]
    preset.name = name
    assert preset.name == "b" and preset.data["changed"] == 0.0


def test_rename_refreshes_change_time_and_resorts():
    presets = Presets([{"name": "b"}, {"name": "c"}])
    preset = list(presets)[0]
    preset.name = "d"
    assert presets.names == ["c", "d"] and preset.data["changed"] > 0
    other = list(presets)[0]
    other.name = "c"
    assert other.data["changed"] > 0


def test_config_setter_takes_configurations_only():
    preset = Set(Presets(), "p", Config({}), changed=1.0)
    preset.config = {"a": {}}
    assert preset.data["changed"] == 1.0
    replacement = Config(form("a"))
    preset.config = replacement
    assert preset.config is replacement and preset.data["changed"] > 1.0


def test_equality_by_stamp_only():
    a = Set(Presets(), "a", Config({}), "s1")
    assert a == Set(Presets(), "b", Config(form("x")), "s1")
    assert a != Set(Presets(), "a", Config({}), "s2")
    assert a != "s1" and not (a == "s1")
    with pytest.raises(TypeError):
        hash(a)


def test_pop_removes_the_set_with_that_stamp():
    presets = Presets([{"name": "a", "stamp": "s1"}, {"name": "b", "stamp": "s2"}])
    presets.pop(Set(Presets(), "other", Config({}), "s1"))
    assert presets.names == ["b"]
    for value in (Set(Presets(), "b", Config({}), "s3"), "s2", None):
        presets.pop(value)
    assert presets.names == ["b"]


@pytest.mark.parametrize("copy_name", ["Anim strict", "Aim"], ids=["copy listed after",
                                                                   "copy listed first"])
def test_erasing_one_of_two_presets_with_one_stamp_erases_that_one(tmp_path, copy_name):
    # a preset's block duplicated and renamed in the settings file: the copy keeps the stamp
    path = tmp_path / "settings.json"
    records = [{"stamp": "0123456789abcdef", "changed": 1.0, "name": "Anim", "list": form("a")},
               {"stamp": "0123456789abcdef", "changed": 1.0, "name": copy_name,
                "list": form("a", "b")}]
    path.write_text(json.dumps({"version": 4, "check": {"presets": records}}))

    class Env:
        target, scope = "maya", "1"

        def get_settings_file(self):
            return str(path)

    settings = core._Settings(Env())
    presets = settings.check.presets
    first, second = list(presets)
    editor = Editor(CheckList(["a", "b"], settings.check.config), presets)
    editor.erase(second)  # the one listed second: an equal set is listed before it
    assert list(presets)[0] is first and len(presets) == 1
    settings.write()
    assert json.loads(path.read_text())["check"]["presets"] == [
        r for r in records if r["name"] == first.name]
    presets.pop(Set(Presets(), "other", Config({}), "0123456789abcdef"))  # a set it does not hold
    assert len(presets) == 0


def test_sync_applied_compares_stored_forms():
    presets = Presets([{"name": "a", "list": form("x")}, {"name": "b", "list": form("x")},
                       {"name": "c", "list": form("y")}])
    presets.sync_applied(Config(form("x")))
    assert [p.applied for p in presets] == [True, True, False]
    presets.sync_applied(form("x"))
    assert [p.applied for p in presets] == [False, False, False]


def test_add_holds_the_given_configuration():
    presets, config = Presets(), Config(form("x"))
    presets.add("n", config)
    assert list(presets)[0].config is config


def test_editor_on_an_unbound_checklist():
    presets = Presets([{"name": "a", "list": form("x")}])
    presets.sync_applied(Config(form("x")))
    check_list = CheckList(["x"])
    editor = Editor(check_list, presets)
    preset = list(presets)[0]
    assert editor._config_loaded() is False and editor.names == ["a"]
    editor.create("new")
    editor.upload(preset)
    editor.apply(preset)
    assert presets.names == ["a"] and preset.config.data == form("x") and check_list.loads == 0
    editor.sync_applied()
    assert preset.applied is False
    editor.erase(preset)
    assert len(presets) == 0


def test_editor_create_upload_apply_and_sync():
    live = Config({"x": {"enabled": True, "opened": True}, "y": {"enabled": False}})
    check_list = CheckList(["x", "y", "z"], live)
    presets = Presets([{"name": "keep", "list": form("x", "outside"), "changed": 1.0}])
    editor = Editor(check_list, presets)
    assert editor._config_loaded() is True
    editor.create("")
    editor.create("mine")
    mine = [p for p in presets if p.name == "mine"][0]
    assert mine.config is not live and mine.config == live and len(mine) == 1
    live.get("y").enabled = True
    editor.sync_applied()
    assert [p.applied for p in presets] == [False, False]
    keep = [p for p in presets if p.name == "keep"][0]
    editor.upload(mine)
    assert mine.config == live and mine.config is not live and mine.applied is False
    held = live.get("x")
    editor.apply(keep)
    assert check_list.config is live and check_list.loads == 2
    assert live.data == form("x") and len(live) == 3 and live.get("outside") is None
    assert live.get("x") is not held and live.get("z").enabled is False
    assert keep.config.data == form("x", "outside")  # the preset is unchanged
    editor.sync_applied()
    assert keep.applied is False  # it holds a check outside the checklist
    editor.upload(keep)
    editor.sync_applied()
    assert keep.applied is True and keep.data["changed"] > 1.0
