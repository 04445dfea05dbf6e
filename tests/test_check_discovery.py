"""Discovery of check classes in the enabled check directories."""
import os
import sys
import textwrap
from pathlib import Path

import pytest

import core

Classes = core.Check._Classes
FIXTURE = Path(__file__).resolve().parent / "check_dirs"


class Entry(str):
    """A check-directory entry: a path text with an `enabled` switch."""

    def __new__(cls, path, enabled=True):
        entry = super().__new__(cls, str(path))
        entry.enabled = enabled
        return entry


@pytest.fixture(autouse=True)
def forget_check_modules():
    """Check modules are registered under their bare names; each test starts without them."""
    before = set(sys.modules)
    yield
    for name in set(sys.modules) - before:
        del sys.modules[name]


@pytest.fixture
def logged(root_records):
    return root_records.settle


def write(folder, files):
    for name, text in files.items():
        path = Path(folder, name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return Entry(folder)


def check_module(*specs):
    """The text of a module defining checks `(member name, class id, category, sort index)`."""
    lines = ["import core", "class _Own(core.Check.Base):", "    pass"]
    for member, class_id, category, index in specs:
        lines += [f"class {member}(_Own):", f"    class_id = {class_id!r}",
                  f"    category = {category!r}", f"    sort_index = {index!r}"]
    return "\n".join(lines) + "\n"


def ids(classes):
    return [cls.class_id for cls in classes]


def test_fixture_directories(logged):
    user, default = Entry(FIXTURE / "user"), Entry(FIXTURE / "default")
    found = Classes([user, default])
    assert ids(found) == ["fx.units", "fx.shared", "fx.ngons", "fx.triangles", "fx.lods",
                          "fx.studio"]
    assert found.get("fx.triangles").long_name == "Triangulated Faces"  # the user's wins
    assert found.get("fx.lods").__module__ == "fx_builtin"
    assert found.get("fx.missing") is None
    assert [cls.__name__ for cls in found.get_denied()] == ["WrongId"]
    assert logged() == ["Import Failed: fx_broken - SyntaxError",
                        "Import Failed: json - ImportError"]
    # sub-package modules are registered under their bare names
    assert sys.modules["fx_deep"].Studio is found.get("fx.studio")
    assert "fx_pkg" not in sys.modules and "fx_hidden" not in sys.modules


def test_disabled_directory_is_not_walked(logged):
    found = Classes([Entry(FIXTURE / "user", enabled=False), Entry(FIXTURE / "default")])
    assert ids(found) == ["fx.triangles", "fx.lods"]
    assert found.get("fx.triangles").long_name == "Built-in Triangles"
    assert "fx_author" not in sys.modules
    assert logged() == []


@pytest.mark.parametrize("entries", [[], [Entry(FIXTURE / "user", enabled=False)],
                                     [Entry("/no/such/folder")]])
def test_nothing_to_walk(entries):
    found = Classes(entries)
    assert list(found) == [] and found.get_denied() == []


def test_order_of_groups_and_indices(tmp_path):
    entry = write(tmp_path, {
        "a.py": check_module(("Z", "z1", "zeta", 0), ("L", "l1", "lod", 0), ("S", "s1", "scene", 5),
                             ("E", "e1", "", 0)),
        "b.py": check_module(("A", "s2", "Scene", 5), ("B", "s0", "SCENE", -1),
                             ("C", "m1", "Mesh", 0), ("D", "m2", "mesh", 0)),
    })
    assert ids(Classes([entry])) == ["s0", "s1", "s2", "m1", "m2", "l1", "e1", "z1"]


def test_first_class_of_an_id_wins(tmp_path):
    entry = write(tmp_path, {
        "a_first.py": check_module(("Second", "dup", "", 0), ("First", "dup", "", 0)),
        "b_later.py": check_module(("Other", "dup", "", 0), ("Empty", "", "", 0)),
    })
    found = Classes([entry])
    assert [(cls.__module__, cls.__name__) for cls in found] == [("a_first", "First"),
                                                                 ("b_later", "Empty")]


def test_classes_met_in_several_modules(tmp_path):
    entry = write(tmp_path, {
        "a_defs.py": check_module(("Good", "good", "", 0)) + textwrap.dedent("""
            class Bad(_Own):
                sort_index = "high"
        """),
        "b_uses.py": "from a_defs import Good, Bad\n",
    })
    found = Classes([entry])
    assert ids(found) == ["good"]
    assert [cls.__name__ for cls in found.get_denied()] == ["Bad", "Bad"]


@pytest.mark.parametrize("name", ["this", "core", "json", "os"])
def test_file_named_like_a_library_never_runs(tmp_path, name, logged):
    loaded_before = name in sys.modules
    entry = write(tmp_path, {f"{name}.py": check_module(("C", "c", "", 0)) + "RAN = True\n"})
    assert list(Classes([entry])) == []
    assert logged() == [f"Import Failed: {name} - ImportError"]
    assert (name in sys.modules) is loaded_before
    assert not hasattr(sys.modules.get(name), "RAN")


def test_check_modules_import_each_other_by_bare_name(tmp_path):
    entry = write(tmp_path, {
        "fx_a_shared.py": "LIMIT = 3\n",
        "fx_b_check.py": check_module(("C", "c", "", 0)) + "from fx_a_shared import LIMIT\n",
    })
    assert ids(Classes([entry])) == ["c"]


def test_reload_runs_the_files_again_inside_their_modules(tmp_path):
    entry = write(tmp_path, {"fx_counted.py": check_module(("C", "c", "", 0)) + textwrap.dedent("""
        RUNS = globals().get("RUNS", 0) + 1
        class Refused(_Own):
            category = None
    """)})
    found = Classes([entry])
    denied, first = found.get_denied(), found.get("c")
    module = sys.modules["fx_counted"]
    found.reload()
    assert sys.modules["fx_counted"] is module and module.RUNS == 2
    assert found.get("c") is not first and found.get("c") is module.C
    assert found.get_denied() is denied and denied == [module.Refused]


def test_same_module_name_in_two_directories_runs_in_one_module(tmp_path):
    first = write(tmp_path / "one", {"fx_twice.py": check_module(("A", "a", "", 0))})
    second = write(tmp_path / "two", {"fx_twice.py": check_module(("B", "b", "", 0))})
    found = Classes([first, second])
    assert ids(found) == ["a", "b"]
    assert sys.modules["fx_twice"].A is found.get("a")


def test_module_run_failure_forgets_the_module(tmp_path, logged):
    entry = write(tmp_path, {"fx_fails.py": "raise ValueError('half done')\n"})
    assert list(Classes([entry])) == []
    assert "fx_fails" not in sys.modules
    assert logged() == ["Import Failed: fx_fails - ValueError"]


def test_module_whose_members_cannot_be_listed_is_skipped(tmp_path, logged):
    entry = write(tmp_path, {
        "fx_a_hidden.py": check_module(("C", "c", "", 0)) +
        "def __dir__():\n    raise RuntimeError('no listing')\n",
        "fx_b_fine.py": check_module(("D", "d", "", 0)),
    })
    assert ids(Classes([entry])) == ["d"]
    assert logged() == ["Import Failed: fx_a_hidden - RuntimeError"]


def test_validation_failures_are_logged_and_denied(tmp_path, logged):
    entry = write(tmp_path, {"fx_raising.py": textwrap.dedent("""
        import core
        class _Own(core.Check.Base):
            pass
        class Raising(_Own):
            def __init__(self):
                raise KeyError("no instance")
    """)})
    found = Classes([entry])
    assert list(found) == [] and [c.__name__ for c in found.get_denied()] == ["Raising"]
    assert logged() == ["KeyError: 'no instance'"]


@pytest.mark.skipif(not hasattr(os, "symlink"), reason="needs symbolic links")
def test_package_linking_back_to_its_parent_ends(tmp_path):
    entry = write(tmp_path, {"fx_pkg_loop/__init__.py": "", "fx_pkg_loop/fx_in.py":
                             check_module(("C", "c", "", 0))})
    os.symlink(tmp_path / "fx_pkg_loop", tmp_path / "fx_pkg_loop" / "again")
    os.symlink(tmp_path, tmp_path / "fx_pkg_loop" / "up")
    assert ids(Classes([entry])) == ["c"]


def test_errors_outside_the_exception_family_pass_out(tmp_path):
    entry = write(tmp_path, {"fx_exit.py": "raise SystemExit(3)\n"})
    with pytest.raises(SystemExit):
        Classes([entry])


def test_sort_refills_the_same_list():
    found = Classes([])

    def make(category, index):
        return type("C", (), {"category": category, "sort_index": index})

    items = [make("zeta", 1), make("Mesh", 2), make("mesh", 1), make("", 0)]
    given = list(items)
    sorted_ = found._sort(given)
    assert sorted_ is given
    assert given == [items[2], items[1], items[3], items[0]]


def test_walks_the_settings_directory_list_as_it_is_at_each_reload(tmp_path):
    first = write(tmp_path / "first", {"fx_one.py": check_module(("A", "a", "", 0))})
    second = write(tmp_path / "second", {"fx_two.py": check_module(("B", "b", "", 0))})
    directories = core._Settings.Check.Directory.List([])
    directories.register("First", str(first))
    found = Classes(directories)
    assert found._directories is directories and ids(found) == ["a"]
    directories.register("Second", str(second))
    next(iter(directories)).enabled = False
    found.reload()
    assert ids(found) == ["b"]


def test_check_module_imported_through_the_interpreters_path_is_the_same_module(
        tmp_path, monkeypatch):
    entry = write(tmp_path, {
        "fx_a_first.py": check_module(("A", "a", "", 0)) + "import fx_b_later\n",
        "fx_b_later.py": check_module(("B", "b", "", 0)),
    })
    monkeypatch.syspath_prepend(str(tmp_path))
    found = Classes([entry])
    assert ids(found) == ["a", "b"]
    assert sys.modules["fx_a_first"].fx_b_later is sys.modules["fx_b_later"]
