"""A stand-in for the host application: an in-memory scene and a `Scene.Operator` over it.

The host plug-in is not on this machine, so every subsystem that talks to the scene
(the snapshot, the buffer, the scanner, validation, export, the Api) tests through
`FakeOperator`. It answers the operator contract the way a well-behaved host does and
records what it was asked.

The scene
    `FakeScene` holds objects by path: their unified type (the names of
    `Constants.Scene.Type`), their parent and their ordered children, the top-level
    objects in order, the path of the scene file and the data slot that the scene file
    keeps for the system (JSON text, so whatever is stored goes through a JSON round
    trip, as it would through a real file). Paths are "|"-separated with a leading "|"
    ("|group1|mesh1") or "/"-separated without one ("group1/mesh1"), chosen per scene.
    The tables (`types`, `parents`, `children`, `top`) are plain attributes: a test may
    edit them directly to model an odd host (a child listed but missing, a cycle).

Building scenes
    scene_from_text('''
        group1 : transform
          mesh1 : mesh
          mesh2 : mesh
        lonely : locator
    ''')
    scene_from_dict({"group1": {"mesh1": "mesh", "sub": ("lodGroup", {"m": "mesh"})}})
    generate_scene(100_000)      # a few wide and deep hierarchies, for benchmarks

    In the text form a line is "name" or "name : type" (type defaults to "transform"),
    and indentation gives the nesting. In the dict form a value is a type text (a leaf),
    a dict of children (a transform) or a (type, children) pair.

The operator
    op = FakeOperator(scene, selection=["|group1|mesh1"])

    Queries answer from the scene: `object_exists`, `get_type`, `get_parent` (None at the
    top), `get_children` (a new list each call; for a leaf an empty list, or None with
    `none_for_leaves=True`, as some hosts answer). Asking `get_type`, `get_parent` or
    `get_children` about a missing object raises KeyError, as a host API would.

    Selection: `selection` (a list of paths) is what `get_selection` answers;
    `get_selection_roots` gives the top-level objects above the selected ones, in order
    of first occurrence; `select(*paths)` replaces the selection with the given paths
    that exist.

    `selection_manager()` gives a context manager; `manager_entries` counts entries and
    `manager_depth` tells whether one is open.

    Callbacks: `register_scene_opened_callback` / `register_shutdown_callback` collect
    functions in `opened_callbacks` / `shutdown_callbacks`; `delete_callbacks` empties
    both. `open_scene(scene)` switches to another scene and calls every scene-opened
    function, as a host does after a file was opened; `shut_down()` calls the shutdown
    functions.

    Stored data: `embed_filedata(data)` keeps `json.dumps(data)` in the scene's data slot,
    `query_filedata()` gives it back decoded (an empty list when nothing is stored),
    `erase_filedata()` empties the slot. `stored()` peeks at the slot (None when empty).

    Export: every `export` call is appended to `exports` (a dict of its arguments); with
    `write_exports` on (the default) it also writes a small JSON file at `file_path`, so a
    missing directory fails the way a real exporter would.

    Dialogs answer `directory_answer` / `file_answer` (None by default: the user
    cancelled). `get_current_file()` gives `scene.file`.

    Hooks: joints handed to `postscript_scan_append` / `postscript_scan_remove` go to
    `appended` / `removed`.

    Call log: with `log=True` (the default) every call is appended to `calls` as
    `(name, args)`; `calls_of(name)` and `call_names()` read it, `clear_log()` empties it
    (and the hook lists). Turn it off for benchmarks.

    Fault injection: `fail("get_type", error=ValueError("boom"), path="|a", after=1,
    times=2)` makes matching calls raise; `heal()` removes every fault. Faults work with
    the log on or off.
"""
import json

import core


TYPE = core.Constants.Scene.Type


class FakeScene:
    """An in-memory scene: objects by path with type, parent and ordered children."""

    def __init__(self, sep="|", file="/scenes/untitled.scene"):
        if sep not in ("|", "/"):
            raise ValueError("sep must be '|' or '/'")
        self.sep = sep
        self.types = {}  # path -> unified type
        self.parents = {}  # path -> parent path, None at the top
        self.children = {}  # path -> list of child paths, in order
        self.top = []  # top-level paths, in order
        self.file = file
        self.filedata = None  # JSON text kept in the scene file, or None

    # -- building -------------------------------------------------------------------------

    def path_of(self, name, parent=None):
        if parent:
            return parent + self.sep + name
        return self.sep + name if self.sep == "|" else name

    def add(self, name, type=TYPE.Transform, parent=None):
        """Adds an object as the last child of `parent` (or at the top); returns its path."""
        if parent is not None and parent not in self.types:
            raise KeyError(parent)
        path = self.path_of(name, parent)
        if path in self.types:
            raise ValueError("object exists: %s" % path)
        self.types[path] = type
        self.parents[path] = parent
        self.children[path] = []
        (self.children[parent] if parent is not None else self.top).append(path)
        return path

    def remove(self, path):
        """Removes the object and everything below it."""
        self._parent_list(path).remove(path)
        for p in self.walk(path):
            del self.types[p], self.parents[p], self.children[p]

    def rename(self, path, name):
        """Renames the object; every path at and below it changes. Returns the new path."""
        parent = self.parents[path]
        new = self.path_of(name, parent)
        if new in self.types:
            raise ValueError("object exists: %s" % new)
        siblings = self._parent_list(path)
        siblings[siblings.index(path)] = new
        self._move_subtree(path, new, parent)
        return new

    def move(self, path, parent=None):
        """Moves the object (with everything below it) under `parent`, or to the top."""
        name = core.Scene.Operator.name_from_path(path)
        new = self.path_of(name, parent)
        if new in self.types and new != path:
            raise ValueError("object exists: %s" % new)
        self._parent_list(path).remove(path)
        (self.children[parent] if parent is not None else self.top).append(new)
        self._move_subtree(path, new, parent)
        return new

    def set_type(self, path, type):
        self.types[path] = type

    # -- reading --------------------------------------------------------------------------

    def __contains__(self, path):
        return path in self.types

    def __len__(self):
        return len(self.types)

    def walk(self, root=None):
        """Paths in pre-order below `root` (itself included), or of the whole scene."""
        out = []
        stack = list(reversed([root] if root is not None else self.top))
        while stack:
            path = stack.pop()
            out.append(path)
            stack.extend(reversed(self.children[path]))
        return out

    def top_of(self, path):
        while self.parents[path] is not None:
            path = self.parents[path]
        return path

    # -- internals ------------------------------------------------------------------------

    def _parent_list(self, path):
        parent = self.parents[path]
        return self.children[parent] if parent is not None else self.top

    def _move_subtree(self, old, new, parent):
        moved = self.walk(old)
        renamed = {p: new + p[len(old):] for p in moved}
        for p in moved:
            self.types[renamed[p]] = self.types.pop(p)
            self.children[renamed[p]] = [renamed[c] for c in self.children.pop(p)]
            old_parent = self.parents.pop(p)
            self.parents[renamed[p]] = parent if p == old else renamed[old_parent]


# -- builders ---------------------------------------------------------------------------


def scene_from_dict(tree, sep="|", file="/scenes/untitled.scene"):
    """A scene from nested dicts: name -> type text | dict of children | (type, dict)."""
    scene = FakeScene(sep, file)

    def grow(items, parent):
        for name, value in items.items():
            if isinstance(value, dict):
                type, children = TYPE.Transform, value
            elif isinstance(value, tuple):
                type, children = value
            else:
                type, children = value, {}
            path = scene.add(name, type, parent)
            grow(children or {}, path)

    grow(tree, None)
    return scene


def scene_from_text(text, sep="|", file="/scenes/untitled.scene"):
    """A scene from indented lines "name" or "name : type" (type: transform by default)."""
    scene = FakeScene(sep, file)
    stack = []  # (indent, path)
    for line in text.splitlines():
        if not line.strip() or line.strip().startswith("#"):
            continue
        indent = len(line) - len(line.lstrip())
        name, _, type = line.strip().partition(":")
        while stack and stack[-1][0] >= indent:
            stack.pop()
        parent = stack[-1][1] if stack else None
        path = scene.add(name.strip(), type.strip() or TYPE.Transform, parent)
        stack.append((indent, path))
    return scene


def generate_scene(total=100_000, sep="|", deep_levels=400, fanout=100):
    """Exactly `total` objects in four hierarchies: two wide ones (a root over groups of
    `fanout` meshes) and two deep ones (a chain of `deep_levels` transforms, each with a
    few mesh leaves). Deterministic."""
    scene = FakeScene(sep)
    quarters = [total // 4 + (1 if i < total % 4 else 0) for i in range(4)]
    for i, count in enumerate(quarters):
        if count <= 0:
            continue
        if i % 2 == 0:
            _wide(scene, "wide%d" % i, count, fanout)
        else:
            _deep(scene, "deep%d" % i, count, deep_levels)
    assert len(scene) == total
    return scene


def _wide(scene, name, count, fanout):
    root = scene.add(name, TYPE.Transform)
    left, g = count - 1, 0
    while left > 0:
        group = scene.add("group%d" % g, TYPE.Transform, root)
        left -= 1
        for m in range(min(fanout, left)):
            scene.add("mesh%d" % m, TYPE.Mesh, group)
        left -= min(fanout, left)
        g += 1


def _deep(scene, name, count, levels):
    node = scene.add(name, TYPE.Transform)
    left = count - 1
    levels = max(1, min(levels, left))
    leaves = (left - levels) // levels if left > levels else 0
    extra = (left - levels) - leaves * levels if left > levels else 0
    for level in range(levels):
        if left <= 0:
            break
        per = leaves + (1 if level < extra else 0)
        for m in range(min(per, left)):
            scene.add("mesh%d" % m, TYPE.Mesh, node)
        left -= min(per, left)
        if left > 0:
            node = scene.add("level%d" % level, TYPE.Transform, node)
            left -= 1
    parent = node
    while left > 0:  # whatever the division left over
        scene.add("rest%d" % left, TYPE.Mesh, parent)
        left -= 1


# -- the operator -----------------------------------------------------------------------


class Fault:
    """A planned failure of one operator member (see `FakeOperator.fail`)."""

    def __init__(self, error, path=None, after=0, times=None):
        self.error = error
        self.path = path
        self.after = after
        self.times = times

    def check(self, args):
        if self.path is not None and (not args or args[0] != self.path):
            return
        if self.after > 0:
            self.after -= 1
            return
        if self.times is not None:
            if self.times <= 0:
                return
            self.times -= 1
        raise self.error


class _SelectionContext:
    def __init__(self, op):
        self.op = op

    def __enter__(self):
        self.op.manager_entries += 1
        self.op.manager_depth += 1
        self.op._note("selection_manager.__enter__")
        return self

    def __exit__(self, kind, value, traceback):
        self.op.manager_depth -= 1
        self.op._note("selection_manager.__exit__", kind)
        return False


class FakeOperator(core.Scene.Operator):
    """A `Scene.Operator` over a `FakeScene` (see the module's documentation)."""

    TYPE_MAPPING = {
        "transform": TYPE.Transform,
        "mesh": TYPE.Mesh,
        "locator": TYPE.Locator,
        "lodGroup": TYPE.LodGroup,
    }

    def __init__(self, scene=None, selection=(), log=True, none_for_leaves=False,
                 write_exports=True):
        super().__init__()
        self.scene = scene if scene is not None else FakeScene()
        self.selection = list(selection)
        self.log = log
        self.none_for_leaves = none_for_leaves
        self.write_exports = write_exports
        self.calls = []
        self.appended = []
        self.removed = []
        self.exports = []
        self.opened_callbacks = []
        self.shutdown_callbacks = []
        self.directory_answer = None
        self.file_answer = None
        self.manager_entries = 0
        self.manager_depth = 0
        self._faults = {}
        self._watch = log

    # -- log and faults -------------------------------------------------------------------

    def _note(self, name, *args):
        if self.log:
            self.calls.append((name, args))
        faults = self._faults.get(name)
        if faults:
            for fault in faults:
                fault.check(args)

    def fail(self, method, error=None, path=None, after=0, times=None):
        """Makes calls of `method` raise `error` (a RuntimeError by default); only calls
        whose first argument equals `path` when given, after letting `after` matching calls
        pass, at most `times` times (always when None)."""
        if error is None:
            error = RuntimeError("fake failure: %s" % method)
        self._faults.setdefault(method, []).append(Fault(error, path, after, times))
        self._watch = True

    def heal(self):
        self._faults.clear()
        self._watch = self.log

    def calls_of(self, name):
        return [args for n, args in self.calls if n == name]

    def call_names(self):
        return [n for n, _ in self.calls]

    def clear_log(self):
        self.calls.clear()
        self.appended.clear()
        self.removed.clear()

    # -- queries --------------------------------------------------------------------------

    def object_exists(self, path):
        if self._watch:
            self._note("object_exists", path)
        return path in self.scene.types

    def name_from_path(self, path):
        if self._watch:
            self._note("name_from_path", path)
        return core.Scene.Operator.name_from_path(path)

    def get_type(self, path):
        if self._watch:
            self._note("get_type", path)
        return self.scene.types[path]

    def get_parent(self, path):
        if self._watch:
            self._note("get_parent", path)
        return self.scene.parents[path]

    def get_children(self, path):
        if self._watch:
            self._note("get_children", path)
        children = self.scene.children[path]
        if children:
            return list(children)
        return None if self.none_for_leaves else []

    # -- selection ------------------------------------------------------------------------

    def get_selection(self):
        if self._watch:
            self._note("get_selection")
        return list(self.selection)

    def get_selection_roots(self):
        if self._watch:
            self._note("get_selection_roots")
        roots = []
        for path in self.selection:
            if path in self.scene.types:
                top = self.scene.top_of(path)
                if top not in roots:
                    roots.append(top)
        return roots

    def select(self, *paths):
        if self._watch:
            self._note("select", *paths)
        self.selection = [p for p in paths if p in self.scene.types]

    def selection_manager(self):
        if self._watch:
            self._note("selection_manager")
        return _SelectionContext(self)

    # -- callbacks ------------------------------------------------------------------------

    def register_scene_opened_callback(self, function):
        if self._watch:
            self._note("register_scene_opened_callback", function)
        self.opened_callbacks.append(function)

    def register_shutdown_callback(self, function):
        if self._watch:
            self._note("register_shutdown_callback", function)
        self.shutdown_callbacks.append(function)

    def delete_callbacks(self):
        if self._watch:
            self._note("delete_callbacks")
        self.opened_callbacks.clear()
        self.shutdown_callbacks.clear()

    def open_scene(self, scene):
        """Switches to `scene` and calls every scene-opened function, as a host does."""
        self.scene = scene
        self.selection = []
        for function in list(self.opened_callbacks):
            function()

    def shut_down(self):
        for function in list(self.shutdown_callbacks):
            function()

    # -- files and dialogs ----------------------------------------------------------------

    def export(self, roots, file_path, type, args, automatic_uv=False, triangulate=False,
               reset_xforms=False):
        if self._watch:
            self._note("export", roots, file_path, type, args)
        record = {
            "roots": list(roots),
            "file_path": file_path,
            "type": type,
            "args": args,
            "automatic_uv": automatic_uv,
            "triangulate": triangulate,
            "reset_xforms": reset_xforms,
        }
        if self.write_exports:
            with open(file_path, "w", encoding="utf-8") as out:
                json.dump(record, out, ensure_ascii=False, indent=2)
        self.exports.append(record)

    def get_current_file(self):
        if self._watch:
            self._note("get_current_file")
        return self.scene.file

    def directory_dialog(self, starting="~", caption=""):
        if self._watch:
            self._note("directory_dialog", starting, caption)
        return self.directory_answer

    def file_dialog(self, starting="~", caption="", file_filter=""):
        if self._watch:
            self._note("file_dialog", starting, caption, file_filter)
        return self.file_answer

    def query_filedata(self):
        if self._watch:
            self._note("query_filedata")
        if self.scene.filedata is None:
            return []
        return json.loads(self.scene.filedata)

    def embed_filedata(self, data):
        if self._watch:
            self._note("embed_filedata", data)
        self.scene.filedata = json.dumps(data, ensure_ascii=False)

    def erase_filedata(self):
        if self._watch:
            self._note("erase_filedata")
        self.scene.filedata = None

    def stored(self):
        """The decoded data slot of the scene, or None when nothing is stored."""
        return None if self.scene.filedata is None else json.loads(self.scene.filedata)

    # -- hooks ----------------------------------------------------------------------------

    def postscript_scan_append(self, joint):
        if self._watch:
            self._note("postscript_scan_append", joint)
        self.appended.append(joint)

    def postscript_scan_remove(self, joint):
        if self._watch:
            self._note("postscript_scan_remove", joint)
        self.removed.append(joint)

