"""Project documents and the project file they read and write."""
import json
import os
import re
import time

import pytest

import core
from support.projects import (FakeApi, project_form, read, record_form,
                              rule_form, write_project)

Settings = core._Project.Settings


@pytest.fixture
def api(tmp_path):
    return FakeApi(tmp_path)


@pytest.fixture
def collection(api):
    return core._Project.Collection(api, "maya")


def doc(collection, data=None, filename=""):
    return Settings(collection, collection.directory, filename, {} if data is None else data)


def test_document_from_an_empty_table(collection):
    d = doc(collection)
    assert (d.name, d.description, d.filename, d.target) == ("", "", "", "")
    assert (d.edit_timestamp, d.deleted, d.version, d.history.pointer) == (0.0, False, -1, 0)
    assert not d.compatible and list(d) == []
    assert list(d.data.items()) == [("name", ""), ("description", ""), ("records", {}),
                                    ("selected_record", 0), ("deleted", False), ("version", -1),
                                    ("filename", ""), ("target", "")]
    assert Settings.version == 3 and d.version == -1


def test_new_project_without_name_has_no_file(collection, root_records):
    d = collection.get_empty()
    assert d.compatible and d.version == 3 and d.target == "maya"
    assert d.path == os.path.join(collection.directory, "")
    assert d.write() is False
    assert not os.listdir(collection.directory)
    assert any(m.startswith("ValueError: ") for m in root_records.settle())


@pytest.mark.parametrize("name, stem", [("My Props", "my_props_"), ("!!!", ""),
                                        ("  Props  ", "props_"), ("вода", "boda_")])
def test_file_name_is_drawn_once_from_the_name(collection, name, stem):
    d = collection.get_empty()
    d.name = name
    first = os.path.basename(d.path)
    assert re.fullmatch(re.escape(stem) + "[0-9a-f]{8}\\.json", first)
    d.name = "Else"
    assert os.path.basename(d.path) == first == d.filename


def test_written_file_has_members_in_order(collection):
    d = collection.get_empty()
    d.name = "  Props  "
    assert d.write() is True
    text = open(d.path, encoding="utf-8").read()
    data = json.loads(text)
    assert list(data) == ["name", "description", "records", "selected_record", "deleted",
                          "version", "filename", "target", "edit_timestamp"]
    assert data["name"] == "Props" and d.name == "  Props  "
    assert data["records"] == {} and data["version"] == 3 and data["edit_timestamp"] == 0.0
    assert text.startswith('{\n  "name"')


def test_non_ascii_is_kept_in_the_file(collection):
    d = collection.get_empty()
    d.name = "вода"
    d.write()
    assert "вода" in open(d.path, encoding="utf-8").read()


def test_stored_file_name_wins_over_the_read_one(collection, api):
    a = write_project(api.folder, "a.json", stored_name="b.json", name="A")
    d = Settings.init(collection, a)
    assert d.filename == "b.json" and d._write_timestamp == os.path.getsize(a)
    d.write()
    assert os.path.exists(os.path.join(api.folder, "b.json"))


def test_setters_and_equality(collection):
    d = doc(collection, project_form(name="P"))
    d.name = 5
    d.name = None
    d.description = 7
    assert (d.name, d.description) == ("P", "")
    other = doc(collection, project_form(name="  P  ", edit_timestamp=99.0))
    assert d == other and d != d.data and not (d == "P")
    d.name = ""
    assert d.name == ""


def test_clone_is_an_equal_independent_copy(collection):
    form = project_form(name="P", edit_timestamp=50.0, records={"10": record_form(RULES)},
                        selected_record=10, filename="p.json")
    d = doc(collection, form)
    copy = d.clone()
    assert copy == d and copy.edit_timestamp == 0.0 and copy.filename == "p.json"
    assert next(iter(copy)) is not next(iter(d))
    copy.clear_name()
    copy.clear_filename()
    assert copy.path == os.path.join(collection.directory, "")
    assert d.filename == "p.json"


RULES = [rule_form("A", "a" * 16)]


def test_get_record_promise(collection):
    form = project_form(records={"10": record_form(RULES, author="me", comment="c")},
                        selected_record=10)
    d = doc(collection, form)
    promise = d.get_record_promise()
    assert (promise.author, promise.comment, promise.timestamp) == ("", "", 0)
    assert promise.rules.names == ["A"]
    assert next(iter(d)).author == "me"


def test_delete_marks_only_until_written(collection):
    d = collection.get_empty()
    d.name = "P"
    d.write()
    d.delete()
    assert d.deleted and read(d.path)["deleted"] is False
    d.mark_edited()
    d.write()
    assert read(d.path)["deleted"] is True and read(d.path)["edit_timestamp"] == d.edit_timestamp


def test_write_keeps_the_held_edit_time(collection):
    d = doc(collection, project_form(name="P", filename="p.json", edit_timestamp=1234.5))
    d.write()
    assert read(d.path)["edit_timestamp"] == 1234.5


def rewrite(path, content, same_mtime=False):
    st = os.stat(path)
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)
    if same_mtime:
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def test_changed_on_disk_by_size_or_time(collection):
    d = doc(collection, project_form(name="P", filename="p.json"))
    d.write()
    assert not d.is_outdated()
    original = open(d.path, encoding="utf-8").read()
    same_size = original.replace('"P"', '"Q"')
    assert len(same_size) == len(original)
    time.sleep(0.01)
    rewrite(d.path, same_size)
    os.utime(d.path, ns=(os.stat(d.path).st_atime_ns, os.stat(d.path).st_mtime_ns + 1_000_000))
    assert d.is_outdated()
    d.reload()
    assert d.name == "Q" and d.is_outdated()  # until the next write
    d.write()
    assert not d.is_outdated()
    rewrite(d.path, original.replace('"P"', '"Q"') + " ")
    assert d.is_outdated()


def test_reload_without_file_changes_nothing(collection):
    d = doc(collection, project_form(name="P", filename="p.json"))
    d.reload()
    assert d.name == "P"


def test_reload_of_content_it_cannot_take_keeps_the_document(collection, root_records):
    d = doc(collection, project_form(name="P", filename="p.json", edit_timestamp=5.0))
    d.write()
    rewrite(d.path, json.dumps(project_form(name=7, filename="p.json")))
    d.reload()
    assert d.name == "P" and d.edit_timestamp == 5.0
    assert any(m.startswith("TypeError: ") for m in root_records.settle())


@pytest.mark.parametrize("content, moved, message", [
    ("[1, 2]", False, "Incompatible Project File"),
    ("{not json", True, "Read Corrupted Project: "),
    (b"\xff\xfe{}", True, "Read Corrupted Project: "),
])
def test_open_of_unusable_files(api, content, moved, message, root_records):
    path = os.path.join(api.folder, "x.json")
    with open(path, "wb") as f:
        f.write(content if isinstance(content, bytes) else content.encode())
    assert Settings._open(path) == {}
    assert os.path.exists(path) is not moved
    assert os.path.isdir(os.path.join(api.folder, ".corrupted")) is moved
    assert any(m.startswith(message) for m in root_records.settle())


def test_open_of_a_missing_file_is_silent(api, root_records):
    assert Settings._open(os.path.join(api.folder, "none.json")) == {}
    assert root_records.settle() == []


def kept_aside(collection):
    folder = os.path.join(collection.directory, ".corrupted")
    if not os.path.isdir(folder):
        return []
    return sorted(open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder))


DAMAGE = {
    "emptied": b"",
    "cut off": b'{\n  "name": "P",\n  "description": "",\n  "rec',
    "zero-filled": b"\0" * 4096,
    "not UTF-8": b'{"name": "caf\xe9"}',
    "not JSON": b"{damaged",
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_a_damaged_file_is_kept_aside_and_the_document_written(collection, damage,
                                                                root_records):
    d = doc(collection, project_form(name="P", filename="p.json"))
    assert d.write() is True
    bad = DAMAGE[damage]
    with open(d.path, "wb") as f:
        f.write(bad)
    d.description = "edited while the file was damaged"
    assert d.write() is True
    assert read(d.path)["description"] == "edited while the file was damaged"
    assert kept_aside(collection) == [bad]
    assert "Read Corrupted Project: " + d.path in root_records.settle()
    assert not d.is_outdated()
    # The same damage again is kept once; other bytes never replace the earlier copy.
    for again in (bad, b"{other"):
        with open(d.path, "wb") as f:
            f.write(again)
        assert d.write() is True
    assert kept_aside(collection) == sorted({bad, b"{other"})
    assert read(d.path)["description"] == "edited while the file was damaged"


def test_write_into_a_list_file_fails(collection):
    d = doc(collection, project_form(name="P", filename="p.json"))
    with open(os.path.join(collection.directory, "p.json"), "w") as f:
        f.write("[]")
    assert d.write() is False
    assert read(d.path) == []


@pytest.mark.parametrize("stored", [
    "../outside.json", "/tmp/abs.json", "sub/x.json", "a\\b.json", "C:x.json", ".json", ".",
    "..", "x.txt", "x\x00.json", "x\n.json", "settings.json", "statistics.json",
])
def test_a_bad_stored_file_name_refuses_to_write(collection, tmp_path, stored, root_records):
    d = doc(collection, project_form(name="P", filename=stored))
    assert d.write() is False
    assert sorted(os.listdir(collection.directory)) == []
    assert not (tmp_path / "outside.json").exists()
    assert any(m.startswith(("ValueError: ", "TypeError: ")) for m in root_records.settle())


def test_a_link_out_of_the_folder_refuses_to_write(collection, tmp_path):
    outside = tmp_path / "elsewhere.json"
    outside.write_text("{}")
    os.symlink(outside, os.path.join(collection.directory, "link.json"))
    d = doc(collection, project_form(name="P", filename="link.json"))
    assert d.write() is False
    assert outside.read_text() == "{}"


def test_version_is_kept_as_read(collection):
    d = doc(collection, project_form(name="P", filename="v2.json", version=2))
    assert not d.compatible
    d.write()
    assert read(d.path)["version"] == 2


@pytest.mark.parametrize("member, value", [
    ("name", 5), ("filename", None), ("target", ["maya"]), ("description", {}),
    ("version", "3"), ("version", None), ("version", True), ("edit_timestamp", "5"),
    ("records", []), ("records", {"10": []}), ("records", {"10": {"rules": 5}}),
])
def test_stored_members_of_the_wrong_shape_raise(collection, member, value):
    form = project_form()
    form[member] = value
    with pytest.raises((TypeError, ValueError, AttributeError)):
        doc(collection, form)


def test_unknown_members_are_dropped_but_options_survive(collection):
    options = {"selected": "fbx", "formats": {"fbx": {"a": 1}}, "more": [1]}
    form = project_form(name="P", filename="p.json", extra=1,
                        records={"10": dict(record_form(export={"options": options}), x=2)})
    d = doc(collection, form)
    d.write()
    data = read(d.path)
    assert "extra" not in data and "x" not in data["records"]["10"]
    assert data["records"]["10"]["export"]["options"] == options


def test_record_saved_at_a_fraction_of_a_second(collection, monkeypatch):
    d = collection.get_empty()
    d.name = "P"
    monkeypatch.setattr(time, "time", lambda: 7000.7)
    Settings.Record(d.history, {}).save()
    data = read(d.path)
    assert list(data["records"]) == ["7000"] and data["selected_record"] == 7000
    assert data["edit_timestamp"] == 7000.7


def test_predefined_rules():
    assert Settings.predefined_rules().names == ["empty", "ghost", "render"]
