"""A standalone host's scene: a JSON scene file and a `Scene.Operator` over it.

The file holds the scene's objects as a nested tree, the current selection and the
data slot that the validator keeps inside the scene file:

    {"objects": {"name": {"type": "transform", "children": {...}}},
     "selection": ["|name|child"],
     "data": []}
"""
import contextlib
import json

import core


class SceneFile:
    """The objects of a scene file by path ("|"-separated, with a leading "|")."""

    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8") as file:
            content = json.load(file)
        self.types, self.parents, self.children, self.top = {}, {}, {}, []
        self._add(content.get("objects", {}), None)
        self.selection = [p for p in content.get("selection", []) if p in self.types]
        self.data = content.get("data", [])

    def _add(self, objects, parent):
        for name, entry in objects.items():
            path = (parent or "") + "|" + name
            self.types[path] = entry.get("type", "transform")
            self.parents[path] = parent
            self.children[path] = []
            (self.children[parent] if parent else self.top).append(path)
            self._add(entry.get("children", {}), path)


class SceneFileOperator(core.Scene.Operator):
    """Answers the scene contract from a `SceneFile`; stored data stays in memory."""

    def __init__(self, scene):
        super().__init__()
        self.scene = scene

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
        pass

    def register_shutdown_callback(self, function):
        pass

    def delete_callbacks(self):
        pass

    def get_current_file(self):
        return self.scene.path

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
