"""Runs inside Blender (blender -b --factory-startup --python host_script.py).

Implements the scene contract over bpy, builds a small scene, makes the Api over it,
scans, validates, fixes, saves and reopens the .blend file to show that the stored
buffer survives, and exports through the FBX exporter add-on. Every step that does not
hold raises, so Blender exits with a non-zero code (--python-exit-code 1).

Environment: CORE_MODULE_DIR (where the built module lies), CORE_BLENDER_WORK (an
empty folder for settings, projects, statistics, the .blend file and the exports).
"""
import contextlib
import json
import os
import sys

import bpy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ["CORE_MODULE_DIR"])
sys.path.insert(0, HERE)

import core  # noqa: E402
import blender_checks  # noqa: E402

TYPE = core.Constants.Scene.Type
BUFFER_KEY = "validator_buffer"


def step(text):
    print("STEP", text, flush=True)


def expect(condition, text):
    if not condition:
        raise AssertionError(text)


# -- the scene contract over bpy ---------------------------------------------------------

def path_of(obj):
    names = []
    while obj is not None:
        names.append(obj.name)
        obj = obj.parent
    return "|" + "|".join(reversed(names))


def object_at(path):
    if not isinstance(path, str) or not path:
        return None
    obj = bpy.data.objects.get(path.replace("/", "|").split("|")[-1])
    if obj is None or path_of(obj) != "|" + path.strip("|").replace("/", "|"):
        return None
    if bpy.context.scene.objects.get(obj.name) is None:
        return None
    return obj


class _KeepSelection:
    """Restores the selection and the active object after the system's work."""

    def __enter__(self):
        self.selected = [o.name for o in bpy.context.selected_objects]
        active = bpy.context.view_layer.objects.active
        self.active = active.name if active else None
        return self

    def __exit__(self, kind, value, traceback):
        for obj in bpy.context.scene.objects:
            obj.select_set(obj.name in self.selected)
        bpy.context.view_layer.objects.active = bpy.data.objects.get(self.active) if self.active else None
        return False


class BlenderOperator(core.Scene.Operator):
    TYPE_MAPPING = {"EMPTY": TYPE.Transform, "MESH": TYPE.Mesh}

    def __init__(self):
        super().__init__()
        self._handlers = []

    def object_exists(self, path):
        return object_at(path) is not None

    def get_type(self, path):
        obj = object_at(path)
        if obj is None:
            raise KeyError(path)
        return self.map_type(obj.type)

    def get_parent(self, path):
        obj = object_at(path)
        if obj is None:
            raise KeyError(path)
        return path_of(obj.parent) if obj.parent else None

    def get_children(self, path):
        obj = object_at(path)
        if obj is None:
            raise KeyError(path)
        return [path_of(c) for c in sorted(obj.children, key=lambda c: c.name)]

    def get_selection(self):
        return [path_of(o) for o in sorted(bpy.context.selected_objects, key=path_of)]

    def get_selection_roots(self):
        roots = []
        for obj in sorted(bpy.context.selected_objects, key=path_of):
            while obj.parent is not None:
                obj = obj.parent
            if path_of(obj) not in roots:
                roots.append(path_of(obj))
        return roots

    def select(self, *paths):
        wanted = {p for p in paths if isinstance(p, str)}
        for obj in bpy.context.scene.objects:
            obj.select_set(path_of(obj) in wanted)

    @staticmethod
    def selection_manager():
        return _KeepSelection()

    def register_scene_opened_callback(self, function):
        @bpy.app.handlers.persistent
        def on_load(*_):
            function()

        bpy.app.handlers.load_post.append(on_load)
        self._handlers.append(on_load)

    def register_shutdown_callback(self, function):
        pass

    def delete_callbacks(self):
        for handler in self._handlers:
            if handler in bpy.app.handlers.load_post:
                bpy.app.handlers.load_post.remove(handler)
        self._handlers.clear()

    def export(self, roots, file_path, type, args, automatic_uv=False, triangulate=False,
               reset_xforms=False):
        if type != "fbx":
            raise ValueError("no exporter for %r" % type)
        with _KeepSelection():
            wanted = set()
            for root in roots:
                obj = object_at(root)
                if obj is None:
                    raise KeyError(root)
                wanted.add(obj.name)
                wanted.update(c.name for c in obj.children_recursive)
            for obj in bpy.context.scene.objects:
                obj.select_set(obj.name in wanted)
            options = {k: v for k, v in dict(args).items() if k in ("global_scale", "use_mesh_modifiers")}
            result = bpy.ops.export_scene.fbx(filepath=file_path, use_selection=True,
                                              use_triangles=bool(triangulate), **options)
        if "FINISHED" not in result:
            raise RuntimeError("FBX export did not finish: %r" % (result,))

    def get_current_file(self):
        return bpy.data.filepath

    def directory_dialog(self, starting="~", caption=""):
        return None

    def query_filedata(self):
        text = bpy.context.scene.get(BUFFER_KEY)
        return json.loads(text) if isinstance(text, str) and text else []

    def embed_filedata(self, data):
        bpy.context.scene[BUFFER_KEY] = json.dumps(data)

    def erase_filedata(self):
        if BUFFER_KEY in bpy.context.scene:
            del bpy.context.scene[BUFFER_KEY]

    def postscript_scan_append(self, joint):
        pass

    def postscript_scan_remove(self, joint):
        pass


class BlenderEnvironment(core.Environment):
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(os.path.join(folder, "projects"), exist_ok=True)
        super().__init__()

    @property
    def target(self):
        return core.Constants.Plugin.Target.DCC_Blender

    @property
    def scope(self):
        return bpy.app.version_string

    def get_settings_file(self):
        return os.path.join(self.folder, "settings.json")

    def get_settings_directory(self):
        return self.folder

    def get_projects_directory(self):
        return os.path.join(self.folder, "projects")

    def get_statistics_file(self):
        return os.path.join(self.folder, "statistics.json")


# -- the scene, the project ---------------------------------------------------------------

def build_scene():
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj, do_unlink=True)
    scene = bpy.context.scene

    def mesh(name, parent, faces=True, scale=1.0):
        data = bpy.data.meshes.new(name)
        if faces:
            data.from_pydata([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], [], [(0, 1, 2, 3)])
        obj = bpy.data.objects.new(name, data)
        obj.parent = parent
        obj.scale = (scale, scale, scale)
        scene.collection.objects.link(obj)
        return obj

    def empty(name):
        obj = bpy.data.objects.new(name, None)
        scene.collection.objects.link(obj)
        return obj

    chair = empty("Chair")
    mesh("Chair_LOD0", chair)
    mesh("Chair_LOD1", chair, scale=2.0)  # fixable
    table = empty("Table")
    mesh("Table_LOD0", table, faces=False)  # fails MeshHasFaces
    for obj in scene.objects:
        obj.select_set(True)


RULES = [
    {"stamp": "a000000000000001", "name": "asset", "regex": "[A-Z][a-z]+", "types": ["transform"],
     "checklist": {}, "range": [1, 1], "color": "#3366ff", "icon": "Group"},
    {"stamp": "a000000000000002", "name": "lod", "regex": "[A-Z][a-z]+_LOD[0-9]", "types": ["mesh"],
     "checklist": {cid: {"enabled": True, "opened": False, "parameters": []}
                   for cid in ("blender_mesh_has_faces", "blender_lod_suffix", "blender_unit_scale")},
     "range": [1, 4], "color": "#33cc66", "icon": "Mesh"},
]


def write_project(folder):
    record = {
        "export": {"directory": "~", "options": {}, "flags": {"version_control": True}},
        "rules": RULES,
        "pattern": [{"stamp": "a000000000000001",
                     "children": [{"stamp": "a000000000000002", "children": []}]}],
        "author": "test", "comment": "",
    }
    project = {"name": "Furniture", "description": "", "records": {"1700000000": record},
               "selected_record": 1700000000, "deleted": False, "version": 3,
               "filename": "furniture_0000abcd.json", "target": "blender",
               "edit_timestamp": 1700000000.0}
    with open(os.path.join(folder, "projects", "furniture_0000abcd.json"), "w", encoding="utf-8") as f:
        json.dump(project, f, indent=2)


def statuses(api):
    table = {}
    for task in api.validator.queue:
        for result in task.results:
            table[(task.path, result.name)] = result.status
    return table


def main():
    work = os.environ["CORE_BLENDER_WORK"]
    env_folder = os.path.join(work, "env")
    os.makedirs(env_folder, exist_ok=True)

    step("scene")
    build_scene()
    env = BlenderEnvironment(env_folder)
    write_project(env_folder)
    fbx = core.Parameters.Options("fbx", "FBX", "Autodesk FBX",
                                  [core.Parameters.Switch("use_mesh_modifiers", enabled=True)])
    operator = BlenderOperator()

    step("api")
    api = core.Api(operator, env, export_options=[fbx], checks=blender_checks)
    expect(api.env is env, "the Blender environment was refused")
    expect(api.settings.workspace.project == "furniture_0000abcd.json", "the project was not applied")
    loaded = []
    api.callbacks.buffer_loaded.register(lambda: loaded.append(True))

    step("scan")
    api.scene.scanner.upload_buffer()
    buckets = api.scene.buffer.get()
    expect(sorted(b.name for b in buckets) == ["Chair", "Table"], "scan gave %r" % buckets)

    step("validate")
    api.settings.check.mode = core.Constants.Check.Mode.Project
    api.validator.start()
    table = statuses(api)
    print("results:", json.dumps({"%s :: %s" % k: v for k, v in sorted(table.items())}, indent=1))
    expect(table[("|Table|Table_LOD0", "Mesh Has Faces")] == "fail", "an empty mesh passed")
    expect(table[("|Chair|Chair_LOD1", "Unit Scale")] == "fail", "a scaled mesh passed")
    expect(table[("|Chair|Chair_LOD0", "Unit Scale")] == "pass", "an unscaled mesh failed")

    step("fix")
    api.validator.queue.fix_all()
    expect(tuple(bpy.data.objects["Chair_LOD1"].scale) == (1.0, 1.0, 1.0), "the fix did not run")
    api.validator.start()
    expect(statuses(api)[("|Chair|Chair_LOD1", "Unit Scale")] == "pass", "the fix did not hold")

    step("save and reopen")
    blend = os.path.join(work, "furniture.blend")
    bpy.ops.wm.save_as_mainfile(filepath=blend)
    bpy.ops.wm.open_mainfile(filepath=blend)
    expect(loaded, "opening the file did not reload the buffer")
    expect(sorted(b.name for b in api.scene.buffer.get()) == ["Chair", "Table"],
           "the stored buffer did not survive the file")

    step("export")
    api.settings.export.mode = core.Constants.Export.Mode.Local
    exported = []
    api.callbacks.export_success.register(lambda *a: exported.append(a))
    api.export.start()
    files = sorted(f for f in os.listdir(work) if f.endswith(".fbx"))
    expect(exported and files == ["Chair.v01.fbx", "Table.v01.fbx"], "export gave %r" % files)

    step("shutdown")
    api.shutdown()
    expect(not operator._handlers, "the scene-opened handler stayed")
    print("ALL STEPS PASSED", flush=True)


main()
