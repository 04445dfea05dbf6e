"""A standalone host's scene: a JSON scene file and a `Scene.Operator` over it.

The file holds the scene's objects as a nested tree (each with a type and, where the
checks need them, attributes such as "translate", "scale" or "triangles"), the current
selection and the data slot that the validator keeps inside the scene file:

    {"objects": {"name": {"type": "transform", "attributes": {...}, "children": {...}}},
     "selection": ["|name|child"],
     "data": []}

Check modules reach the open scene the way they reach a host application's API: as
`SceneFile.current`, the scene that the last `SceneFileOperator` opened.
"""
import contextlib
import json
import os
from typing import Any, Dict, Iterator, List, Optional

import core


class SceneFile:
    """The objects of a scene file by path ("|"-separated, with a leading "|")."""

    current: Optional["SceneFile"] = None

    def __init__(self, path: str) -> None:
        self.path = path
        with open(path, encoding="utf-8") as file:
            content = json.load(file)
        self.types: Dict[str, str] = {}
        self.parents: Dict[str, Optional[str]] = {}
        self.children: Dict[str, List[str]] = {}
        self.top: List[str] = []
        self.attributes: Dict[str, Dict[str, Any]] = {}
        self._add(content.get("objects", {}), None)
        self.selection: List[str] = [p for p in content.get("selection", []) if p in self.types]
        self.data: List[Any] = content.get("data", [])

    def _add(self, objects: Dict[str, Any], parent: Optional[str]) -> None:
        for name, entry in objects.items():
            path = (parent or "") + "|" + name
            self.types[path] = entry.get("type", "transform")
            self.parents[path] = parent
            self.children[path] = []
            self.attributes[path] = dict(entry.get("attributes", {}))
            (self.children[parent] if parent else self.top).append(path)
            self._add(entry.get("children", {}), path)

    def attribute(self, path: str, name: str, default: Any = None) -> Any:
        return self.attributes.get(path, {}).get(name, default)

    def set_attribute(self, path: str, name: str, value: Any) -> None:
        self.attributes[path][name] = value

    def depth(self, path: str) -> int:
        depth = 0
        parent = self.parents[path]
        while parent:
            parent = self.parents[parent]
            depth += 1
        return depth

    def descendants(self, path: str) -> Iterator[str]:
        stack = [path]
        while stack:
            top = stack.pop()
            yield top
            stack.extend(reversed(self.children[top]))


class SceneFileOperator(core.Scene.Operator):
    """Answers the scene contract from a `SceneFile`; stored data stays in memory.

    `export` is a stand-in exporter: it writes the exported objects, their types and
    attributes, and the options it was given, as JSON. `directory_dialog` answers
    `chosen_directory` (set by the host's command line) instead of asking a person.
    """

    def __init__(self, scene, chosen_directory=None):
        super().__init__()
        self.scene = scene
        self.chosen_directory = chosen_directory
        self.opened_callbacks = []
        SceneFile.current = scene

    def object_exists(self, path):
        return path in self.scene.types

    def get_type(self, path):
        return self.scene.types[path]

    def get_parent(self, path):
        return self.scene.parents[path]

    def get_children(self, path):
        return list(self.scene.children[path])

    def get_selection(self):
        return list(self.scene.selection)

    def get_selection_roots(self):
        roots = []
        for path in self.scene.selection:
            while self.scene.parents[path]:
                path = self.scene.parents[path]
            if path not in roots:
                roots.append(path)
        return roots

    def select(self, *paths):
        self.scene.selection = [p for p in paths if p in self.scene.types]

    @staticmethod
    def selection_manager():
        return contextlib.nullcontext()

    def register_scene_opened_callback(self, function):
        self.opened_callbacks.append(function)

    def register_shutdown_callback(self, function):
        pass

    def delete_callbacks(self):
        self.opened_callbacks.clear()

    def export(self, roots, file_path, type, args, automatic_uv=False, triangulate=False,
               reset_xforms=False):
        objects = {}
        for root in roots:
            for path in self.scene.descendants(root):
                objects[path] = {"type": self.scene.types[path],
                                 "attributes": self.scene.attributes[path]}
        content = {"format": type, "options": dict(args), "triangulate": triangulate,
                   "automatic_uv": automatic_uv, "reset_xforms": reset_xforms,
                   "roots": list(roots), "objects": objects}
        # A versioned name arrives reserved as an empty file: write over it.
        with open(file_path, "w", encoding="utf-8") as file:
            json.dump(content, file, indent=1)

    def get_current_file(self):
        return self.scene.path

    def directory_dialog(self, starting="~", caption=""):
        if self.chosen_directory:
            os.makedirs(self.chosen_directory, exist_ok=True)
        return self.chosen_directory

    def query_filedata(self):
        return json.loads(json.dumps(self.scene.data))

    def embed_filedata(self, data):
        self.scene.data = json.loads(json.dumps(data))

    def erase_filedata(self):
        self.scene.data = []

    def postscript_scan_append(self, joint):
        pass

    def postscript_scan_remove(self, joint):
        pass
