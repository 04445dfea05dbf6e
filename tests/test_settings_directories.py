"""Check directories: normalised path texts, admission, embedding the checks module, records."""
import os
import types

import pytest

import core

Directory = core._Settings.Check.Directory
List = core._Settings.Check.Directory.List


@pytest.fixture
def folders(tmp_path):
    for name in ("a", "b", "c"):
        (tmp_path / name).mkdir()
    (tmp_path / "file.txt").write_text("x")
    return tmp_path


def module_in(folder, name="checks_pkg"):
    module = types.ModuleType(name)
    module.__file__ = str(folder / "__init__.py")
    return module


def test_directory_is_its_normalised_absolute_text(folders, monkeypatch):
    monkeypatch.chdir(folders)
    entry = Directory("mine", "a/./x/..//")
    assert entry == str(folders / "a") and isinstance(entry, str)
    assert hash(entry) == hash(str(folders / "a")) and str(entry) == str(folders / "a")
    assert (entry.name, entry.enabled, entry.locked) == ("mine", True, False)
    assert entry.data == {"name": "mine", "path": str(folders / "a"), "enabled": True}
    assert type(entry.data["path"]) is str


@pytest.mark.parametrize("value, kept", [(False, False), (1, True), ("no", True), (None, True)])
def test_enabled_setter_takes_booleans_only(value, kept):
    entry = Directory("n", "/", locked=True)
    entry.enabled = value
    assert entry.enabled is kept


def test_records_load_with_defaults_and_drop_what_is_not_admitted(folders, monkeypatch):
    monkeypatch.chdir(folders)
    directories = List([
        {"name": "A", "path": str(folders / "a"), "enabled": False},
        {"path": "b", "enabled": 0},
        {"name": "A again", "path": str(folders / "a") + "/"},
        {"name": "dots", "path": str(folders / "c" / ".." / "b")},
        {"name": "gone", "path": str(folders / "missing")},
        {"name": "file", "path": str(folders / "file.txt")},
        {"name": "c", "path": "c", "enabled": None},
    ])
    assert list(directories) == [str(folders / n) for n in "abc"]
    assert [(d.name, d.enabled, d.locked) for d in directories] == [
        ("A", False, False), ("", True, False), ("c", True, False)]
    assert directories.data[1] == {"name": "", "path": str(folders / "b"), "enabled": True}


def test_a_record_without_path_is_not_admitted(folders, monkeypatch, root_records):
    monkeypatch.chdir(folders)
    directories = List([{"name": "empty", "path": ""}, {"name": "none"}])
    assert list(directories) == []
    assert root_records.settle().count("Check Directory Without Path Ignored: empty") == 1


@pytest.mark.parametrize("data, error", [(None, TypeError), (5, TypeError), ("ab", AttributeError),
                                         ({"k": 1}, AttributeError), ([5], AttributeError)])
def test_construction_from_a_wrong_shape_fails(data, error):
    with pytest.raises(error):
        List(data)


def test_append_insert_extend_admit_new_folders_once(folders):
    directories = List([])
    directories.append(str(folders / "a"))  # plain text is refused
    assert directories == []
    a = Directory("a", folders / "a")
    directories.append(a)
    directories.append(Directory("a2", folders / "a"))
    directories.insert(0, Directory("b", folders / "b"))
    directories.insert(0, Directory("missing", folders / "missing"))
    assert [d.name for d in directories] == ["b", "a"]
    c1, c2 = Directory("c1", folders / "c"), Directory("c2", folders / "c")
    directories.extend([c1, c2, a, "plain", Directory("f", folders / "file.txt")])
    assert [d.name for d in directories] == ["b", "a", "c1"]
    directories.register("again", folders / "b")
    assert len(directories) == 3
    # the list type's own operations stay as they are
    directories += [5]
    assert directories[-1] == 5
    directories.remove(5)


def test_register_sets_enabled_through_the_setter(folders):
    directories = List([])
    directories.register("x", str(folders / "a"), "yes")
    directories.register("y", str(folders / "b"), False)
    assert [d.enabled for d in directories] == [True, False]


def test_embed_adds_a_locked_default_left_out_of_the_records(folders):
    directories = List([{"name": "A", "path": str(folders / "a")}])
    directories.embed(module_in(folders / "b"))
    default = directories[-1]
    assert (default.name, default.locked, default.enabled) == ("Default", True, True)
    assert default == str(folders / "b") and directories._embedded is default
    assert [r["name"] for r in directories.data] == ["A"]
    default.enabled = False
    assert [r["name"] for r in directories.data] == ["A"]
    # a second module in another folder replaces the remembered entry
    directories.embed(module_in(folders / "c"))
    assert [r["name"] for r in directories.data] == ["A", "Default"]
    directories.embed(module_in(folders / "c"))
    assert len(directories) == 3


def test_embed_of_a_folder_listed_under_another_name(folders):
    directories = List([{"name": "mine", "path": str(folders / "a")}])
    directories.embed(module_in(folders / "a"))
    assert [d.name for d in directories] == ["mine"] and directories.data == []


@pytest.mark.parametrize("value", [None, "text", 5, object()])
def test_embed_of_a_value_that_is_no_module_changes_nothing(folders, value):
    directories = List([{"name": "A", "path": str(folders / "a")}])
    directories.embed(value)
    assert directories._embedded is None and len(directories.data) == 1


@pytest.mark.parametrize("file", ["missing", None, 5])
def test_embed_of_a_module_without_file_location_is_ignored(folders, root_records, file):
    module = types.ModuleType("loose")
    if file != "missing":
        module.__file__ = file
    directories = List([])
    directories.embed(module)
    assert directories._embedded is None and list(directories) == []
    assert "Checks Module Without File Location Ignored" in root_records.settle()


def test_sum_of_two_lists(folders):
    a = List([{"name": "A", "path": str(folders / "a")}, {"name": "B", "path": str(folders / "b")}])
    a.embed(module_in(folders / "c"))
    b = List([{"name": "B2", "path": str(folders / "b")}])
    total = a + b
    assert type(total) is List and total._embedded is None
    assert [d.name for d in total] == ["A", "B", "Default"] and total[0] is a[0]
    assert [r["name"] for r in total.data] == ["A", "B", "Default"]
    assert [d.name for d in a + [Directory("x", folders / "file.txt")]] == ["A", "B", "Default"]
    (folders / "a").rmdir()
    assert [d.name for d in a + b] == ["B", "Default"]


def test_list_methods_refuse_a_receiver_that_is_no_list():
    with pytest.raises(TypeError):
        List.__init__(5, [])
    with pytest.raises(AttributeError):
        List.append(object(), Directory("x", os.getcwd()))
