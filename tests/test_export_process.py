"""The export component of the Api: folders by export mode, planning by check mode,
the run through the host's exporter inside its selection context, the callbacks, the
statistics record and versioned file names against real folders."""
import inspect
import json
import os
from types import SimpleNamespace

import pytest

import core
from core import Constants, Parameters
from support.fake_operator import FakeOperator, scene_from_text

Export = core.Api._Export
create_path = Export._create_path
Joint, Bucket = core.Scene._Buffer.DataJoint, core.Scene._Buffer.DataBucket
CHECK, EXPORT = Constants.Check.Mode, Constants.Export.Mode
EVENTS = ["lost_export_directory", "empty_export_selection", "export_success", "export_skipped"]

SCENE = """
rig
  Car
    body : mesh
props
  Car : mesh
Table
  top : mesh
Chair : mesh
"""


# -- stand-ins for the members of Api that the component reads ------------------------------


class Statistics:
    def __init__(self):
        self.records = []
        self.writes = 0

    def add(self, record):
        self.records.append(record)

    def write(self):
        self.writes += 1


class Projects:
    def __init__(self, directory="~"):
        self.directory = directory
        self.asked = 0

    def get_current(self):
        self.asked += 1
        record = SimpleNamespace(export=SimpleNamespace(directory=self.directory))
        return SimpleNamespace(history=SimpleNamespace(get_record=lambda: record))


class StandInApi:
    def __init__(self, home):
        self.home = str(home)
        self.callbacks = core._CallBacks()
        self.events = []
        for name in EVENTS:
            getattr(self.callbacks, name).register(
                lambda *args, name=name: self.events.append((name,) + args))
        self.settings = SimpleNamespace(
            check=SimpleNamespace(mode=CHECK.Selection),
            export=SimpleNamespace(mode=EXPORT.Choose, directory="~"),
        )
        self.project = Projects()
        self.env = SimpleNamespace(decode_user=lambda path: path.replace("~", self.home))
        self.statistics = Statistics()


def exporter(attr="fbx", label="FBX"):
    return Parameters.Options(attr, label, "", (Parameters.IntRange("lod", value=1),))


def bucket(path, name=None, checked=True, ghost_children=None):
    if ghost_children is not None:
        children = [Joint(path=p, name=p.split("|")[-1], type="mesh") for p in ghost_children]
        top = Joint(path=path, name="ghost", type=Constants.Scene.Type.Ghost, children=children)
    else:
        top = Joint(path=path, name=path.split("|")[-1], type="transform")
    return Bucket(top, name=name, checked=checked)


class Env:
    """One component over a fake host, a stand-in Api and a real export folder."""

    def __init__(self, tmp_path, exporters=None, selection=(), buckets=()):
        self.folder = tmp_path / "out"
        self.folder.mkdir()
        self.op = FakeOperator(scene_from_text(SCENE), selection=selection)
        self.api = StandInApi(tmp_path)
        self.buckets = list(buckets)
        self.buffer = SimpleNamespace(get=lambda: list(self.buckets))
        if exporters is None:
            exporters = [exporter()]
        self.export = Export(self.api, self.op, self.buffer, exporters)

    @property
    def events(self):
        return self.api.events

    def files(self):
        return sorted(os.listdir(self.folder))

    def exported(self, key):
        return [record[key] for record in self.op.exports]


@pytest.fixture
def env(tmp_path):
    return Env(tmp_path)


# -- construction ---------------------------------------------------------------------------


@pytest.mark.parametrize("given, kept", [(None, 0), ([], 0), ((1, "fbx", None), 0), ("both", 2)])
def test_construction(tmp_path, given, kept):
    sets = [exporter("fbx"), exporter("obj", "OBJ")]
    api, op, buffer = StandInApi(tmp_path), FakeOperator(), SimpleNamespace(get=list)
    component = Export(api, op, buffer, sets if given == "both" else given)
    assert (component._api, component._op, component._buffer) == (api, op, buffer)
    assert type(component.options) is core._Export.Options
    assert list(component.options) == sets[:kept]
    assert component.options.selected is (sets[0] if kept else None)
    assert component.flags.data == dict.fromkeys(
        ["automatic_uv", "triangulate", "reset_xforms", "version_control"], False)
    assert type(component._queue) is core._Export.Queue and component._queue.is_empty()
    assert list(vars(component)) == ["_api", "_op", "_buffer", "options", "flags", "_queue"]


def test_declaration():
    assert Export.__qualname__ == "Api._Export" and Export.__module__ == "core"
    assert Export.__doc__ == "Api component to handle export process."
    assert [n for n in vars(Export) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "start", "_get_directory", "project", "_plan_project_queue", "selected",
        "_plan_selection_queue", "_perform", "_resolve_queue", "_create_path"]
    assert str(inspect.signature(Export.__init__)) == "(self, api, operator, buffer, options=None)"
    assert str(inspect.signature(create_path)) == \
        "(directory, filename, type, version_control=False)"
    assert isinstance(vars(Export)["_create_path"], staticmethod)
    assert Export is not core._Export


# -- file paths -----------------------------------------------------------------------------


def folder_with(tmp_path, *names):
    folder = tmp_path / "f"
    folder.mkdir()
    for name in names:
        (folder / name).write_text("x")
    return folder


@pytest.mark.parametrize(
    "entries, name, key, expected",
    [
        ([], "Car", "fbx", "Car.v01.fbx"),
        (["Car.fbx", "Car.v01.fbx", "Car.v07.FBX", "Car.v09.Fbx", "Car.v03.obj"], "Car", "fbx",
         "Car.v08.fbx"),
        (["Car.v99.fbx"], "Car", "fbx", "Car.v100.fbx"),
        (["Car.v01.fbx", "Car.v05.fbx"], "Car", "fbx", "Car.v06.fbx"),  # gaps stay
        (["car.v04.fbx"], "Car", "fbx", "Car.v01.fbx"),
        (["Car.v02.fbx", "Car.v04.FBX"], "Car", "FBX", "Car.v05.fbx"),
        (["Wheel (L).v02.fbx"], "Wheel (L)", "fbx", "Wheel (L).v03.fbx"),
        (["CubeX001.v05.fbx"], "Cube.001", "fbx", "Cube.001.v01.fbx"),
        (["Car_part2.fbx"], "Car", "fbx", "Car.v03.fbx"),
        (["Carpet.v12.fbx"], "Car", "fbx", "Car.v13.fbx"),  # a longer name counts too
        (["Car.v12.fbx"], "Carpet", "fbx", "Carpet.v01.fbx"),  # a shorter one does not
        (["Car.v3.fbx.bak", "Car.v4.fbxx", "Car.v5fbx"], "Car", "fbx", "Car.v01.fbx"),
        (["Car.fbx"], "Car.fbx", "fbx", "Car.fbx.v01.fbx"),  # the name and the dot never overlap
        (["x.v99999999999999999999.fbx"], "x", "fbx", "x.v100000000000000000000.fbx"),
        (["x.v0009.fbx", "x.v10.fbx"], "x", "fbx", "x.v11.fbx"),
    ],
)
def test_version_numbering_against_a_real_folder(tmp_path, entries, name, key, expected):
    folder = folder_with(tmp_path, *entries)
    assert create_path(str(folder), name, key, version_control=True) == str(folder / expected)


def test_folders_count_as_entries_and_the_folder_is_read_afresh(tmp_path):
    folder = folder_with(tmp_path)
    (folder / "Car.v04.fbx").mkdir()
    assert create_path(str(folder), "Car", "fbx", True).endswith("Car.v05.fbx")
    (folder / "Car.v09.fbx").write_text("x")
    assert create_path(str(folder), "Car", "fbx", True).endswith("Car.v10.fbx")


def test_without_version_control_the_folder_is_not_read(tmp_path):
    folder = folder_with(tmp_path, "Car.v07.fbx")
    assert create_path(str(folder), "Car", "FBX") == str(folder / "Car.fbx")
    on_instance = Env(tmp_path).export._create_path
    assert on_instance(str(folder), "Car", type="FBX") == str(folder / "Car.fbx")
    missing = str(tmp_path / "missing")
    assert create_path(missing + "//", "Car", "fbx") == os.path.join(missing, "Car.fbx")
    with pytest.raises(FileNotFoundError):
        create_path(missing, "Car", "fbx", True)


@pytest.mark.parametrize(
    "name, file_name",
    [
        ("../../x", ".._.._x.fbx"),
        ("a/b", "a_b.fbx"),
        ("a\\b", "a_b.fbx"),
        ("C:x", "C:x.fbx"),
        ("", "_.fbx"),
        (".", "_.fbx"),
        ("..", "_.fbx"),
        ("a\x00b\nc\x7f\x9f", "a_b_c__.fbx"),
        ("Wheel (L) v.2", "Wheel (L) v.2.fbx"),
        ("Стол", "Стол.fbx"),
    ],
)
def test_a_name_becomes_one_file_name_in_the_folder(tmp_path, name, file_name):
    folder = folder_with(tmp_path)
    for version_control in (False, True):
        path = create_path(str(folder), name, "fbx", version_control)
        expected = file_name if not version_control else file_name[:-4] + ".v01.fbx"
        assert path == str(folder / expected)
        assert os.path.dirname(path) == str(folder)


def test_a_hostile_name_is_versioned_under_its_safe_form(tmp_path):
    folder = folder_with(tmp_path, "a_b.v03.fbx")
    assert create_path(str(folder), "a/b", "fbx", True) == str(folder / "a_b.v04.fbx")


@pytest.mark.parametrize("name, key", [(None, "fbx"), (3, "fbx"), ("Car", None), ("Car", 1)])
def test_names_and_keys_must_be_text(tmp_path, name, key):
    with pytest.raises(TypeError):
        create_path(str(tmp_path), name, key)


def test_text_subclasses_are_plain_names(tmp_path):
    path = create_path(core._str(str(tmp_path)), core._str("Car"), core._str("FBX"), True)
    assert path == str(tmp_path / "Car.v01.fbx")


# -- the export folder ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "stored, expected",
    [("", None), (None, None), ("~/exports", "HOME/exports"), ("/data//x/../out", "/data/out")],
)
def test_project_mode_reads_the_current_records_folder(env, stored, expected):
    env.api.settings.export.mode = EXPORT.Project
    env.api.project.directory = stored
    env.api.env.decode_user = lambda p: os.path.normpath(p.replace("~", "HOME"))
    assert env.export._get_directory() == expected
    assert env.api.project.asked == 1


@pytest.mark.parametrize(
    "scene_file, expected",
    [("/scenes/a/car.ma", "/scenes/a"), ("car.ma", ""), ("", ""), ("/car.ma", "/")],
)
def test_local_mode_takes_the_scene_files_folder(env, scene_file, expected):
    env.api.settings.export.mode = EXPORT.Local
    env.op.scene.file = scene_file
    assert env.export._get_directory() == expected


def test_choose_mode_asks_and_remembers_the_answer(env):
    env.api.settings.export.mode = EXPORT.Choose
    for cancel in (None, ""):
        env.op.directory_answer = cancel
        assert env.export._get_directory() is None
        assert env.api.settings.export.directory == "~"
    env.op.directory_answer = "/chosen"
    assert env.export._get_directory() == "/chosen"
    env.op.directory_answer = None
    env.export._get_directory()
    assert env.op.calls_of("directory_dialog") == [("~", "Set Directory")] * 3 + [
        ("/chosen", "Set Directory")]
    assert env.api.settings.export.directory == "/chosen"


def test_the_dialog_is_called_by_name(env):
    asked = []
    env.op.directory_dialog = lambda **kw: asked.append(kw) or "/d"
    assert env.export._get_directory() == "/d"
    assert asked == [{"starting": "~", "caption": "Set Directory"}]


@pytest.mark.parametrize("mode", [7, None, "1"])
def test_another_export_mode_has_no_folder(env, mode):
    env.api.settings.export.mode = mode
    assert env.export._get_directory() is None
    assert env.op.calls == []


# -- a run from start() ---------------------------------------------------------------------


@pytest.mark.parametrize("answer", [None, "", "missing", 5, b"x", ["x"]])
def test_no_folder_reports_a_lost_folder(tmp_path, answer):
    env = Env(tmp_path, selection=["|Chair"])
    env.op.directory_answer = str(tmp_path / answer) if answer == "missing" else answer
    env.export.start()
    assert env.events == [("lost_export_directory",)]
    assert env.op.exports == [] and env.api.statistics.records == []
    assert "get_selection_roots" not in env.op.call_names()


@pytest.mark.parametrize("kind", ["file", "link to a file", "dangling link"])
def test_a_folder_that_is_not_a_folder_reports_a_lost_folder(tmp_path, kind):
    # a mistyped folder that names a file would otherwise fail every task
    env = Env(tmp_path, selection=["|Chair"])
    (tmp_path / "exports.txt").write_text("notes")
    folder = tmp_path / ("exports.txt" if kind == "file" else "link")
    if kind != "file":
        folder.symlink_to(tmp_path / ("exports.txt" if kind == "link to a file" else "gone"))
    env.op.directory_answer = str(folder)
    env.export.start()
    assert env.events == [("lost_export_directory",)]
    assert env.op.exports == [] and env.api.statistics.records == []
    assert "get_selection_roots" not in env.op.call_names()
    assert (tmp_path / "exports.txt").read_text() == "notes"


def test_a_link_to_a_folder_is_a_folder(tmp_path):
    env = Env(tmp_path, selection=["|Chair"])
    (tmp_path / "link").symlink_to(env.folder)
    env.op.directory_answer = str(tmp_path / "link")
    env.export.start()
    assert env.events == [("export_success",)] and env.files() == ["Chair.fbx"]


@pytest.mark.parametrize(
    "mode, expected",
    [(CHECK.Selection, ["Chair"]), (CHECK.Project, ["Table"]), (7, []), (None, [])],
)
def test_the_check_mode_chooses_the_planner(tmp_path, mode, expected):
    env = Env(tmp_path, selection=["|Chair"], buckets=[bucket("|Table")])
    env.api.settings.check.mode = mode
    env.op.directory_answer = str(env.folder)
    env.export.start()
    assert [os.path.basename(p)[:-4] for p in env.exported("file_path")] == expected
    if expected:
        assert env.events == [("export_success",)]
        assert len(env.api.statistics.records) == 1 and env.api.statistics.writes == 1
    else:
        assert env.events == [] and env.api.statistics.records == []


def test_project_export_mode_into_the_users_home(tmp_path):
    env = Env(tmp_path, selection=["|Chair"])
    (tmp_path / "exports").mkdir()
    env.api.settings.export.mode = EXPORT.Project
    env.api.project.directory = "~/exports"
    env.export.start()
    assert env.exported("file_path") == [str(tmp_path / "exports" / "Chair.fbx")]
    env.api.project.directory = ""
    env.export.start()
    assert env.events == [("export_success",), ("lost_export_directory",)]


def test_local_mode_without_a_scene_file(tmp_path):
    env = Env(tmp_path, selection=["|Chair"])
    env.api.settings.export.mode = EXPORT.Local
    env.op.scene.file = ""
    env.export.start()
    assert env.events == [("lost_export_directory",)]
    env.op.scene.file = str(env.folder / "scene.ma")
    env.export.start()
    assert env.files() == ["Chair.fbx"]


# -- planning -------------------------------------------------------------------------------


def test_selection_roots_by_their_last_component(tmp_path):
    env = Env(tmp_path)
    env.op.get_selection_roots = lambda: ["|rig|Car", "props/Car", "Chair", "a|b/c"]
    env.export._plan_selection_queue()
    assert [(t.name, t.roots) for t in env.export._queue] == [
        ("Car", ["|rig|Car"]), ("Car", ["props/Car"]), ("Chair", ["Chair"]), ("c", ["a|b/c"])]


def test_two_selection_roots_of_one_name(tmp_path, root_records):
    env = Env(tmp_path)
    env.op.get_selection_roots = lambda: ["|rig|Car", "|props|Car"]
    env.export.selected(str(env.folder))
    # the second task would replace the first one's file: it is left out
    assert env.files() == ["Car.fbx"]
    assert env.exported("file_path") == [str(env.folder / "Car.fbx")]
    assert json.loads((env.folder / "Car.fbx").read_text())["roots"] == ["|rig|Car"]
    assert [t.is_confirmed() for t in env.export._queue] == [True, False]
    (message,) = root_records.settle()
    assert str(env.folder / "Car.fbx") in message and "earlier" in message
    env.export.flags.version_control = True
    env.export.selected(str(env.folder))
    assert env.files() == ["Car.fbx", "Car.v01.fbx", "Car.v02.fbx"]
    assert env.events == [("export_skipped", "Car"), ("export_success",)]
    assert len(env.api.statistics.records) == 2


def test_project_planner_takes_checked_buckets_whose_objects_exist(tmp_path):
    buckets = [
        bucket("|Table", name="Dining table"),
        bucket("|Chair", checked=False),
        bucket("|gone", name="Gone"),
        bucket("|rig", name="Ghosted", ghost_children=["|rig|Car", "|gone", "|props|Car"]),
        bucket("|rig", name="Group", ghost_children=["|rig|Car", "|props|Car"]),
    ]
    env = Env(tmp_path, buckets=buckets)
    env.export._plan_project_queue()
    assert [(t.name, t.roots) for t in env.export._queue] == [
        ("Dining table", ["|Table"]), ("Group", ["|rig|Car", "|props|Car"])]
    asked = [args[0] for args in env.op.calls_of("object_exists")]
    assert asked == ["|Table", "|gone", "|rig|Car", "|gone", "|props|Car", "|rig|Car",
                     "|props|Car"]


def test_a_missing_only_bucket_is_an_empty_selection(tmp_path):
    env = Env(tmp_path, buckets=[bucket("|gone"), bucket("|Table", checked=False)])
    env.export.project(str(env.folder))
    assert env.events == [("empty_export_selection",)]
    assert env.api.statistics.records == [] and env.op.exports == []
    assert "selection_manager" not in env.op.call_names()


def test_an_empty_selection(tmp_path):
    env = Env(tmp_path)
    env.export.selected(str(env.folder))
    assert env.events == [("empty_export_selection",)] and env.api.statistics.writes == 0


def test_a_ghost_without_children_is_reported_skipped_and_recorded(tmp_path):
    env = Env(tmp_path, buckets=[bucket("|rig", name="Empty", ghost_children=[]),
                                 bucket("|Table")])
    env.export.project(str(env.folder))
    assert env.events == [("export_skipped", "Empty")]
    assert env.files() == ["Table.fbx"]
    assert len(env.api.statistics.records) == 1 and env.api.statistics.writes == 1


def test_planning_empties_the_last_runs_queue(tmp_path):
    env = Env(tmp_path, selection=["|Chair"])
    env.export.selected(str(env.folder))
    env.export.selected(str(env.folder))
    assert [t.name for t in env.export._queue] == ["Chair"]
    assert env.export._queue._tasks[0].is_confirmed() is True


# -- the run --------------------------------------------------------------------------------


def test_every_task_goes_to_the_exporter_inside_one_selection_context(tmp_path):
    sets = [exporter("OBJ", "Wavefront"), exporter("fbx")]
    env = Env(tmp_path, exporters=sets, selection=["|Table|top", "|rig|Car|body"])
    sets[0]._parameters["lod"].value = 3
    env.export.selected(str(env.folder))
    names = env.op.call_names()
    start, end = names.index("selection_manager.__enter__"), names.index(
        "selection_manager.__exit__")
    assert [i for i, n in enumerate(names) if n == "export"] == [start + 1, start + 2]
    assert end == start + 3 and env.op.manager_entries == 1
    assert env.op.exports == [
        {"roots": ["|Table"], "file_path": str(env.folder / "Table.obj"), "type": "OBJ",
         "args": {"lod": 3}, "automatic_uv": False, "triangulate": False,
         "reset_xforms": False},
        {"roots": ["|rig"], "file_path": str(env.folder / "rig.obj"), "type": "OBJ",
         "args": {"lod": 3}, "automatic_uv": False, "triangulate": False,
         "reset_xforms": False},
    ]
    assert json.loads((env.folder / "rig.obj").read_text())["roots"] == ["|rig"]
    assert env.events == [("export_success",)]
    assert [type(r).__name__ for r in env.api.statistics.records] == ["Exported"]


def test_the_exporter_call_by_position_and_by_name(tmp_path):
    env = Env(tmp_path, selection=["|Chair"])
    seen = []
    env.op.export = lambda *args, **kwargs: seen.append((args, kwargs))
    env.export.selected(str(env.folder))
    assert seen == [((["|Chair"], str(env.folder / "Chair.fbx"), "fbx", {}),
                     {"automatic_uv": False, "triangulate": False, "reset_xforms": False})]


def test_flags_reach_the_exporter_as_booleans_and_stay_as_stored(tmp_path):
    env = Env(tmp_path, selection=["|Chair"])
    stored = {"automatic_uv": 1, "triangulate": "yes", "reset_xforms": 0, "version_control": []}
    env.export.flags.load(stored)
    env.export.selected(str(env.folder))
    record = env.op.exports[0]
    assert [record[n] for n in ("automatic_uv", "triangulate", "reset_xforms")] == [
        True, True, False]
    assert all(type(record[n]) is bool for n in ("automatic_uv", "triangulate", "reset_xforms"))
    assert env.files() == ["Chair.fbx"]  # an empty list turns version control off
    assert env.export.flags.data == stored


def test_flags_and_options_are_read_for_every_task(tmp_path):
    env = Env(tmp_path, exporters=[exporter("fbx"), exporter("obj", "OBJ")],
              selection=["|Chair", "|Table"])
    component = env.export

    def export(roots, file_path, type, args, **flags):
        component.flags.triangulate = True
        component.flags.version_control = True
        component.options.fbx._parameters["lod"].value = 8
        component.options.select("obj")
        env.op.exports.append(dict(flags, file_path=file_path, type=type, args=args))

    env.op.export = export
    component.selected(str(env.folder))
    assert [(os.path.basename(r["file_path"]), r["type"], r["args"], r["triangulate"])
            for r in env.op.exports] == [
        ("Chair.fbx", "fbx", {}, False), ("Table.v01.fbx", "fbx", {"lod": 8}, True)]


def test_a_failing_export_skips_only_its_task(tmp_path, root_records):
    env = Env(tmp_path, selection=["|Chair", "|Table", "|rig|Car"])
    env.op.fail("export", error=RuntimeError("disk full"), after=1, times=1)
    env.export.selected(str(env.folder))
    assert env.files() == ["Chair.fbx", "rig.fbx"]
    assert env.events == [("export_skipped", "Table")]
    assert [t.is_confirmed() for t in env.export._queue] == [True, False, True]
    assert root_records.settle() == ["RuntimeError: disk full"]
    assert len(env.api.statistics.records) == 1 and env.api.statistics.writes == 1
    assert env.op.manager_depth == 0


def test_without_an_exporter_every_task_is_skipped_and_recorded(tmp_path, root_records):
    env = Env(tmp_path, exporters=[], selection=["|Chair", "|Table"])
    env.export.selected(str(env.folder))
    assert env.events == [("export_skipped", "Chair", "Table")]
    assert env.op.exports == [] and len(env.api.statistics.records) == 1
    logged = root_records.settle()
    assert len(logged) == 2 and all(m.startswith("AttributeError: ") for m in logged)


@pytest.mark.parametrize("name", ["../../x", "a/b", "..", "", "C:x"])
def test_hostile_bucket_names_write_inside_the_folder(tmp_path, name):
    env = Env(tmp_path, buckets=[bucket("|Table", name=name)])
    env.export.flags.version_control = True
    env.export.project(str(env.folder))
    assert env.events == [("export_success",)]
    (written,) = env.exported("file_path")
    assert os.path.dirname(written) == str(env.folder) and env.files() == [
        os.path.basename(written)]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


class EscapingKey(Parameters.Options):
    attr = property(lambda self: "fbx/../../escaped")


def test_a_path_outside_the_folder_fails_its_task(tmp_path, root_records):
    env = Env(tmp_path, exporters=[EscapingKey("fbx", "Odd")], selection=["|Chair"])
    env.export.selected(str(env.folder))
    assert env.events == [("export_skipped", "Chair")]
    assert env.op.exports == [] and sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    (message,) = root_records.settle()
    assert message.startswith("ValueError: ") and "export folder" in message


def test_an_overridden_path_builder_is_held_to_the_folder(tmp_path):
    class Component(Export):
        @staticmethod
        def _create_path(directory, filename, type, version_control=False):
            return os.path.join(directory, "sub", "..", "..", filename + ".fbx")

    env = Env(tmp_path, selection=["|Chair"])
    component = Component(env.api, env.op, env.buffer, [exporter()])
    component.selected(str(env.folder))
    assert env.events == [("export_skipped", "Chair")] and env.op.exports == []


def test_a_missing_folder_given_directly_fails_every_task(tmp_path):
    env = Env(tmp_path, selection=["|Chair"])
    env.export.flags.version_control = True
    env.export.selected(str(tmp_path / "missing"))
    assert env.events == [("export_skipped", "Chair")] and env.op.exports == []
    assert len(env.api.statistics.records) == 1


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


def test_an_error_without_text_is_still_logged_and_the_run_goes_on(tmp_path, root_records):
    env = Env(tmp_path, selection=["|Chair", "|Table"])
    env.op.fail("export", error=Unprintable(), times=1)
    env.export.selected(str(env.folder))
    assert env.events == [("export_skipped", "Chair")] and env.files() == ["Table.fbx"]
    (message,) = root_records.settle()
    assert message.startswith("Unprintable: ")


@pytest.mark.parametrize("member", ["selection_manager", "get_selection_roots"])
def test_host_errors_outside_a_task_reach_the_caller(tmp_path, member):
    env = Env(tmp_path, selection=["|Chair"])
    env.op.fail(member, error=KeyError("host"))
    with pytest.raises(KeyError):
        env.export.selected(str(env.folder))
    assert env.events == [] and env.api.statistics.records == []


def test_an_interrupt_leaves_the_selection_context_and_ends_the_run(tmp_path):
    env = Env(tmp_path, selection=["|Chair", "|Table"])
    env.op.fail("export", error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        env.export.selected(str(env.folder))
    assert env.op.calls_of("selection_manager.__exit__") == [(KeyboardInterrupt,)]
    assert env.op.manager_depth == 0 and env.events == []


def test_a_context_that_absorbs_the_error_lets_the_run_report(tmp_path):
    env = Env(tmp_path, selection=["|Chair", "|Table"])

    class Absorbing:
        def __enter__(self):
            return self

        def __exit__(self, *error):
            return True

    env.op.selection_manager = Absorbing
    env.op.fail("export", error=KeyboardInterrupt())
    env.export.selected(str(env.folder))
    assert env.events == [("export_skipped", "Chair", "Table")]
    assert len(env.api.statistics.records) == 1


@pytest.mark.parametrize("manager", [None, object(), 3])
def test_a_selection_manager_that_is_no_context(tmp_path, manager):
    env = Env(tmp_path, selection=["|Chair"])
    env.op.selection_manager = lambda: manager
    with pytest.raises(TypeError, match="context manager"):
        env.export.selected(str(env.folder))
    assert env.op.exports == []


def test_handler_errors_never_reach_the_run(tmp_path):
    env = Env(tmp_path, selection=["|Chair"])
    env.api.callbacks.export_success.register(lambda: 1 / 0)
    env.api.callbacks.export_success.clear()
    env.api.callbacks.export_success.register(lambda: 1 / 0)
    env.export.selected(str(env.folder))
    assert env.api.statistics.writes == 1


@pytest.mark.parametrize("event, failures", [("export_success", 0), ("export_skipped", 1)])
def test_an_interrupting_handler_keeps_the_record_of_the_work_done(tmp_path, event, failures):
    env = Env(tmp_path, selection=["|Chair", "|Table"])
    if failures:
        env.op.fail("export", times=failures)

    def interrupt(*names):
        raise KeyboardInterrupt()   # the artist pressed Esc
    getattr(env.api.callbacks, event).clear()
    getattr(env.api.callbacks, event).register(interrupt)
    with pytest.raises(KeyboardInterrupt):
        env.export.selected(str(env.folder))
    assert [type(r).__name__ for r in env.api.statistics.records] == ["Exported"]
    assert len(env.files()) == 2 - failures


# -- what a run never writes over -----------------------------------------------------------


def racing_component(taken_by):
    """A component whose first listing is followed at once by another export taking the
    name it found (`taken_by(path)`), as when two exports run at the same time."""
    taken = []

    class Racing(Export):
        @staticmethod
        def _create_path(directory, filename, type, version_control=False):
            path = Export._create_path(directory, filename, type, version_control)
            if not taken:
                taken.append(path)
                taken_by(path)
            return path

    return Racing, taken


def other_export(path):
    with open(path, "w", encoding="utf-8") as out:
        out.write("other export")


@pytest.mark.parametrize("kind", ["file", "dangling link"])
def test_a_versioned_name_taken_meanwhile_is_passed_by(tmp_path, kind):
    outside = tmp_path / "outside.fbx"
    env = Env(tmp_path, selection=["|Chair"])
    Racing, taken = racing_component(
        other_export if kind == "file" else lambda path: os.symlink(outside, path))
    component = Racing(env.api, env.op, env.buffer, [exporter()])
    component.flags.version_control = True
    component.selected(str(env.folder))
    assert taken == [str(env.folder / "Chair.v01.fbx")]
    assert env.exported("file_path") == [str(env.folder / "Chair.v02.fbx")]
    assert env.files() == ["Chair.v01.fbx", "Chair.v02.fbx"]
    if kind == "file":
        assert (env.folder / "Chair.v01.fbx").read_text() == "other export"
    else:
        assert not outside.exists()
    assert env.events == [("export_success",)]


def test_two_components_on_two_threads_take_distinct_versions(tmp_path):
    import threading

    for i in range(2):
        (tmp_path / str(i)).mkdir()
    envs = [Env(tmp_path / str(i), selection=["|Chair"]) for i in range(2)]
    shared = tmp_path / "shared"
    shared.mkdir()
    both_called = threading.Barrier(2, timeout=60)
    for env in envs:
        write = env.op.export

        def export(*args, write=write, **kwargs):
            both_called.wait()  # both have named their file before either writes
            write(*args, **kwargs)

        env.op.export = export
        env.export.flags.version_control = True
    threads = [threading.Thread(target=env.export.selected, args=(str(shared),)) for env in envs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)
    paths = sorted(env.exported("file_path")[0] for env in envs)
    assert paths == [str(shared / "Chair.v01.fbx"), str(shared / "Chair.v02.fbx")]
    assert sorted(os.listdir(shared)) == ["Chair.v01.fbx", "Chair.v02.fbx"]
    assert [env.events for env in envs] == [[("export_success",)]] * 2


@pytest.mark.parametrize(
    "names, files",
    [(["Chair", "Chair"], ["Chair.fbx"]), (["a/b", "a\\b"], ["a_b.fbx"])],
)
def test_tasks_of_one_file_name_in_one_run(tmp_path, names, files):
    env = Env(tmp_path, buckets=[bucket("|Table", name=names[0]),
                                 bucket("|Chair", name=names[1])])
    env.export.project(str(env.folder))
    assert env.files() == files and env.exported("roots") == [["|Table"]]
    assert env.events == [("export_skipped", names[1])]
    env.export.flags.version_control = True
    env.export.project(str(env.folder))
    stem = files[0][:-4]
    assert env.files() == files + [stem + ".v01.fbx", stem + ".v02.fbx"]
    assert env.events[-1] == ("export_success",)


def chair_export_fails(env, does, elsewhere):
    """The host's exporter writes Table, but not Chair: it does nothing, returns a failure
    value, raises, or writes Chair's file to `elsewhere`."""
    write = env.op.export

    def export(roots, file_path, *args, **kwargs):
        if "Table" in file_path:
            return write(roots, file_path, *args, **kwargs)
        if does == "raise":
            raise RuntimeError("disk full")
        if does == "write elsewhere":
            elsewhere.write_text("elsewhere")
        return False if does == "return a failure" else None

    env.op.export = export


@pytest.mark.parametrize("version_control", [False, True])
@pytest.mark.parametrize("exporter_does", ["nothing", "raise", "write elsewhere"])
def test_an_export_that_left_no_file_is_not_confirmed(tmp_path, root_records, version_control,
                                                      exporter_does):
    env = Env(tmp_path, selection=["|Chair", "|Table"])
    chair_export_fails(env, exporter_does, tmp_path / "elsewhere.fbx")
    env.export.flags.version_control = version_control
    env.export.selected(str(env.folder))
    chair = str(env.folder / ("Chair.v01.fbx" if version_control else "Chair.fbx"))
    table = "Table.v01.fbx" if version_control else "Table.fbx"
    assert env.files() == [table]  # a reserved name the exporter did not fill is gone
    assert env.events == [("export_skipped", "Chair")]
    assert [t.is_confirmed() for t in env.export._queue] == [False, True]
    assert len(env.api.statistics.records) == 1 and env.api.statistics.writes == 1
    (message,) = root_records.settle()
    if exporter_does == "raise":
        assert message == "RuntimeError: disk full"
    else:
        assert repr(chair) in message and "no file" in message


def test_an_exporter_that_fills_the_reservation_in_place_or_replaces_it(tmp_path):
    env = Env(tmp_path, selection=["|Chair", "|Table"])

    def export(roots, file_path, *args, **kwargs):
        if "Chair" in file_path:
            with open(file_path, "a") as out:
                out.write("in place")
        else:
            other = file_path + ".tmp"
            with open(other, "w") as out:
                out.write("replaced")
            os.replace(other, file_path)

    env.op.export = export
    env.export.flags.version_control = True
    env.export.selected(str(env.folder))
    assert env.files() == ["Chair.v01.fbx", "Table.v01.fbx"]
    assert env.events == [("export_success",)]


def test_versions_are_counted_in_the_folder_written_to(tmp_path):
    # jobs/show is a link to elsewhere/show: the system resolves jobs/show/.. to elsewhere,
    # the path folds lexically to jobs
    jobs, elsewhere = tmp_path / "jobs", tmp_path / "elsewhere"
    (elsewhere / "show").mkdir(parents=True)
    jobs.mkdir()
    (jobs / "show").symlink_to(elsewhere / "show")
    (jobs / "Chair.v01.fbx").write_text("published")
    folder = str(jobs / "show" / "..")
    assert create_path(folder, "Chair", "fbx", True) == str(jobs / "Chair.v02.fbx")
    env = Env(tmp_path, selection=["|Chair"])
    env.api.settings.export.mode = EXPORT.Local
    env.op.scene.file = os.path.join(folder, "chair.ma")
    env.export.flags.version_control = True
    env.export.start()
    assert env.exported("file_path") == [str(jobs / "Chair.v02.fbx")]
    assert (jobs / "Chair.v01.fbx").read_text() == "published"
    assert sorted(p.name for p in jobs.iterdir()) == ["Chair.v01.fbx", "Chair.v02.fbx", "show"]
    assert env.events == [("export_success",)]


@pytest.mark.parametrize("directory", ["", None])
@pytest.mark.parametrize("run", ["selected", "project"])
def test_no_folder_given_directly_writes_nothing(tmp_path, monkeypatch, directory, run):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    env = Env(tmp_path, selection=["|Chair"], buckets=[bucket("|Table")])
    getattr(env.export, run)(directory)
    assert env.events == [("lost_export_directory",)]
    assert os.listdir(cwd) == [] and env.op.exports == []
    assert env.api.statistics.records == [] and env.api.statistics.writes == 0


@pytest.mark.parametrize("target", ["outside", "inside", "dangling outside", "dangling inside"])
def test_a_link_in_the_folder_is_never_written_through(tmp_path, root_records, target):
    env = Env(tmp_path, selection=["|Chair"])
    linked = (tmp_path if "outside" in target else env.folder) / "published.fbx"
    if "dangling" not in target:
        linked.write_text("published")
    link = env.folder / "Chair.fbx"
    link.symlink_to(linked)
    env.export.selected(str(env.folder))
    assert env.events == [("export_skipped", "Chair")] and env.op.exports == []
    untouched = (lambda: not linked.exists()) if "dangling" in target else (
        lambda: linked.read_text() == "published")
    assert untouched() and os.path.islink(link)
    (message,) = root_records.settle()
    assert repr(str(link)) in message and "link" in message
    # with version control the link's name is passed by
    env.export.flags.version_control = True
    os.rename(link, env.folder / "Chair.v01.fbx")
    env.export.selected(str(env.folder))
    assert env.exported("file_path") == [str(env.folder / "Chair.v02.fbx")]
    assert env.events[-1] == ("export_success",) and untouched()


# -- what a run confirms --------------------------------------------------------------------


def earlier_entry(path, kind):
    """An entry left at `path` by an earlier run, dated well in the past."""
    if kind == "folder":
        path.mkdir()
    else:
        path.write_text("" if kind == "empty file" else "yesterday")
    os.utime(path, (1_000_000_000, 1_000_000_000))


@pytest.mark.parametrize("earlier", ["file", "empty file", "folder"])
@pytest.mark.parametrize("exporter_does", ["return a failure", "write elsewhere", "raise"])
def test_an_earlier_entry_left_as_it_was_is_not_an_export(tmp_path, root_records, earlier,
                                                          exporter_does):
    env = Env(tmp_path, selection=["|Chair", "|Table"])
    chair = env.folder / "Chair.fbx"
    earlier_entry(chair, earlier)
    before = os.lstat(chair)
    chair_export_fails(env, exporter_does, tmp_path / "Chair.fbx")
    env.export.selected(str(env.folder))
    assert env.events == [("export_skipped", "Chair")]
    assert [t.is_confirmed() for t in env.export._queue] == [False, True]
    assert len(env.api.statistics.records) == 1 and env.api.statistics.writes == 1
    after = os.lstat(chair)
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == (
        before.st_ino, before.st_size, before.st_mtime_ns)
    (message,) = root_records.settle()
    if exporter_does == "raise":
        assert message == "RuntimeError: disk full"
    else:
        assert message.startswith("The exporter wrote no file at") and repr(str(chair)) in message


@pytest.mark.parametrize("how", ["same size in place", "longer in place", "replaced",
                                 "removed and written"])
def test_an_exporter_that_rewrites_an_earlier_file_is_confirmed(tmp_path, how):
    env = Env(tmp_path, selection=["|Chair"])
    chair = env.folder / "Chair.fbx"
    earlier_entry(chair, "file")

    def export(roots, file_path, *args, **kwargs):
        if how.endswith("in place"):
            with open(file_path, "r+") as out:
                out.write("today!!!!" if how.startswith("same") else "today, longer")
        elif how == "replaced":
            with open(file_path + ".tmp", "w") as out:
                out.write("today")
            os.replace(file_path + ".tmp", file_path)
        else:
            os.remove(file_path)
            with open(file_path, "w") as out:
                out.write("yesterday")

    env.op.export = export
    env.export.selected(str(env.folder))
    assert env.events == [("export_success",)] and env.files() == ["Chair.fbx"]


def test_an_exporter_that_makes_a_folder_or_a_link_wrote_no_file(tmp_path, root_records):
    env = Env(tmp_path, selection=["|Chair", "|Table"])

    def export(roots, file_path, *args, **kwargs):
        if "Chair" in file_path:
            os.mkdir(file_path)
        else:
            os.symlink(tmp_path / "elsewhere", file_path)

    env.op.export = export
    env.export.selected(str(env.folder))
    assert env.events == [("export_skipped", "Chair", "Table")]
    assert all("The exporter wrote no file at" in m for m in root_records.settle())


# -- the open scene file --------------------------------------------------------------------


@pytest.mark.parametrize("scene_name, key", [("Car.ma", "ma"), ("Car.usd", "USD")])
def test_the_open_scene_file_is_never_exported_over(tmp_path, root_records, scene_name, key):
    env = Env(tmp_path, exporters=[exporter(key)],
              buckets=[bucket("|rig", name="Car"), bucket("|Table")])
    scene = env.folder / scene_name
    scene.write_text("the artist's scene")
    env.op.scene.file = str(scene)
    env.api.settings.export.mode = EXPORT.Local
    env.api.settings.check.mode = CHECK.Project
    env.export.start()
    assert env.events == [("export_skipped", "Car")]
    assert scene.read_text() == "the artist's scene"
    assert env.exported("roots") == [["|Table"]]
    assert env.files() == sorted([scene_name, "Table." + key.lower()])
    assert len(env.api.statistics.records) == 1
    (message,) = root_records.settle()
    assert repr(str(scene)) in message and "scene" in message
    # with version control the task gets a version of its own
    env.export.flags.version_control = True
    env.export.start()
    assert env.events[-1] == ("export_success",)
    assert "Car.v01." + key.lower() in env.files()


@pytest.mark.parametrize("spelling", ["linked folder", "hard link", "not saved yet",
                                      "relative path"])
def test_the_open_scene_file_under_another_spelling(tmp_path, monkeypatch, spelling):
    env = Env(tmp_path, exporters=[exporter("ma")], selection=["|Chair"])
    scene = env.folder / "Chair.ma"
    if spelling != "not saved yet":
        scene.write_text("the artist's scene")
    if spelling == "linked folder":
        (tmp_path / "alias").symlink_to(env.folder)
        env.op.scene.file = str(tmp_path / "alias" / "Chair.ma")
    elif spelling == "hard link":
        (tmp_path / "elsewhere").mkdir()
        os.link(scene, tmp_path / "elsewhere" / "scene.ma")
        env.op.scene.file = str(tmp_path / "elsewhere" / "scene.ma")
    elif spelling == "not saved yet":
        env.op.scene.file = str(scene)
    else:
        monkeypatch.chdir(tmp_path)
        env.op.scene.file = os.path.join("out", ".", "Chair.ma")
    env.export.selected(str(env.folder))
    assert env.events == [("export_skipped", "Chair")] and env.op.exports == []
    if spelling == "not saved yet":
        assert env.files() == []
    else:
        assert scene.read_text() == "the artist's scene"


@pytest.mark.parametrize("answer", [None, "", 5, b"/x", "relative.ma"])
def test_a_scene_without_a_file_blocks_no_export(tmp_path, answer):
    env = Env(tmp_path, selection=["|Chair"])
    env.op.get_current_file = lambda: answer
    env.export.selected(str(env.folder))
    assert env.events == [("export_success",)] and env.files() == ["Chair.fbx"]


@pytest.mark.parametrize("error, logged", [(NotImplementedError, []),
                                           (RuntimeError, ["RuntimeError: no scene"])])
def test_a_host_that_cannot_tell_its_scene_file_still_exports(tmp_path, root_records, error,
                                                               logged):
    # Only the Local mode needs the scene's file; a host that does not offer it exports,
    # and its scene is not kept from a task at its path.
    env = Env(tmp_path, exporters=[exporter("ma")], selection=["|Chair"])
    (env.folder / "Chair.ma").write_text("the artist's scene")

    def get_current_file():
        raise error("no scene")

    env.op.get_current_file = get_current_file
    env.export.selected(str(env.folder))
    assert env.events == [("export_success",)] and env.files() == ["Chair.ma"]
    assert json.loads((env.folder / "Chair.ma").read_text())["roots"] == ["|Chair"]
    assert [m for m in root_records.settle() if "no scene" in m] == logged
    # the Local mode has no folder without it: the error reaches the caller of start()
    env.api.settings.export.mode = EXPORT.Local
    with pytest.raises(error, match="no scene"):
        env.export.start()
    assert len(env.events) == 1 and len(env.op.exports) == 1


# -- a version stays taken for the whole export ---------------------------------------------


MARKER = ".Exporting"  # beside Chair.v01.fbx: Chair.v01.fbx.Exporting


def test_a_version_whose_export_runs_stays_taken(tmp_path):
    # The exporter clears its target before writing; meanwhile the version is still taken.
    env = Env(tmp_path, selection=["|Chair"])
    seen = []
    write = env.op.export

    def export(roots, file_path, *args, **kwargs):
        os.remove(file_path)
        seen.append(sorted(os.listdir(env.folder)))
        seen.append(os.path.basename(create_path(str(env.folder), "Chair", "fbx", True)))
        write(roots, file_path, *args, **kwargs)

    env.op.export = export
    env.export.flags.version_control = True
    env.export.selected(str(env.folder))
    assert seen == [["Chair.v01.fbx" + MARKER], "Chair.v02.fbx"]
    assert env.events == [("export_success",)]
    assert env.files() == ["Chair.v01.fbx"]  # the marker goes when the export ends


@pytest.mark.parametrize("exporter_does", ["nothing", "raise", "remove the file"])
def test_a_failed_export_leaves_no_marker_and_frees_its_version(tmp_path, exporter_does):
    env = Env(tmp_path, selection=["|Chair"])

    def export(roots, file_path, *args, **kwargs):
        if exporter_does == "raise":
            raise RuntimeError("disk full")
        if exporter_does == "remove the file":
            os.remove(file_path)

    env.op.export = export
    env.export.flags.version_control = True
    env.export.selected(str(env.folder))
    assert env.events == [("export_skipped", "Chair")] and env.files() == []
    assert create_path(str(env.folder), "Chair", "fbx", True) == str(env.folder / "Chair.v01.fbx")


def test_a_marker_held_elsewhere_counts_and_one_nobody_holds_is_taken_over(tmp_path):
    import fcntl

    env = Env(tmp_path, selection=["|Chair"])
    env.export.flags.version_control = True
    marker = env.folder / ("Chair.v01.fbx" + MARKER)
    with open(marker, "w") as held:  # another process's export of v01 runs
        fcntl.flock(held, fcntl.LOCK_EX)
        assert create_path(str(env.folder), "Chair", "fbx", True).endswith("Chair.v02.fbx")
        env.export.selected(str(env.folder))
        assert env.exported("file_path") == [str(env.folder / "Chair.v02.fbx")]
        assert env.files() == ["Chair.v01.fbx" + MARKER, "Chair.v02.fbx"]
    os.remove(env.folder / "Chair.v02.fbx")
    # a marker that no process holds was left by a host that died during its export
    assert create_path(str(env.folder), "Chair", "fbx", True).endswith("Chair.v01.fbx")
    env.export.selected(str(env.folder))
    assert env.exported("file_path")[-1] == str(env.folder / "Chair.v01.fbx")
    assert env.files() == ["Chair.v01.fbx"] and env.events[-1] == ("export_success",)


@pytest.mark.parametrize("kind", ["folder", "link"])
def test_a_marker_that_is_no_file_keeps_its_version_taken(tmp_path, kind):
    folder = folder_with(tmp_path)
    marker = folder / ("Chair.v04.fbx" + MARKER)
    if kind == "folder":
        marker.mkdir()
    else:
        marker.symlink_to(tmp_path / "gone")
    assert create_path(str(folder), "Chair", "fbx", True) == str(folder / "Chair.v05.fbx")


@pytest.mark.parametrize(
    "entries, name, key, expected",
    [
        # markers no process holds, and names like a marker's, never count as versions
        (["Car.v07.fbx" + MARKER, "Car.v09.fbx.exporting", "Car.v09.fbx.EXPORTING"], "Car",
         "fbx", "Car.v01.fbx"),
        (["Car.v07.obj2" + MARKER], "Car", "exporting", "Car.v01.exporting"),
        (["Car.v07.obj2" + MARKER], "Car", "EXPORTING", "Car.v01.exporting"),
        (["Car.v07.fbx" + MARKER], "Car.v07.fbx", "Exporting", "Car.v07.fbx.v01.exporting"),
    ],
)
def test_marker_names_are_never_exports_nor_versions(tmp_path, entries, name, key, expected):
    folder = folder_with(tmp_path, *entries)
    assert create_path(str(folder), name, key, version_control=True) == str(folder / expected)
    assert create_path(str(folder), name, key) != str(folder / entries[0])


# -- names at the file system's limit -------------------------------------------------------


def long_name(letter, file_bytes, version="01", key="fbx"):
    """A task name of `letter`s, padded with "x", whose versioned file name
    `<name>.v<version>.<key>` is `file_bytes` long in UTF-8."""
    room = file_bytes - len(".v%s.%s" % (version, key))
    size = len(os.fsencode(letter))
    return letter * (room // size) + "x" * (room % size)


def markers(folder):
    return [name for name in os.listdir(folder) if name.endswith(MARKER)]


def plain_writer(roots, file_path, *args, **kwargs):
    with open(file_path, "w") as out:
        out.write("exported")


@pytest.mark.parametrize("letter", ["車", "Ж", "\udcff", "\udc80"],
                         ids=["CJK", "Cyrillic", "byte 0xff", "byte 0x80"])
@pytest.mark.parametrize("size", [246, 255])
def test_every_versioned_name_the_file_system_holds_exports(tmp_path, letter, size):
    name = long_name(letter, size)  # bytes that are not UTF-8 come as lone surrogates
    env = Env(tmp_path)
    env.op.get_selection_roots = lambda: ["|" + name]
    env.op.export = plain_writer
    env.export.flags.version_control = True
    env.export.selected(str(env.folder))
    env.export.selected(str(env.folder))
    assert env.events == [("export_success",)] * 2
    assert env.files() == [name + ".v01.fbx", name + ".v02.fbx"]
    assert [len(os.fsencode(f)) for f in env.files()] == [size, size]


@pytest.mark.parametrize("version, size, exported",
                         [("09", 255, True), ("99", 254, True), ("99", 255, False)])
def test_the_next_version_exports_while_the_file_system_holds_its_name(
        tmp_path, root_records, version, size, exported):
    # v99 -> v100 adds a byte (v09 -> v10 does not): a name of 256 bytes is an honest
    # failure, one of 255 is not
    name = long_name("Ж", size, version=version)
    published = name + ".v%s.fbx" % version
    following = name + ".v%02d.fbx" % (int(version) + 1)
    env = Env(tmp_path)
    (env.folder / published).write_text("published")
    env.op.get_selection_roots = lambda: ["|" + name]
    env.export.flags.version_control = True
    env.export.selected(str(env.folder))
    if exported:
        assert env.events == [("export_success",)]
        assert env.files() == sorted([published, following])
        assert len(following.encode()) <= 255
    else:
        assert len(following.encode()) == 256
        assert env.events == [("export_skipped", name)] and env.op.exports == []
        assert env.files() == [published]  # no reservation, no marker left
        (message,) = root_records.settle()
        assert message.startswith("OSError: ") and "File name too long" in message
        assert repr(str(env.folder / following)) in message


@pytest.mark.parametrize("name", ["Chair", long_name("車", 255), long_name("\udcff", 255)],
                         ids=["short", "255 bytes", "255 bytes, not UTF-8"])
def test_a_long_names_version_stays_taken_while_its_export_runs(tmp_path, name):
    import fcntl

    env = Env(tmp_path)
    env.op.get_selection_roots = lambda: ["|" + name]
    seen = []

    def export(roots, file_path, *args, **kwargs):
        os.remove(file_path)  # cleared before a long write
        seen.append(markers(env.folder))
        seen.append(os.path.basename(create_path(str(env.folder), name, "fbx", True)))
        plain_writer(roots, file_path)

    env.op.export = export
    env.export.flags.version_control = True
    env.export.selected(str(env.folder))
    (marker,), taken = seen
    assert taken == name + ".v02.fbx" and len(os.fsencode(marker)) <= 255
    assert env.events == [("export_success",)] and env.files() == [name + ".v01.fbx"]
    # the marker counts as its version while another process holds it, and only then
    os.remove(env.folder / (name + ".v01.fbx"))
    tampered = marker[:-len(MARKER) - 1] + ("0" if marker[-len(MARKER) - 1] != "0" else "1") \
        + MARKER
    for entry, counts in [(marker, True), (tampered, False)]:
        with open(env.folder / entry, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            expected = ".v02.fbx" if counts else ".v01.fbx"
            assert create_path(str(env.folder), name, "fbx", True) == str(
                env.folder / (name + expected))
            other = name[:-1] + "y"  # the same start, another name
            assert create_path(str(env.folder), other, "fbx", True).endswith(".v01.fbx")
        assert create_path(str(env.folder), name, "fbx", True).endswith(".v01.fbx")
        os.remove(env.folder / entry)


# -- the open scene file through a link and ".." --------------------------------------------


@pytest.mark.parametrize("spelling", ["absolute", "relative"])
@pytest.mark.parametrize("mode", ["Local", "Choose", "Project"])
def test_the_open_scene_file_is_found_as_the_file_system_resolves_its_path(
        tmp_path, monkeypatch, root_records, mode, spelling):
    # proj/shots links to real/shots: proj/shots/../Car.ma is real/Car.ma on disk
    proj, real = tmp_path / "proj", tmp_path / "real"
    (real / "shots").mkdir(parents=True)
    proj.mkdir()
    (proj / "shots").symlink_to(real / "shots")
    scene = real / "Car.ma"
    scene.write_text("the artist's scene")
    env = Env(tmp_path, exporters=[exporter("ma")], buckets=[bucket("|rig", name="Car")])
    env.api.settings.check.mode = CHECK.Project
    if spelling == "relative":
        monkeypatch.chdir(proj)
        env.op.scene.file = os.path.join("shots", "..", "Car.ma")
    else:
        env.op.scene.file = str(proj / "shots" / ".." / "Car.ma")
    env.api.settings.export.mode = getattr(EXPORT, mode)
    env.op.directory_answer = env.api.project.directory = str(real)
    env.export.start()
    assert scene.read_text() == "the artist's scene"
    if mode == "Local":
        # the Local folder proj/shots/.. folds to proj/, where the scene's file is not
        assert env.events == [("export_success",)]
        assert sorted(os.listdir(proj)) == ["Car.ma", "shots"]
        assert json.loads((proj / "Car.ma").read_text())["roots"] == ["|rig"]
    else:
        assert env.events == [("export_skipped", "Car")] and env.op.exports == []
        (message,) = root_records.settle()
        assert "open scene file" in message and repr(str(scene)) in message


# -- the host's scene file, read once per run -----------------------------------------------


@pytest.mark.parametrize("run", ["Local", "Choose", "Project", "selected", "project"])
def test_the_scene_file_is_asked_once_per_run(tmp_path, root_records, run):
    # A host whose answer changes between two calls: the Local folder and the open scene
    # file come from one answer.
    env = Env(tmp_path, exporters=[exporter("ma")], selection=["|Chair"],
              buckets=[bucket("|Chair")])
    scene = env.folder / "Chair.ma"
    scene.write_text("the artist's scene")
    answers = [str(scene)]
    env.op.get_current_file = lambda: answers.pop(0) if answers else ""
    if run in ("selected", "project"):
        getattr(env.export, run)(str(env.folder))
    else:
        env.api.settings.export.mode = getattr(EXPORT, run)
        env.op.directory_answer = env.api.project.directory = str(env.folder)
        env.export.start()
    assert answers == []
    assert env.events == [("export_skipped", "Chair")] and env.op.exports == []
    assert scene.read_text() == "the artist's scene"
    (message,) = root_records.settle()
    assert "open scene file" in message


# -- the open scene file, recognised at each task -------------------------------------------


def safe_save(scene):
    # a new file renamed over the scene's path: the scene gets a new inode
    saving = os.path.join(os.path.dirname(scene), ".saving")
    with open(saving, "w") as f:
        f.write("the artist's scene, saved again")
    os.replace(saving, scene)


def save_in_place(scene):
    with open(scene, "w") as f:
        f.write("the artist's scene, saved again")


def delete_and_save(scene):
    os.remove(scene)
    save_in_place(scene)


SAVES = {"safe save": safe_save, "in-place save": save_in_place,
         "delete then re-create": delete_and_save, "first saved during the run": save_in_place}


@pytest.mark.parametrize("save", list(SAVES))
@pytest.mark.parametrize("run", ["Local", "Choose through a linked folder and ..",
                                 "selected(folder)", "relative scene path"])
def test_a_scene_saved_by_the_exporter_before_each_export_is_never_exported_over(
        tmp_path, monkeypatch, root_records, run, save):
    # Studios have the exporter save the scene before it exports; a sync tool may save it
    # too. Whatever file the save leaves at the scene's path, a later task whose path is
    # the scene file is skipped and the scene keeps what the host saved.
    env = Env(tmp_path, exporters=[exporter("ma")], selection=["|Table", "|Chair"])
    folder = str(env.folder)
    scene = os.path.join(folder, "Chair.ma")
    given = scene
    if run.startswith("Choose"):
        # proj/shots links to out/shots: proj/shots/../Chair.ma is out/Chair.ma on disk
        (env.folder / "shots").mkdir()
        (tmp_path / "proj").mkdir()
        (tmp_path / "proj" / "shots").symlink_to(env.folder / "shots")
        given = str(tmp_path / "proj" / "shots" / ".." / "Chair.ma")
    elif run == "relative scene path":
        monkeypatch.chdir(tmp_path)
        given = os.path.join("out", "Chair.ma")
    if save != "first saved during the run":
        with open(scene, "w") as f:
            f.write("the artist's scene")
    env.op.scene.file = given
    exported = env.op.export

    def saving_exporter(*args, **kwargs):
        SAVES[save](given)
        return exported(*args, **kwargs)

    env.op.export = saving_exporter
    if run == "Local":
        env.api.settings.export.mode = EXPORT.Local
        env.export.start()
    elif run.startswith("Choose"):
        env.op.directory_answer = folder
        env.export.start()
    else:
        env.export.selected(folder)
    assert env.exported("roots") == [["|Table"]]
    assert env.events == [("export_skipped", "Chair")]
    with open(scene) as f:
        assert f.read() == "the artist's scene, saved again"
    (message,) = root_records.settle()
    assert "open scene file" in message


@pytest.mark.parametrize("seed", range(24))
def test_the_scene_is_never_exported_over_whatever_saves_come_between_tasks(
        tmp_path, monkeypatch, seed):
    # A seeded history: before each export the host saves its scene in one of the ways a
    # host or a sync tool does, deletes it, or leaves it; a scene may not exist when the run
    # starts. Model: a task is skipped exactly when its path is the scene's path (here the
    # scene's file always lies in the export folder), every other task is exported, and the
    # scene's path never holds an export afterwards.
    import random
    rnd = random.Random(seed)
    stem = rnd.choice(["Car", "Table", "Chair"])
    roots = {"Car": "|rig", "Table": "|Table", "Chair": "|Chair", "Lamp": "|props"}
    names = list(roots)
    rnd.shuffle(names)
    env = Env(tmp_path, exporters=[exporter("ma")],
              buckets=[bucket(roots[n], name=n) for n in names])
    env.api.settings.check.mode = CHECK.Project
    scene = os.path.join(str(env.folder), stem + ".ma")
    spelling = rnd.choice(["absolute", "relative", "linked folder and .."])
    given = scene
    if spelling == "relative":
        monkeypatch.chdir(tmp_path)
        given = os.path.join("out", stem + ".ma")
    elif spelling == "linked folder and ..":
        (env.folder / "shots").mkdir()
        (tmp_path / "proj").mkdir()
        (tmp_path / "proj" / "shots").symlink_to(env.folder / "shots")
        given = str(tmp_path / "proj" / "shots" / ".." / (stem + ".ma"))
    if rnd.random() < 0.8:
        with open(scene, "w") as f:
            f.write("the artist's scene")
    env.op.scene.file = given
    exported = env.op.export

    def host_then_exporter(*args, **kwargs):
        action = rnd.choice(["none", "safe", "in place", "delete", "delete and save"])
        if action == "safe":
            safe_save(given)
        elif action == "in place":
            save_in_place(given)
        elif action == "delete" and os.path.exists(scene):
            os.remove(scene)
        elif action == "delete and save":
            delete_and_save(given) if os.path.exists(scene) else save_in_place(given)
        return exported(*args, **kwargs)

    env.op.export = host_then_exporter
    run = rnd.choice(["Local", "Choose", "project(folder)"])
    if run == "Local" and spelling != "linked folder and ..":
        env.api.settings.export.mode = EXPORT.Local
        env.export.start()
    elif run == "project(folder)":
        env.export.project(str(env.folder))
    else:
        env.op.directory_answer = str(env.folder)
        env.export.start()
    assert [r["roots"] for r in env.op.exports] == [[roots[n]] for n in names if n != stem]
    assert env.events == [("export_skipped", stem)]
    if os.path.exists(scene):
        with open(scene) as f:
            assert f.read().startswith("the artist's scene")
