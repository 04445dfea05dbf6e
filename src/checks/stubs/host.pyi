"""What a host plug-in programs against.

A plug-in subclasses `Scene.Operator` (the scene open in the host) and `Environment` (where
the host keeps its files), and hands one of each to `core.Api`. The members below are typed
as core calls them: a parameter has the type of what core passes, a result the type of what
core accepts, so a type checker reports an override that takes other arguments or answers
another kind. The buffer of scanned hierarchies (`Scene._Buffer`, `api.scene.buffer`), its
buckets and joints, and the scanner (`Scene._Scanner`, `api.scene.scanner`) are typed as the
plug-in calls them. Type checkers read core.pyi beside this file, which holds these classes
with those of check.pyi and constants.pyi.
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
        """The scanned hierarchies, `api.scene.buffer`: a list of buckets, one per hierarchy,
        and its copy stored in the scene. A change that another thread's change or scan holds
        off raises `RuntimeError`; a check of the scene so refused answers False."""

        class DataBucket:
            """One hierarchy of the buffer. Two buckets are equal when their `joint`, `name`,
            `checked` and `opened` are; `in` and `remove` of the buffer go by that."""

            joint: "Scene._Buffer.DataJoint"
            """The top joint of the hierarchy."""

            name: str
            """The hierarchy's name (a scan gives it the top object's); a value that is not a
            text is not taken."""

            checked: bool
            """Whether the Project check mode validates and exports the hierarchy."""

            opened: bool
            """For the plug-in's display."""

            def __init__(self, joint: "Scene._Buffer.DataJoint", name: Optional[str] = None,
                         checked: bool = True, opened: bool = True) -> None:
                """A bucket over the top joint `joint`, named as it when `name` is None."""

            def __eq__(self, other: object) -> bool:
                """Whether `other` is a bucket with an equal `joint`, `name`, `checked` and
                `opened`."""

            def __hash__(self) -> int:
                """The hash of `name`, the joint's `stamp`, `checked` and `opened`."""

            @property
            def data(self) -> Dict[str, Any]:
                """The bucket in the form stored in the scene: its `joint`'s `data`, `name`,
                `checked` and `opened`. What a subclass answers is what the scene stores."""

            def get_joints(self, joint: Optional["Scene._Buffer.DataJoint"] = None
                           ) -> List["Scene._Buffer.DataJoint"]:
                """Every joint of the hierarchy: the top one, then each joint followed by the
                joints below it; with `joint`, the joints below that one."""

        class DataJoint:
            """One object of a scanned hierarchy, as `postscript_scan_append` and
            `postscript_scan_remove` receive it. Two joints are equal when their `stamp`,
            `name`, `path` and `type` are."""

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

            def __eq__(self, other: object) -> bool:
                """Whether `other` is a joint with an equal `stamp`, `name`, `path` and
                `type`."""

            def __hash__(self) -> int:
                """The hash of `stamp`, `name`, `path` and `type`."""

            @property
            def data(self) -> Dict[str, Any]:
                """The joint and the joints below it, in the form stored in the scene."""

            def is_ghost(self) -> bool:
                """Whether the joint stands for no object of the scene (a pattern's ghost)."""

        def __contains__(self, bucket: object) -> bool:
            """Whether the buffer holds a bucket equal to `bucket`."""

        def get(self) -> List["Scene._Buffer.DataBucket"]:
            """The buckets, one per hierarchy, in a new list."""

        def get_checked(self) -> List["Scene._Buffer.DataBucket"]:
            """The buckets whose `checked` is on."""

        def exists(self) -> bool:
            """Whether the buffer holds a bucket."""

        def get_path_groups(self) -> List[List[str]]:
            """For each bucket, the paths of its top objects."""

        @staticmethod
        def get_roots(joint: "Scene._Buffer.DataJoint") -> List[str]:
            """The paths of the top objects of a bucket whose top joint is `joint`: its own, or
            those of its children when it is a ghost."""

        @property
        def incompatibles(self) -> List[str]:
            """A copy of the top objects that the last `validate()` found no longer fitting."""

        def set(self, data: Iterable["Scene._Buffer.DataBucket"]) -> None:
            """Takes every bucket out, telling `postscript_scan_remove` of their joints, then
            adds the buckets of `data`; stores nothing."""

        def add(self, data: Iterable["Scene._Buffer.DataBucket"]) -> None:
            """Adds the buckets of `data` at the end; tells the host nothing."""

        def remove(self, item: "Scene._Buffer.DataBucket") -> None:
            """Takes out the first bucket equal to `item`, telling the host nothing; raises
            `ValueError` when there is none."""

        def load(self) -> None:
            """`set()` with new buckets made from the records of `query_filedata()`."""

        def rename(self, source: str, target: str) -> None:
            """Replaces each `source` in every bucket's `name` with `target`."""

        def repath(self, source: str, target: str) -> None:
            """Gives every joint whose path is `source`, or starts with it and "|" or "/",
            the path `target` followed by the rest."""

        def sort(self, root: Optional[List["Scene._Buffer.DataJoint"]] = None) -> None:
            """Sorts every list of children below the buckets' top joints (below and in `root`,
            a list of joints, when given) by name."""

        def clear(self, selected: bool = False) -> None:
            """`erase()`; with `selected`, takes out the checked buckets, telling
            `postscript_scan_remove` of their joints, then stores the buffer."""

        def _clear(self, array: Iterable["Scene._Buffer.DataBucket"]) -> None:
            """Takes out the buckets of `array`, telling `postscript_scan_remove` of their
            joints; raises `ValueError` at one the buffer does not hold."""

        def erase(self) -> None:
            """Drops the stored copy (`erase_filedata()`), then takes every bucket out, telling
            `postscript_scan_remove` of their joints, and empties `incompatibles`."""

        def update(self) -> None:
            """Stores the buffer in the scene: `erase_filedata()`, then `embed_filedata()`."""

        def validate(self) -> None:
            """Fills `incompatibles` with the top objects of the hierarchies that no longer fit
            the pattern."""

        def is_valid(self) -> bool:
            """Whether the buffer holds a bucket, `ghosts_match()` and `is_match()` hold, and
            `incompatibles` is empty."""

        def ghosts_match(self) -> bool:
            """Whether `ghost_match` holds for every bucket."""

        def ghost_match(self, bucket: "Scene._Buffer.DataBucket") -> bool:
            """True for a bucket whose top joint is no ghost; for a ghost bucket, whether the
            parent of each object below the ghost joint still fits the pattern's ghost rule."""

        def is_match(self, _array: Optional[Iterable["Scene._Buffer.DataJoint"]] = None
                     ) -> bool:
            """Whether the object of each joint of the list `_array` (by default the top joint
            of every bucket) and of every joint below them exists and has as many children as
            its joint; a ghost joint stands for no object."""

        @staticmethod
        def encode(data: Iterable["Scene._Buffer.DataBucket"]) -> List[Dict[str, Any]]:
            """The records of the buckets `data`, as the scene stores them."""

        def decode(self, data: Iterable[Mapping[str, Any]]) -> List["Scene._Buffer.DataBucket"]:
            """New buckets of the module's own classes made from stored records."""

    class _Scanner:
        """The scanner, `api.scene.scanner`."""

        def upload_buffer(self, append: bool = False) -> bool:
            """Scans the selection into the buffer (replacing it, or adding to it with
            `append`); True when it found hierarchies."""

        def reload_buffer(self) -> Optional[bool]:
            """Builds the buffer's hierarchies again from their top objects, keeping each
            bucket's `checked`, and stores the buffer: None; False when refused."""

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
            """Told of each joint that a scan or a reload makes, after the joints below it."""

        def postscript_scan_remove(self, joint: "Scene._Buffer.DataJoint") -> None:
            """Told of each joint of the buckets that a scan, `erase`, `clear`, `set`, `load`
            and `_clear` take out of the buffer; not of the bucket `remove` takes out, nor of
            what a reload drops."""

        @staticmethod
        def name_from_path(path: str) -> str:
            """The object's name: the last component of `path` ("|" or "/" separate). The
            scan asks the operator for it, so a host may override it, as a static method."""

    _Virtual: Any
    """The scene snapshot that scans search (for core itself)."""
