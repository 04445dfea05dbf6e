"""Project records, their export settings, the record history and its edit toggle."""
import threading
import time

import pytest

import core
from support.projects import FakeApi, make_options, read, record_form, rule_form

Settings = core._Project.Settings
Record = Settings.Record
History = Record.History
Export = Record.Export


@pytest.fixture
def api(tmp_path):
    return FakeApi(tmp_path)


@pytest.fixture
def project(api):
    collection = core._Project.Collection(api, "maya")
    doc = collection.get_empty()
    doc.name = "P"
    return doc


def loaded(project, records, selected=None):
    data = {"records": records}
    if selected is not None:
        data["selected_record"] = selected
    project.history.load(data)
    return project.history


RULES = [rule_form("A", "a" * 16), rule_form("B", "b" * 16)]
PATTERN = [{"stamp": "a" * 16, "children": [{"stamp": "b" * 16, "children": []}]}]


# Records


def test_empty_record(project):
    record = Record.emtpy(project.history)
    assert (record.author, record.comment, record.timestamp) == ("", "", 0)
    assert record.is_promise() and not record.is_changed()
    assert list(record.data) == ["export", "rules", "pattern", "author", "comment"]
    assert record.data["export"]["directory"] == "~" and record.rules.is_empty()
    assert record.pattern.is_empty()


@pytest.mark.parametrize("timestamp, whole, promise", [(1, 1, False), (0, 0, True), (-5, -5, True),
                                                        (12.7, 12, False)])
def test_timestamps(project, timestamp, whole, promise):
    record = Record(project.history, {}, timestamp)
    assert record.timestamp == whole and record.is_promise() is promise


def test_equality_and_change_follow_the_stored_form(project):
    a = Record(project.history, record_form(RULES, PATTERN), 5)
    b = Record(project.history, record_form(RULES, PATTERN), 9)
    assert a == b and a != a.data
    a.comment = "x"
    assert a.is_changed() and a != b
    a.comment = ""
    assert not a.is_changed()


def test_reset_restores_the_initial_content_even_after_editing_stored_lists(project):
    form = record_form(RULES, PATTERN, comment="c")
    record = Record(project.history, form)
    record.comment = "edited"
    record.rules.append(core._Project.Settings.Rule({"name": "Z"}))
    record.pattern.clear()
    record.reset()
    assert record.comment == "c" and record.rules.names == ["A", "B"]
    assert record.pattern.data == PATTERN
    record.rules.get("a" * 16).types.append("mesh")  # the rule's own list
    record.reset()
    assert record.rules.get("a" * 16).types == []
    assert not record.is_changed()


def test_dropped_pattern_nodes_are_not_a_change(project, root_records):
    record = Record(project.history, record_form(RULES, [{"stamp": "z" * 16}]))
    assert record.pattern.is_empty() and not record.is_changed()
    assert "Incompatible Hierarchy Settings" in root_records.settle()


def test_clone_shares_nothing(project):
    record = Record(project.history, record_form(RULES, PATTERN), 7)
    copy = record.clone()
    assert copy == record and copy.timestamp == 7 and not copy.is_changed()
    copy.rules.get("a" * 16).name = "other"
    assert record.rules.get("a" * 16).name == "A"


def test_other_keys_are_dropped(project):
    record = Record(project.history, dict(record_form(), extra=1))
    assert "extra" not in record.data


def test_select_and_is_selected(project):
    history = loaded(project, {"100": {}, "200": {}}, 100)
    promise = Record(history, {}, 0)
    promise.select()
    assert history.pointer == 100
    Record(history, {}, 300).select()
    assert history.pointer == 100
    clone_of_200 = Record(history, {}, 200)
    clone_of_200.select()
    assert history.pointer == 200 and clone_of_200.is_selected()


def test_save_stores_a_copy_and_resets_the_record(project, api):
    history = loaded(project, {"100": record_form(comment="old")}, 100)
    record = history.get_record()
    record.comment = "new"
    before = time.time()
    assert record.save() is True
    assert record.comment == "old" and not record.is_changed() and record.timestamp == 100
    stored = history.get_record()
    assert stored.comment == "new" and stored.timestamp >= int(before)
    assert history.pointer == stored.timestamp
    on_disk = read(project.path)
    assert on_disk["records"][str(stored.timestamp)]["comment"] == "new"
    assert on_disk["selected_record"] == stored.timestamp
    assert api.saved == [()]


def test_a_save_dropped_by_a_running_save_keeps_the_edits(project, api, root_records):
    history = project.history
    inner = []

    def nested_save():
        record = history.get_record()
        record.comment = "inner"
        inner.append((record.save(), record))

    api.callbacks.projects_saved.clear()  # the first handler that returns ends the event
    api.callbacks.projects_saved.register(nested_save)
    outer = history.get_record()
    outer.comment = "outer"
    assert outer.save() is True
    (status, record), = inner
    assert status is False and record.comment == "inner" and record.is_changed()
    assert [r.comment for r in history] == ["outer"]
    assert any("Another Save" in m for m in root_records.settle())


def test_clear_helpers(project):
    history = loaded(project, {"100": record_form(author="me", comment="c")}, 100)
    promise = project.get_record_promise()
    assert (promise.author, promise.comment, promise.timestamp) == ("", "", 0)
    assert promise.is_promise() and promise.is_changed()
    assert next(iter(history)).author == "me"


# Export settings


def test_export_settings_defaults_and_copies():
    options = {"selected": "fbx", "formats": {"fbx": {"scale": 2}, "unknown": {}}, "extra": 1}
    stored = {"directory": "~/out", "options": options, "flags": {"triangulate": True}}
    export = Export(stored)
    assert export.data == {"directory": "~/out", "options": options,
                           "flags": {"automatic_uv": False, "triangulate": True,
                                     "reset_xforms": False, "version_control": False}}
    assert export.flags.triangulate is True
    got = export.get_options()
    got["formats"]["fbx"]["scale"] = 99
    export.data["options"]["selected"] = None
    assert export.get_options() == options and export.get_options() is not options
    empty = Export({})
    assert empty.data["directory"] == "~" and empty.data["options"] == {}
    assert Export({"directory": ""}).directory == ""


def test_set_options_replaces_the_content():
    original = {"selected": "a", "formats": {"a": {}}, "kept": 1}
    export = Export({"options": original})
    export.set_options({"selected": "b"})
    assert export.get_options() == original
    options = make_options("fbx")
    options.selected.load({"lod": 4})
    export.set_options(options)
    assert export.get_options() == options.data
    assert export.get_options()["selected"] == "fbx" and "kept" not in export.get_options()
    assert original == {"selected": "a", "formats": {"a": {}}, "kept": 1}


def test_flags_are_the_export_switches():
    export = Export({"flags": {"version_control": True, "other": 1}})
    assert isinstance(export.flags, core._Export.Flags)
    assert export.data["flags"] == {"automatic_uv": False, "triangulate": False,
                                    "reset_xforms": False, "version_control": True}


@pytest.mark.parametrize("stored", [[], {"directory": 5}])
def test_export_settings_of_the_wrong_shape_raise(stored):
    with pytest.raises((TypeError, AttributeError)):
        Export(stored)


NO_FLAGS = {"automatic_uv": False, "triangulate": False, "reset_xforms": False,
            "version_control": False}


@pytest.mark.parametrize("stored, options, flags", [
    ({"options": "x", "flags": {"triangulate": True}}, {}, dict(NO_FLAGS, triangulate=True)),
    ({"options": ["x"]}, {}, NO_FLAGS),
    ({"options": {"selected": "fbx", "formats": "x"}}, {}, NO_FLAGS),
    ({"options": {"selected": "fbx", "formats": {"obj": {}, "fbx": "x"}}}, {}, NO_FLAGS),
    ({"options": {"selected": "fbx", "formats": {"fbx": None}}}, {}, NO_FLAGS),
    ({"options": {"selected": "fbx"}, "flags": []}, {"selected": "fbx"}, NO_FLAGS),
    ({"options": {"formats": {"fbx": {}}}, "flags": "x"}, {"formats": {"fbx": {}}}, NO_FLAGS),
])
def test_wrong_shaped_options_or_flags_fall_back_to_their_defaults(stored, options, flags,
                                                                   root_records):
    export = Export(dict(stored, directory="~/out"))
    assert export.data == {"directory": "~/out", "options": options, "flags": flags}
    make_options("fbx").load(export.get_options())   # what applying the project does
    assert [m for m in root_records.settle() if m.startswith("TypeError: Export ")]


# History


def test_load_keys_and_pointer(project):
    history = loaded(project, {"1000": {}, "abc": {}, "2000.7": {}})
    assert [r.timestamp for r in history] == [2000, 1000]
    assert list(history.data) == ["1000", "2000"]
    assert history.pointer == 1000


@pytest.mark.parametrize("selected, pointer", [
    (2000, 2000), ("2000", 2000), (5, 1000), (None, 1000), ("abc", 1000), ("12.5", 1000),
    (float("inf"), 1000), (2000.9, 2000),
])
def test_selected_record(project, selected, pointer):
    data = {"records": {"1000": {}, "2000": {}}}
    if selected is not None:
        data["selected_record"] = selected
    project.history.load(data)
    assert project.history.pointer == pointer


def test_empty_history_pointer_and_record(project):
    history = loaded(project, {})
    assert history.pointer == 0
    record = history.get_record()
    assert record.timestamp == 0 and record._history is history


def test_iteration_is_newest_first_while_data_keeps_file_order(project):
    history = loaded(project, {"300": {}, "100": {"comment": "c"}, "200": {}}, 100)
    assert [r.timestamp for r in history] == [300, 200, 100]
    assert list(history.data) == ["300", "100", "200"]
    copy = history.get_record()
    assert copy.timestamp == 100 and copy.comment == "c"
    copy.author = "x"
    history.select_record(copy)
    assert history.pointer == 100 and next(r for r in history if r.timestamp == 100).author == ""
    history.select_record(next(r for r in history if r.timestamp == 200))
    assert history.pointer == 200


@pytest.mark.parametrize("key", ["nan", "inf", "1e999"])
def test_a_key_without_a_finite_value_raises(project, key):
    with pytest.raises((ValueError, OverflowError)):
        project.history.load({"records": {key: {}}})


def test_pointer_setter_bake_and_clear(project):
    history = loaded(project, {"100": {}, "200": {}, "300": {}}, 200)
    history.pointer = 5
    history.pointer = []
    assert history.pointer == 200
    history.bake()
    assert list(history.data) == ["200"] and [r.timestamp for r in history.edit_toggle] == [200]
    history.clear()
    assert history.data == {} and list(history.edit_toggle) == [] and history.pointer == 200
    assert history.get_record().timestamp == 0


def test_save_record_ignores_other_values(project):
    assert project.history.save_record("x") is False
    assert project.history.data == {}


def test_two_saves_in_one_second_keep_one_record(project, monkeypatch):
    history = project.history
    monkeypatch.setattr(time, "time", lambda: 5000.5)
    first, second = Record(history, {"comment": "1"}), Record(history, {"comment": "2"})
    history.save_record(first)
    history.save_record(second)
    assert list(history.data) == ["5000"] and history.get_record().comment == "2"


def test_a_clock_set_back_selects_the_older_save(project, monkeypatch):
    history = loaded(project, {"9000": {}}, 9000)
    monkeypatch.setattr(time, "time", lambda: 5000.0)
    history.save_record(Record(history, {"comment": "late"}))
    assert history.pointer == 5000
    assert [r.timestamp for r in history] == [9000, 5000]
    assert history.edit_toggle.current.timestamp == 9000


def test_concurrent_saves_store_one_record_each_or_drop(project):
    history = project.history
    results = []
    barrier = threading.Barrier(4)

    def save(n):
        record = Record(history, {"comment": str(n)})
        barrier.wait()
        results.append(history.save_record(record))

    threads = [threading.Thread(target=save, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert True in results and len(history.data) >= 1


@pytest.mark.parametrize("value, accepted", [
    (5, True), (True, True), ("1e3", True), (" 12 ", True), ("inf", True), ("abc", False),
    (None, False), ([], False), ({}, False),
])
def test_is_timestamp(value, accepted):
    assert History._is_timestamp(value) is accepted


# Edit toggle


def test_toggle_lists_stored_records_newest_first(project):
    toggle = loaded(project, {"300": {}, "200": {}, "100": {}}, 100).edit_toggle
    assert [r.timestamp for r in toggle] == [300, 200, 100]
    assert toggle.current.timestamp == 300


def test_toggle_on_an_empty_history(project):
    toggle = project.history.edit_toggle
    assert list(toggle) == [] and toggle.switch(0) is None
    a, b = toggle.current, toggle.current
    assert a is not b and a.timestamp == 0


def test_switching_keeps_a_promise_and_resets_stored_records(project):
    history = loaded(project, {"300": {}, "200": {}, "100": {}}, 100)
    toggle = history.edit_toggle
    promise = project.get_record_promise()
    promise.comment = "draft"
    toggle.set_promise(promise)
    assert list(toggle)[0] is promise and toggle.current is promise
    newest = toggle.switch(1)
    assert newest.timestamp == 300 and promise.comment == "draft"
    newest.comment = "edit"
    assert toggle.switch(0) is promise and newest.comment == ""
    assert toggle.switch(-1).timestamp == 100
    toggle.current.comment = "x"
    assert toggle.switch(9).timestamp == 100 and toggle.current.comment == ""
    assert toggle.switch(-9).timestamp == 100
    toggle.update()
    assert promise not in list(toggle) and toggle.current.timestamp == 300


@pytest.mark.parametrize("value", [None, "text"])
def test_set_promise_ignores_other_values(project, value):
    toggle = loaded(project, {"100": {}}, 100).edit_toggle
    before = list(toggle)
    toggle.set_promise(value)
    assert list(toggle) == before and toggle.current is before[0]
