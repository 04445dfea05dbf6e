"""What a host plug-in programs against.

A plug-in subclasses `Scene.Operator` (the scene open in the host) and `Environment` (where
the host keeps its files), and hands one of each to `core.Api`. The members below are typed
as core calls them: a parameter has the type of what core passes, a result the type of what
core accepts, so a type checker reports an override that takes other arguments or answers
another kind. Type checkers read core.pyi beside this file, which holds these classes with
those of check.pyi and constants.pyi.
"""
from typing import Any, Callable, ContextManager, Dict, Iterable, List, Mapping, Optional


class TypeMapping:
    """A host's type table (`Scene.Operator.TYPE_MAPPING`) as the operator holds it."""

    def __init__(self, table: Mapping[str, str]) -> None:
        """A table from host type names to `Constants.Scene.Type` names."""

    def get(self, name: str) -> Optional[str]:
        """The unified type of the host type `name`, or None when the table lacks it."""

    def exist(self, type: str) -> bool:
        """Whether some host type of the table maps to the unified type `type`."""


class Environment:
    """The host's files and kind. A plug-in subclasses it, implements `target`, `scope` and
    the four getters, and calls `super().__init__()` once they can answer."""

    user_home: Optional[str]
    """The user's home folder, read once when the module loads (`USERPROFILE`, else `HOME`);
    a leading "~" of a stored path stands for it."""

    name: str
    """The name of the per-user service folder, ".varno"."""

    def __init__(self) -> None:
        """Publishes `get_settings_directory()`, `target` and `scope` to the process
        environment ("VARNO-SETTINGS", "VARNO-TARGET", "VARNO-SCOPE")."""

    @property
    def target(self) -> str:
        """The host kind, a `Constants.Plugin.Target` value such as "maya"."""

    @property
    def scope(self) -> str:
        """The host's version, such as "2024.1"."""

    @property
    def root(self) -> str:
        """The per-user service folder, `user_home` joined with `name`; made when missing."""

    def get_settings_file(self) -> str:
        """The settings file's path."""

    def get_settings_directory(self) -> str:
        """The folder of the settings."""

    def get_projects_directory(self) -> str:
        """The projects folder; it must exist when `core.Api` is built."""

    def get_statistics_file(self) -> str:
        """The statistics file's path."""

    @staticmethod
    def decode_user(path: str) -> str:
        """A stored path as a real one: a leading "~" becomes `user_home`, "/" separates."""

    @staticmethod
    def encode_user(path: str) -> str:
        """A real path in its stored form: the home becomes "~", "/" separates."""


class Scene:
    """The host's scene: the contract a plug-in implements, and the records of the
    hierarchies that a scan finds."""

    class _Buffer:
        """The scanned hierarchies (for core itself); the host receives their joints."""

        class DataJoint:
            """One object of a scanned hierarchy, as `postscript_scan_append` and
            `postscript_scan_remove` receive it."""

            stamp: str
            """The stamp of the rule that took the object."""

            name: str
            """The object's name."""

            path: str
            """The object's path, as the host names it."""

            type: str
            """The name of the rule that took the object."""

            children: List["Scene._Buffer.DataJoint"]
            """The joints of the objects below it."""

            icon: str
            """The rule's icon."""

            color: str
            """The rule's color."""

            def __init__(self, stamp: str = "", name: str = "", path: str = "|", type: str = "",
                         children: Optional[List["Scene._Buffer.DataJoint"]] = None,
                         icon: str = "", color: str = "none") -> None:
                """A joint with these fields; no children when `children` is None."""

            @property
            def data(self) -> Dict[str, Any]:
                """The joint and the joints below it, in the form stored in the scene."""

            def is_ghost(self) -> bool:
                """Whether the joint stands for no object of the scene (a pattern's ghost)."""

    _Scanner: Any
    """The scanner, `api.scene.scanner` (for the plug-in)."""

    class _QueryOp:
        """The four queries by path that the operator answers."""

        def object_exists(self, path: str) -> bool:
            """True when the object `path` is in the open scene."""

        def get_type(self, path: str) -> str:
            """The object's type: a `Constants.Scene.Type` name, or any other text."""

        def get_parent(self, path: str) -> Optional[str]:
            """The parent's path; None or "" at the top of the scene."""

        def get_children(self, path: str) -> Optional[List[str]]:
            """The children's paths, in the host's order; None or [] when there are none."""

    class Operator(_QueryOp):
        """The scene open in the host. A plug-in subclasses it, calls `super().__init__()`
        and implements the members that raise `NotImplementedError` here: all but
        `map_type`, `type_mapping` and `name_from_path` (core never calls
        `register_shutdown_callback` and `file_dialog`)."""

        TYPE_MAPPING: Mapping[str, str]
        """Host type names to `Constants.Scene.Type` names; empty unless the host sets it."""

        @property
        def type_mapping(self) -> TypeMapping:
            """`TYPE_MAPPING`, as the constructor read it."""

        def __init__(self) -> None:
            """Reads `TYPE_MAPPING` into `type_mapping`."""

        def map_type(self, name: str) -> Optional[str]:
            """The unified type of the host type `name`, or None; for the host's `get_type`."""

        def get_selection(self) -> List[str]:
            """The selected objects' paths; [] when none."""

        def get_selection_roots(self) -> List[str]:
            """The top-level objects that hold the selected ones."""

        def select(self, *paths: str) -> None:
            """Makes `paths` (possibly none) the selection."""

        def selection_manager(self) -> ContextManager[object]:
            """A context manager, entered around a validation, an export and each fix. The
            module's own is static, but core asks the operator instance for it: typed as an
            ordinary method, which a host may give as either."""

        def register_scene_opened_callback(self, function: Callable[[], None]) -> None:
            """Keeps `function`, which the host calls after every scene it opens."""

        def register_shutdown_callback(self, function: Callable[[], None]) -> None:
            """For the plug-in's own use; core never calls it."""

        def delete_callbacks(self) -> None:
            """Forgets the functions that the register members received."""

        def export(self, roots: List[str], file_path: str, type: str, args: Dict[str, Any],
                   automatic_uv: bool = False, triangulate: bool = False,
                   reset_xforms: bool = False) -> None:
            """Writes the objects `roots` to `file_path` with the exporter named `type` and
            the option values `args` that differ from its defaults; raises to skip the task."""

        def get_current_file(self) -> str:
            """The open scene file's path."""

        def directory_dialog(self, starting: str = "~", caption: str = "") -> Optional[str]:
            """The folder the user chose; None or "" when cancelled."""

        def file_dialog(self, starting: str = "~", caption: str = "",
                        file_filter: str = "") -> Optional[str]:
            """For the plug-in's own use; core never calls it."""

        def query_filedata(self) -> Iterable[Mapping[str, Any]]:
            """The records that the last `embed_filedata` stored in the open scene; [] when
            none."""

        def embed_filedata(self, data: List[Dict[str, Any]]) -> None:
            """Stores `data`, JSON-ready records, in the open scene file."""

        def erase_filedata(self) -> None:
            """Removes the stored records from the open scene."""

        def postscript_scan_append(self, joint: "Scene._Buffer.DataJoint") -> None:
            """Told of each joint a scan or a reload makes."""

        def postscript_scan_remove(self, joint: "Scene._Buffer.DataJoint") -> None:
            """Told of each joint that leaves the buffer."""

        @staticmethod
        def name_from_path(path: str) -> str:
            """The object's name: the last component of `path` ("|" or "/" separate). The
            scan asks the operator for it, so a host may override it, as a static method."""

    _Virtual: Any
    """The scene snapshot that scans search (for core itself)."""
