"""Checklists: rows of the check classes, their categories, binding to a per-check
configuration, saving and the preset editor."""
import pytest

import core
from support.checks import AuthorBase

List = core.Check._List
Config = core._Settings.Check.Config
Presets = core._Settings.Check.Presets
P = core.Parameters


@pytest.fixture
def logged(root_records):
    return root_records.settle


def check(class_id, category="", scene=False, **extra):
    namespace = dict(class_id=class_id, short_name=class_id.upper(), category=category,
                     scene_oriented=scene, description=f"about {class_id}")
    namespace.update(extra)
    namespace.setdefault("parameters", staticmethod(
        lambda: P.Block(P.IntRange(attr_name="limit", value=3))))
    return type(class_id, (AuthorBase,), namespace)


A, B, C = check("a", "Mesh"), check("b", "object", scene=True), check("c", "mesh")


def stored(value, enabled=True, opened=True, as_info=False):
    return {"enabled": enabled, "opened": opened,
            "parameters": [{"as_info": as_info, "state": {"limit": {"value": value}}}]}


def limits(row):
    return [task.limit.value for task in row.parameters]


def test_rows_and_categories():
    checklist = List([A, B, C])
    rows = list(checklist)
    assert [row.name for row in rows] == ["A", "B", "C"]
    assert [row.check for row in rows] == [A, B, C]
    assert all(row.enabled is False and row.opened is False and row._state is None
               for row in rows)
    assert rows[0].parameters.length == 0  # a new block holds no parameter set
    assert rows[1].description == "about b"
    categories = list(checklist.categories)
    assert [(cat.name, list(cat)) for cat in categories] == [("mesh", [rows[0], rows[2]]),
                                                            ("object", [rows[1]])]
    again = checklist.categories
    assert list(again) == categories and list(again) == []  # one pass each
    assert checklist.config is None
    assert isinstance(checklist.preset, Presets.Editor)


def test_empty_checklist():
    config = Config({"a": stored(1)})
    checklist = List([], None, config)
    assert list(checklist) == [] and list(checklist.categories) == []
    assert checklist.is_empty() and checklist.get() == []
    assert [entry.class_id for entry in config] == ["a"]  # nothing listed, nothing lost


def test_empty_category_name_and_unicode_lowering():
    rows = list(List([check("x"), check("y", "ÄRGER"), check("z", "ärger")]).categories)
    assert [(cat.name, len(list(cat))) for cat in rows] == [("", 1), ("ärger", 2)]


def test_selection_of_rows():
    checklist = List([A, B, C, check("d", scene=True)])
    a, b, c, d = checklist
    assert checklist.is_empty()
    a.enabled, b.enabled = True, 1
    assert not checklist.is_empty()
    assert checklist.get() == [a]
    assert checklist.get(scene_oriented=True) == [b]
    assert checklist.get(False, True) == [b, d]
    assert checklist.get(enabled=False) == [a, c]
    assert list(checklist.iterator(True)) == [a, b]
    walk = checklist.iterator(enabled=True)
    assert next(walk) is a
    c.enabled = True  # tested only when the walk reaches it
    assert list(walk) == [b, c]


def test_binding_loads_rows_and_keeps_entries_of_missing_checks():
    config = Config({"a": stored(7, as_info=True), "c": stored(9)})
    checklist = List([A, B], Presets(), config)
    a, b = checklist
    assert checklist.config is config
    assert (a.enabled, a.opened, limits(a)) == (True, True, [7])
    assert list(a.parameters)[0].as_info is True
    assert (b.enabled, b.opened, limits(b)) == (False, False, [3])
    assert a._state is config.get("a") and b._state is config.get("b")
    # the entry of a check that was not found this time survives, unseen and unchanged
    assert [entry.class_id for entry in config] == ["a", "c", "b"]
    checklist.save()
    assert config.data == {"a": stored(7, as_info=True), "c": stored(9)}


@pytest.mark.parametrize("other", [None, {"a": stored(1)}, "config"])
def test_load_ignores_what_is_not_a_configuration(other):
    config = Config({"a": stored(7)})
    checklist = List([A], None, config)
    (a,) = checklist
    checklist.load(other)
    assert checklist.config is config and a._state is config.get("a") and limits(a) == [7]


def test_save_enabled_and_disabled_rows():
    config = Config({"a": stored(7), "b": stored(8)})
    checklist = List([A, B], None, config)
    a, b = checklist
    a.parameters.append_task()
    a.opened = False
    b.enabled = False
    b.parameters.append_task()
    checklist.save()
    entry_a, entry_b = config.get("a"), config.get("b")
    assert (entry_a.enabled, entry_a.opened) == (True, False)
    assert [s["state"]["limit"]["value"] for s in entry_a.parameters] == [7, 3]
    assert (entry_b.enabled, entry_b.opened) == (False, False)
    assert entry_b.parameters == b.parameters.defaults
    assert limits(b) == [8, 3]  # the row keeps its sets until it is loaded again
    assert list(config.data) == ["a"]


def test_unbound_and_cleared_checklists_store_nothing():
    unbound = List([A])
    (row,) = unbound
    row.enabled = True
    unbound.save()
    assert row._state is None

    config = Config({"a": stored(7)})
    checklist = List([A], None, config)
    (row,) = checklist
    checklist.clear()
    assert (row._state, row.enabled, row.opened, row.parameters.length) == (None, False, False, 0)
    row.enabled = True
    checklist.save()
    assert checklist.config is config and config.data == {"a": stored(7)}


@pytest.mark.parametrize("parameters", [
    "text", {"as_info": True}, [1, 2], [{"as_info": False, "state": {}}, "x"]])
def test_stored_parameters_of_the_wrong_shape_fall_back_to_defaults(parameters, logged):
    config = Config({"a": {"enabled": True, "opened": False, "parameters": parameters},
                     "b": stored(5)})
    checklist = List([A, B], None, config)
    a, b = checklist
    assert limits(a) == [3] and a.enabled is True and a._state is config.get("a")
    assert limits(b) == [5]  # the rows after it still bind
    (line,) = logged()
    assert line.startswith("AttributeError: ")


def test_rows_are_shared_by_all_views():
    checklist = List([A, B])
    category = next(checklist.categories)
    row = next(iter(category))
    row.enabled = True
    task = core.Check._Queue.Task("|x", checklist.get())
    assert task.check_controls[0] is row is next(iter(checklist))


def test_presets_list_is_used_or_made():
    presets = Presets()
    assert List([A], presets).preset._presets is presets
    for other in (None, [], "x"):
        made = List([A], other).preset._presets
        assert isinstance(made, Presets) and made is not presets


def test_preset_editor_applies_and_rebinds():
    config = Config({"a": stored(7)})
    presets = Presets()
    checklist = List([A, B], presets, config)
    editor = checklist.preset
    editor.create("seven")
    a, _ = checklist
    a.parameters.load(stored(2)["parameters"])
    checklist.save()
    (preset,) = list(presets)
    editor.apply(preset)
    assert a._state is config.get("a") and limits(a) == [7]


def test_construction_failures_pass_out():
    class Broken(AuthorBase):
        @staticmethod
        def parameters():
            raise KeyError("no block")

    with pytest.raises(KeyError):
        List([Broken])
    with pytest.raises(AttributeError):
        List([check("n", category=None)])


def test_preset_with_parameters_of_the_wrong_shape_applies_with_defaults(logged):
    presets = Presets([{"name": "bad", "list": {"a": {"enabled": True, "opened": False,
                                                     "parameters": "text"}}}])
    config = Config({"a": stored(7)})
    checklist = List([A], presets, config)
    (preset,) = list(presets)
    checklist.preset.apply(preset)
    (a,) = checklist
    assert a.enabled is True and limits(a) == [3] and a._state is config.get("a")
    assert [line.split(":")[0] for line in logged()] == ["AttributeError"]
