"""A type checker over host plug-ins: the stubs type `Scene.Operator` and `Environment` as
core calls them, so a fully annotated host passes `--strict`, a host whose override takes
other arguments or answers another kind is reported, and the hosts of this repository pass
as they are written."""
import pytest

from conftest import ROOT
from support.typecheck import reported, run_mypy, write_mistakes

GOOD_HOST = '''
import contextlib
import json
import os
from typing import Any, Callable, Optional

import core

TYPE = core.Constants.Scene.Type


class Operator(core.Scene.Operator):
    TYPE_MAPPING = {"EMPTY": TYPE.Transform, "MESH": TYPE.Mesh}

    def __init__(self, types: dict[str, str], folder: str) -> None:
        super().__init__()
        self.types, self.folder = types, folder
        self.selection: list[str] = []
        self.stored = "[]"
        self.opened: list[Callable[[], None]] = []
        self.joints: list[core.Scene._Buffer.DataJoint] = []

    def object_exists(self, path: str) -> bool:
        return path in self.types

    def get_type(self, path: str) -> str:
        return self.map_type(self.types[path]) or ""

    def get_parent(self, path: str) -> Optional[str]:
        return path.rpartition("|")[0] or None

    def get_children(self, path: str) -> list[str]:
        return [p for p in self.types if p.rpartition("|")[0] == path]

    def get_selection(self) -> list[str]:
        return list(self.selection)

    def get_selection_roots(self) -> list[str]:
        return sorted({"|" + path.split("|")[1] for path in self.selection})

    def select(self, *paths: str) -> None:
        self.selection = [p for p in paths if self.object_exists(p)]

    def selection_manager(self) -> contextlib.AbstractContextManager[None]:
        return contextlib.nullcontext()

    def register_scene_opened_callback(self, function: Callable[[], None]) -> None:
        self.opened.append(function)

    def register_shutdown_callback(self, function: Callable[[], object]) -> None:
        pass

    def delete_callbacks(self) -> None:
        self.opened.clear()

    def export(self, roots: list[str], file_path: str, type: str, args: dict[str, Any],
               automatic_uv: bool = False, triangulate: bool = False,
               reset_xforms: bool = False) -> None:
        with open(file_path, "w", encoding="utf-8") as file:
            json.dump({"roots": roots, "format": type, "options": args,
                       "flags": [automatic_uv, triangulate, reset_xforms]}, file)

    def get_current_file(self) -> str:
        return os.path.join(self.folder, "scene.json")

    def directory_dialog(self, starting: str = "~", caption: str = "") -> Optional[str]:
        chosen = core.Environment.decode_user(starting)
        return chosen if os.path.isdir(chosen) else None

    def file_dialog(self, starting: str = "~", caption: str = "",
                    file_filter: str = "") -> Optional[str]:
        return None

    def query_filedata(self) -> list[dict[str, Any]]:
        records: list[dict[str, Any]] = json.loads(self.stored)
        return records

    def embed_filedata(self, data: list[dict[str, Any]]) -> None:
        self.stored = json.dumps(data)

    def erase_filedata(self) -> None:
        self.stored = "[]"

    def postscript_scan_append(self, joint: core.Scene._Buffer.DataJoint) -> None:
        self.joints.append(joint)
        names = [child.name for child in joint.children if not child.is_ghost()]
        assert joint.path.endswith(joint.name) and len(names) <= len(joint.data)

    def postscript_scan_remove(self, joint: core.Scene._Buffer.DataJoint) -> None:
        self.joints.remove(joint)


class StaticManager(Operator):
    """A host may give `selection_manager` as a static method."""

    @staticmethod
    def selection_manager() -> contextlib.AbstractContextManager[None]:
        return contextlib.nullcontext()

    @staticmethod
    def name_from_path(path: str) -> str:
        return core.Scene.Operator.name_from_path(path).lower()


class Environment(core.Environment):
    def __init__(self, folder: str) -> None:
        self.folder = folder
        super().__init__()

    @property
    def target(self) -> str:
        return core.Constants.Plugin.Target.DCC_Blender

    @property
    def scope(self) -> str:
        return "4.0"

    def get_settings_file(self) -> str:
        return os.path.join(self.folder, "settings.json")

    def get_settings_directory(self) -> str:
        return self.folder

    def get_projects_directory(self) -> str:
        return os.path.join(self.root, "projects")

    def get_statistics_file(self) -> str:
        return os.path.join(self.folder, "statistics.json")


class TaggedBucket(core.Scene._Buffer.DataBucket):
    """A plug-in's bucket: the scene stores its `data`."""

    def __init__(self, joint: core.Scene._Buffer.DataJoint, tag: str) -> None:
        super().__init__(joint, checked=False)
        self.tag = tag

    @property
    def data(self) -> dict[str, Any]:
        return {**super().data, "tag": self.tag}


def rescan(scanner: core.Scene._Scanner, buffer: core.Scene._Buffer) -> list[str]:
    if not scanner.upload_buffer(append=True) or scanner.reload_buffer() is False:
        return []
    tops = [bucket.joint.path for bucket in buffer.get() if bucket.checked]
    first = buffer.get()[0]
    if first in buffer and buffer.ghost_match(first) and buffer.is_match([first.joint]):
        buffer.remove(first)
        buffer.add([TaggedBucket(first.joint, "hero")])
        buffer.update()
    return tops + [joint.name for joint in first.get_joints()] + buffer.incompatibles


def describe(operator: core.Scene.Operator, env: core.Environment) -> str:
    mapped = operator.type_mapping.exist(TYPE.Mesh) and operator.map_type("MESH") == TYPE.Mesh
    home = core.Environment.user_home or ""
    return "%s %s %s %s" % (env.target, env.scope, mapped, env.encode_user(home))
'''

# (name, text in GOOD_HOST, its replacement, what the type checker says about it)
MISTAKES = [
    ("children_answered_as_a_number", "def get_children(self, path: str) -> list[str]:",
     "def get_children(self, path: str) -> int:",
     'Return type "int" of "get_children" incompatible with return type "Optional[List[str]]" '
     'in supertype "_QueryOp"'),
    ("getter_with_an_argument", "def get_settings_file(self) -> str:",
     "def get_settings_file(self, name: str) -> str:",
     'Signature of "get_settings_file" incompatible with supertype "Environment"'),
    ("folder_as_a_path_object", "def get_projects_directory(self) -> str:",
     "def get_projects_directory(self) -> os.PathLike[str]:",
     'Return type "PathLike[str]" of "get_projects_directory" incompatible with return type '
     '"str" in supertype "Environment"'),
    ("target_as_a_method", "@property\n    def target(self) -> str:", "def target(self) -> str:",
     'Signature of "target" incompatible with supertype "Environment"'),
    ("exists_answered_as_text", "def object_exists(self, path: str) -> bool:",
     "def object_exists(self, path: str) -> str:",
     'Return type "str" of "object_exists" incompatible with return type "bool"'),
    ("selection_taken_as_a_list", "def select(self, *paths: str) -> None:",
     "def select(self, paths: list[str]) -> None:",
     'Signature of "select" incompatible with supertype "Operator"'),
    ("manager_not_a_context", "def selection_manager(self) -> contextlib.AbstractContextManager",
     "def selection_manager(self) -> None:  # type: ignore[empty-body]\n"
     "        pass\n\n    def unused(self) -> contextlib.AbstractContextManager",
     'Return type "None" of "selection_manager" incompatible with return type '
     '"AbstractContextManager[object]"'),
    ("callback_given_an_argument",
     "def register_scene_opened_callback(self, function: Callable[[], None]) -> None:",
     "def register_scene_opened_callback(self, function: Callable[[str], None]) -> None:",
     'Argument 1 of "register_scene_opened_callback" is incompatible with supertype "Operator"'),
    ("switch_without_its_default", "automatic_uv: bool = False,", "automatic_uv: bool,",
     'Signature of "export" incompatible with supertype "Operator"'),
    ("dialog_without_defaults",
     'def directory_dialog(self, starting: str = "~", caption: str = "")',
     "def directory_dialog(self, starting: str, caption: str)",
     'Signature of "directory_dialog" incompatible with supertype "Operator"'),
    ("scene_file_may_be_none", "def get_current_file(self) -> str:",
     "def get_current_file(self) -> Optional[str]:",
     'Return type "Optional[str]" of "get_current_file" incompatible with return type "str"'),
    ("stored_data_as_json_text", "def query_filedata(self) -> list[dict[str, Any]]:\n"
     "        records: list[dict[str, Any]] = json.loads(self.stored)",
     "def query_filedata(self) -> str:\n        records: str = self.stored",
     'Return type "str" of "query_filedata" incompatible with return type '
     '"Iterable[Mapping[str, Any]]"'),
    ("hook_given_a_path", "def postscript_scan_append(self, joint: core.Scene._Buffer.DataJoint)",
     "def postscript_scan_append(self, joint: str)",
     'Argument 1 of "postscript_scan_append" is incompatible with supertype "Operator"'),
    ("type_table_of_numbers", '"MESH": TYPE.Mesh}', '"MESH": 3}',
     'Dict entry 1 has incompatible type "str": "int"; expected "str": "str"'),
    ("joint_member_misspelt", "joint.path.endswith", "joint.pth.endswith",
     '"DataJoint" has no attribute "pth"'),
    ("bucket_member_misspelt", "if bucket.checked]", "if bucket.checkd]",
     '"DataBucket" has no attribute "checkd"'),
    ("scan_flag_as_text", "upload_buffer(append=True)", 'upload_buffer(append="yes")',
     'Argument "append" to "upload_buffer" of "_Scanner" has incompatible type "str"; '
     'expected "bool"'),
    ("buffer_given_a_joint", 'buffer.add([TaggedBucket(first.joint, "hero")])',
     "buffer.add([first.joint])", 'List item 0 has incompatible type "DataJoint"; expected '
     '"DataBucket"'),
    ("match_given_a_joint", "buffer.is_match([first.joint])", "buffer.is_match(first.joint)",
     'Argument 1 to "is_match" of "_Buffer" has incompatible type "DataJoint"'),
    ("bucket_data_as_a_method", "@property\n    def data(self) -> dict[str, Any]:",
     "def data(self) -> dict[str, Any]:", 'Signature of "data" incompatible with supertype '
     '"DataBucket"'),
]


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """One mypy run, strict, over the correct host and one copy of it per mistake."""
    folder = tmp_path_factory.mktemp("typed_hosts")
    files = write_mistakes(folder, "good_host.py", GOOD_HOST, MISTAKES)
    return run_mypy(files, folder, folder / "cache", "--strict")


def test_mypy_accepts_a_fully_annotated_host(mypy_errors):
    assert mypy_errors.get("good_host.py", []) == []
    assert "core.pyi" not in mypy_errors


@pytest.mark.parametrize("name, old, new, said", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_mypy_reports_each_mistake_of_a_host(mypy_errors, name, old, new, said):
    assert reported(mypy_errors, f"{name}.py", said), mypy_errors.get(f"{name}.py")


# The hosts of this repository, written without annotations: mypy looks into their bodies
# too (`--check-untyped-defs`), where they call the module. Their variables without an
# annotation are not the stubs' concern, nor is Blender's own module, absent here.
HOSTS = ["examples/scene_file.py", "examples/standalone.py", "tests/support/fake_operator.py",
         "tests/support/api_env.py", "tests/blender/host_script.py"]


def test_mypy_accepts_the_hosts_of_the_repository(tmp_path):
    errors = run_mypy(HOSTS, ROOT, tmp_path, "--check-untyped-defs", "--ignore-missing-imports",
                      "--disable-error-code", "var-annotated")
    assert errors == {}
