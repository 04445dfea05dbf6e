"""The whole facade through the fake operator: construction, scanning, validation in both
check modes with passing, failing, erroring and informational checks, fixes, projects,
the server exchange with a simulated answer, the scene-opened reload and shutdown.

Each test builds a real `Api` over a temporary environment (settings, projects and
statistics files), a check package written into a temporary folder and handed over as
the built-in checks, and a `FakeOperator` scene.
"""
import json
import os
import sys
import threading
import time
import types

import pytest

import core
from support.checks import PASSING_CHECK
from support.api_env import TempEnvironment, node, read_project, record, rule, write_project
from support.fake_operator import FakeOperator, scene_from_text
from support.records import bucket, joint

MODE = core.Constants.Check.Mode

CHECKS = PASSING_CHECK + '''
STATE = {"fixed": set(), "scene_paths": []}


class Naming(_Base):
    class_id, long_name, short_name, sort_index = "naming", "Naming", "name", 1

    def check(self, path, parameters):
        if "bad" in path and path not in STATE["fixed"]:
            self.could_be_fixed = True
            self.result.append(path)
            raise core.Error.ValidationError()

    def fix_result(self, path, parameters):
        STATE["fixed"].add(path)


class Broken(_Base):
    class_id, long_name, short_name, sort_index = "broken", "Broken", "broken", 2

    def check(self, path, parameters):
        if "err" in path:
            raise RuntimeError("broken check")


class Limit(_Base):
    class_id, long_name, short_name, category = "limit", "Limit", "limit", "mesh"

    @staticmethod
    def parameters():
        return core.Parameters.Block(core.Parameters.IntRange("limit", value=3))

    def check(self, path, parameters):
        if len(core.Scene.Operator.name_from_path(path)) > parameters.limit.value:
            raise core.Error.ValidationError()


class Whole(_Base):
    class_id, long_name, short_name, category = "whole", "Whole Scene", "whole", "scene"
    scene_oriented = True

    def check(self, path, parameters):
        STATE["scene_paths"].append(path)
'''

SCENE = """
grp_a : transform
  bad_mesh : mesh
  err_mesh : mesh
  ok : mesh
grp_b : transform
  m1 : mesh
stray : locator
"""

GROUP, MESH = "9000000000000001", "9000000000000002"


def limit_sets(*sets):
    return [{"as_info": info, "state": {"limit": {"value": value}}} for value, info in sets]


def project_record(mesh_checks=None, group_checks=None):
    mesh_checks = {"passing": None, "naming": None, "broken": None,
                   "limit": limit_sets((3, False), (100, True))} if mesh_checks is None else mesh_checks
    group_checks = {"whole": None} if group_checks is None else group_checks
    return record(
        rules=[rule(GROUP, "group", regex="grp_", types=["transform"], checks=group_checks,
                    icon="Group"),
               rule(MESH, "mesh", types=["mesh"], checks=mesh_checks, range=(1, 10), icon="Mesh")],
        pattern=[node(GROUP, node(MESH))],
        flags={"version_control": True})


def stored_buffer():
    """The buffer a scan under the project gives, as stored in the scene."""
    def mesh(name, parent):
        return joint(f"{parent}|{name}", stamp=MESH, type="mesh", icon="Mesh", color="#808080")
    a = joint("|grp_a", mesh("bad_mesh", "|grp_a"), mesh("err_mesh", "|grp_a"), mesh("ok", "|grp_a"),
              stamp=GROUP, type="group", icon="Group", color="#808080")
    b = joint("|grp_b", mesh("m1", "|grp_b"), stamp=GROUP, type="group", icon="Group", color="#808080")
    return core.Scene._Buffer.encode([bucket(a), bucket(b)])


class Run:
    """One facade over a temporary environment, the check package and a fake scene."""

    def __init__(self, tmp_path, mode=MODE.Project, records=None, stored=True, workspace=None):
        self.env = TempEnvironment(tmp_path / "env")
        package = tmp_path / "builtin_checks"
        package.mkdir(exist_ok=True)
        (package / "__init__.py").write_text("")
        (package / "facade_checks.py").write_text(CHECKS)
        self.module = types.ModuleType("builtin_checks")
        self.module.__file__ = str(package / "__init__.py")
        self.project = write_project(self.env, "Props", records=records or {100: project_record()})
        settings = {"version": 4, "check": {"mode": mode}}
        if workspace is not None:
            settings["workspace"] = {"project": workspace}
        with open(self.env.get_settings_file(), "w") as f:
            json.dump(settings, f)
        self.scene = scene_from_text(SCENE)
        if stored:
            self.scene.filedata = json.dumps(stored_buffer())
        self.op = FakeOperator(self.scene, selection=["|grp_a", "|grp_b", "|stray"], log=False)
        self.exporter = core.Parameters.Options("fbx", "FBX", "", [core.Parameters.Switch("smooth")])

    def api(self, **kwargs):
        kwargs.setdefault("export_options", [self.exporter])
        kwargs.setdefault("checks", self.module)
        self.facade = core.Api(self.op, self.env, **kwargs)
        return self.facade

    @property
    def state(self):
        return sys.modules["facade_checks"].STATE

    def statistics(self):
        with open(self.env.get_statistics_file()) as f:
            return json.load(f)


def outcome(api):
    """[(task name, [(result name, status), ...])] of the last run."""
    return [(task.name, [(r.name, r.status) for r in task.results]) for task in api.validator.queue]


@pytest.fixture
def run(tmp_path):
    return Run(tmp_path)


def enable(api, *class_ids):
    for control in api.validator.checklist.workspace:
        control.enabled = control.check.class_id in class_ids
        if control.enabled and control.parameters.length == 0:
            control.parameters.append_task()


# -- construction ------------------------------------------------------------------------

@pytest.mark.parametrize("mode", [MODE.Selection, MODE.Project])
def test_construction_builds_every_component_in_order(tmp_path, mode):
    run = Run(tmp_path, mode=mode)
    api = run.api()
    assert list(vars(api)) == ["_op", "callbacks", "env", "settings", "statistics", "validator",
                               "export", "project", "scene", "http"]
    assert api._op is run.op and api.env is run.env and api.settings.check.mode == mode
    assert api.version == (0, 8, 20) and api.constants is core.Constants and api.logger is core.Logger
    masks = api.masks, api.masks
    assert masks[0] is not masks[1] and isinstance(masks[0], core.Mask)
    # Shared objects: one hierarchy and one buffer for every component.
    assert api.validator._hierarchy is api.project._hierarchy is api.scene.hierarchy
    assert api.validator._buffer is api.scene.buffer is api.export._buffer
    assert api.validator.queue is api.validator._queue and len(api.validator.queue) == 0
    # The project was applied, remembered and written; the stored buffer was loaded.
    assert api.settings.workspace.project == run.project
    with open(run.env.get_settings_file()) as f:
        assert json.load(f)["workspace"]["project"] == run.project
    assert [b.name for b in api.scene.buffer.get()] == ["grp_a", "grp_b"]
    assert api.export.flags.version_control is True
    assert [d.name for d in api.settings.check.directories][-1:] == ["Default"]
    assert sorted(c.check.class_id for c in api.validator.checklist.workspace) == \
        ["broken", "limit", "naming", "passing", "whole"]
    assert run.op.opened_callbacks == [api.scene._load_buffer]
    # Nothing was scanned, validated or sent.
    assert not os.path.exists(run.env.get_statistics_file())


def test_construction_with_an_invalid_environment_and_no_extras(tmp_path, monkeypatch):
    monkeypatch.setenv("USERPROFILE", str(tmp_path))
    # The standalone environment keeps its folders beside the module's file: here, a
    # module file of a temporary installation rather than the build folder.
    install = tmp_path / "install"
    install.mkdir()
    monkeypatch.setattr(core, "__file__", str(install / os.path.basename(core.__file__)))
    run = Run(tmp_path)

    class Broken:
        def get_settings_file(self):
            return 1

    api = core.Api(run.op, Broken())
    assert isinstance(api.env, core._LocalEnv) and api.env.target == "standalone"
    assert api.env.get_projects_directory() == str(install / ".varno" / "standalone" / "projects")
    assert api.export.options.selected is None
    assert [d.name for d in api.settings.check.directories] == []
    assert list(api.validator.checklist.workspace) == []


def test_construction_catches_nothing_and_shutdown_still_works(run):
    run.op.fail("query_filedata")
    api = core.Api.__new__(core.Api)
    with pytest.raises(RuntimeError):
        api.__init__(run.op, run.env, checks=run.module)
    assert not hasattr(api, "http")
    api.shutdown()
    api.shutdown()
    bare = core.Api.__new__(core.Api)
    bare.shutdown()


# -- validation --------------------------------------------------------------------------

def test_project_mode_validation(run):
    api = run.api()
    api.validator.start()
    whole = [("Whole Scene", "pass")]
    mesh = lambda name, naming="pass", broken="pass", limit="fail": [
        ("Passing", "pass"), ("Naming", naming), ("Broken", broken),
        ("Limit (Task 01)", limit), ("Limit (Task 02)", "pass")]
    assert outcome(api) == [
        ("The Entire Scene", whole),
        ("|grp_a|bad_mesh", mesh("bad_mesh", naming="fail")),
        ("|grp_a|err_mesh", mesh("err_mesh", broken="error")),
        ("|grp_a|ok", mesh("ok", limit="pass")),
        ("|grp_b|m1", mesh("m1", limit="pass")),
    ]
    assert run.state["scene_paths"] == [run.scene.file]
    assert [task.icon for task in api.validator.queue] == [None, "Mesh", "Mesh", "Mesh", "Mesh"]
    assert [task.status for task in api.validator.queue] == ["pass", "fail", "error", "pass", "pass"]
    stats = run.statistics()
    assert [r["project"] for r in stats["validate"]] == [run.project]
    assert len(stats["checks"]) == 1 + 4 * 5


def test_a_validation_started_from_inside_a_check_is_refused(run, root_records):
    api = run.api()
    api.validator.start()
    expected = outcome(api)
    naming = sys.modules["facade_checks"].Naming
    plain_check, nested = naming.check, []

    def check(self, path, parameters):
        nested.append(api.validator.start())   # a "validate again" helper
        return plain_check(self, path, parameters)

    naming.check = check
    api.validator.start()
    assert outcome(api) == expected            # one result per check and parameter set
    assert nested == [None] * 4
    assert root_records.settle().count("Validation Already Running") == 4
    assert len(run.statistics()["validate"]) == 2


def test_validations_started_on_two_threads_never_overlap_and_the_later_is_refused_at_once(
        run, root_records):
    api = run.api()
    api.validator.start()
    expected = outcome(api)
    naming = sys.modules["facade_checks"].Naming
    plain_check, inside, overlaps = naming.check, [0], []

    def check(self, path, parameters):         # lets the other thread run meanwhile
        inside[0] += 1
        overlaps.append(inside[0])
        time.sleep(0.005)
        inside[0] -= 1
        return plain_check(self, path, parameters)

    naming.check = check
    errors = []

    def validate():
        try:
            api.validator.start()
        except BaseException as error:         # shown by the assertion below
            errors.append(error)

    threads = [threading.Thread(target=validate, daemon=True) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads) and errors == []
    # Nothing waits: a start during the other thread's run is refused at once with its log line.
    refused = root_records.settle().count("Validation Already Running")
    assert refused in (0, 1)
    assert overlaps == [1] * 4 * (2 - refused)  # never two runs inside the checks at once
    assert outcome(api) == expected            # one result per check and parameter set
    assert len(run.statistics()["validate"]) == 3 - refused


@pytest.mark.parametrize("busy, waiting", [
    (lambda api: api.validator.start(), lambda api: api.validator.start()),
    (lambda api: api.scene.scanner.upload_buffer(), lambda api: api.scene.scanner.reload_buffer()),
], ids=["validations", "scan and reload"])
def test_a_thread_that_runs_one_after_the_other_never_starves_another(run, busy, waiting):
    api = run.api()
    stop, rounds = threading.Event(), []

    def hog():                                 # takes the turn again as soon as it is free
        while not stop.is_set():
            busy(api)

    def other():
        for _ in range(5):
            waiting(api)
            rounds.append(1)

    threads = [threading.Thread(target=hog, daemon=True), threading.Thread(target=other, daemon=True)]
    for thread in threads:
        thread.start()
    threads[1].join(30)
    stop.set()
    threads[0].join(30)
    assert len(rounds) == 5 and not any(thread.is_alive() for thread in threads)


def test_limit_sets_report_fail_and_info(tmp_path):
    records = {100: project_record(mesh_checks={"limit": limit_sets((3, False), (3, True))})}
    api = Run(tmp_path, records=records).api()
    api.validator.start()
    assert [r.status for t in api.validator.queue for r in t.results] == \
        ["pass", "fail", "info", "fail", "info", "pass", "pass", "pass", "pass"]


def test_fix_and_check_again(run):
    api = run.api()
    api.validator.start()
    queue = api.validator.queue
    assert queue.fix_exists()
    queue.fix_all()
    naming = [r for t in queue for r in t.results if r.name == "Naming"]
    assert [r.status for r in naming] == ["pass"] * 4
    api.validator.start()
    assert [t.status for t in api.validator.queue][1] == "fail"   # Limit still fails on it


def test_project_mode_skips_what_does_not_take_part(run):
    api = run.api()
    buckets = api.scene.buffer.get()
    buckets[1].checked = False                        # an unchecked bucket
    run.scene.remove("|grp_a|ok")                     # an object gone from the host
    api.validator.start()
    assert [t.name for t in api.validator.queue] == ["The Entire Scene", "|grp_a|bad_mesh",
                                                     "|grp_a|err_mesh"]


def test_buffer_scanned_under_another_project_is_left_unvalidated(tmp_path):
    other = {100: project_record()}
    other[100]["rules"][0]["stamp"], other[100]["rules"][1]["stamp"] = "8" * 16, "7" * 16
    other[100]["pattern"] = [node("8" * 16, node("7" * 16))]
    api = Run(tmp_path, records=other).api()
    api.validator.start()
    assert len(api.validator.queue) == 0
    assert not os.path.exists(api.env.get_statistics_file())


@pytest.mark.parametrize("enabled, tasks, asked_file", [
    (("passing", "naming"), ["|grp_a", "|grp_b", "|stray"], False),
    (("whole",), ["The Entire Scene"], True),
    (("whole", "passing"), ["The Entire Scene", "|grp_a", "|grp_b", "|stray"], True),
    ((), [], False),
])
def test_selection_mode_plans(tmp_path, enabled, tasks, asked_file):
    run = Run(tmp_path, mode=MODE.Selection)
    api = run.api()
    enable(api, *enabled)
    run.op.log = run.op._watch = True
    api.validator.start()
    assert [t.name for t in api.validator.queue] == tasks
    assert ("get_current_file" in run.op.call_names()) is asked_file
    assert run.op.manager_entries == (1 if tasks else 0)
    if tasks:
        assert [r["project"] for r in run.statistics()["validate"]] == [None]
    else:
        assert not os.path.exists(run.env.get_statistics_file())


def test_other_modes_plan_nothing(run):
    api = run.api()
    api.settings.check.mode = 7
    api.validator.start()
    assert len(api.validator.queue) == 0


# -- projects, scene, server, shutdown ---------------------------------------------------

def test_project_load_switch_and_delete(run):
    second = write_project(run.env, "Rigs", records={200: project_record(mesh_checks={"passing": None})})
    api = run.api()
    assert api.project.get_current().filename == run.project
    api.project.load(second)
    assert api.settings.workspace.project == second
    api.validator.start()
    assert [r.name for t in api.validator.queue for r in t.results][:2] == ["Whole Scene", "Passing"]

    api.project.delete_current()
    assert read_project(run.env, second)["deleted"] is True
    assert api.settings.workspace.project == run.project
    assert [h.filename for h in api.project.get_headers()] == [run.project]


def test_scan_stores_the_buffer(tmp_path):
    run = Run(tmp_path, stored=False)
    api = run.api()
    events = []
    for name in ("used_scan_selection", "empty_scan_selection", "empty_scan_result"):
        getattr(api.callbacks, name).register(lambda *a, name=name: events.append(name))
    assert api.scene.buffer.get() == []
    assert api.scene.scanner.upload_buffer()
    assert [b.name for b in api.scene.buffer.get()] == ["grp_a", "grp_b"]
    assert json.loads(run.scene.filedata) == stored_buffer()
    api.validator.start()
    assert len(api.validator.queue) == 5


def test_scene_opened_reloads_the_buffer(run):
    api = run.api()
    loaded = []
    api.callbacks.buffer_loaded.register(lambda: loaded.append(len(api.scene.buffer.get())))
    run.op.open_scene(scene_from_text("other : transform"))
    assert loaded == [0]
    run.op.open_scene(run.scene)
    assert loaded == [0, 2]


def test_directory_dialog_answers_in_stored_form(run, monkeypatch):
    api = run.api()
    home = core.Environment.decode_user("~")
    run.op.log = run.op._watch = True
    run.op.directory_answer = home + "/exports"
    assert api.scene.directory_dialog() == "~/exports"
    assert run.op.calls_of("directory_dialog") == [(home, "Set Directory")]
    run.op.directory_answer = ""
    assert api.scene.directory_dialog(start="~/x") is None


class KeywordOnlyDialog(FakeOperator):
    def directory_dialog(self, *, caption="", starting="~"):
        self.asked.append((starting, caption))
        return self.directory_answer


class ReorderedDialog(FakeOperator):
    def directory_dialog(self, caption="", starting="~"):
        self.asked.append((starting, caption))
        return self.directory_answer


@pytest.mark.parametrize("operator", [KeywordOnlyDialog, ReorderedDialog])
def test_directory_dialog_names_its_arguments(run, operator):
    run.op = operator(run.scene, log=False)
    run.op.asked = []
    api = run.api()
    home = core.Environment.decode_user("~")
    run.op.directory_answer = home + "/exports"
    assert api.scene.directory_dialog() == "~/exports"
    assert run.op.asked == [(home, "Set Directory")]


class Answer:
    """A server's projects answer as the plug-in hands it over."""

    status = 200

    def __init__(self, projects):
        self.body = json.dumps(projects).encode()

    def getheader(self, name, default=None):
        return {"Content-type": "application/json"}.get(name, default)

    def read(self):
        return self.body


def test_server_exchange_with_a_simulated_answer(run):
    api = run.api()
    fired = []
    for name in ("projects_synchronized", "projects_response_closed"):
        getattr(api.callbacks, name).register(lambda *a, name=name: fired.append(name))
    body = json.loads(str(api.http.projects_request()))
    remote = dict(body["projects"][0], edit_timestamp=9e9, name="Props Remote")

    api.http.projects_response(Answer([remote]))
    assert fired == ["projects_synchronized", "projects_response_closed"]
    assert api.project.get_current().name == "Props Remote"
    assert read_project(run.env, run.project)["name"] == "Props Remote"


def test_shutdown_ends_the_event_traffic(run):
    api = run.api()
    calls = []
    api.callbacks.buffer_loaded.register(lambda: calls.append(1))
    api.shutdown()
    assert run.op.opened_callbacks == []
    assert api.callbacks.buffer_loaded() is None and calls == []
    api.shutdown()


class Absorbing:
    """A selection manager whose exit absorbs what escaped, when asked to."""

    def __init__(self, absorb):
        self.absorb, self.seen = absorb, []

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.seen.append(kind)
        return self.absorb


@pytest.mark.parametrize("absorb", [False, True])
def test_an_escape_from_the_run_goes_to_the_selection_manager(tmp_path, absorb):
    run = Run(tmp_path)
    api = run.api()
    manager = Absorbing(absorb)
    run.op.selection_manager = lambda: manager

    class Store:
        """Lets two results in, then stops the run from outside the checks."""

        def __init__(self, inner):
            self.inner, self.added = inner, 0

        def add(self, record):
            self.added += 1
            if self.added == 3 and not isinstance(record, core._Statistics.Type.Validate):
                raise KeyboardInterrupt()
            self.inner.add(record)

        def write(self):
            self.inner.write()

    api.statistics = Store(api.statistics)
    if absorb:
        api.validator.start()
    else:
        with pytest.raises(KeyboardInterrupt):
            api.validator.start()
    assert manager.seen == [KeyboardInterrupt]
    made = [r for t in api.validator.queue for r in t.results]
    assert len(made) == 2
    assert os.path.exists(run.env.get_statistics_file()) is absorb


def read_only_long_name(run, api):
    sys.modules["facade_checks"].Limit.long_name = property(lambda self: "Limit")


def builtin_statistics_add(run, api):
    api.statistics.add = len


@pytest.mark.parametrize("fault, error", [
    (read_only_long_name, AttributeError),     # two parameter sets: the result renames the check
    (builtin_statistics_add, TypeError),
], ids=["read-only long_name", "builtin add"])
def test_an_error_raised_inside_the_module_reaches_the_selection_manager(tmp_path, fault, error):
    run = Run(tmp_path)
    api = run.api()
    seen = []

    class Manager:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            seen.append(exc)

    run.op.selection_manager = Manager
    fault(run, api)
    with pytest.raises(error) as raised:
        api.validator.start()
    ((kind, value, traceback),) = seen
    assert kind is error and value is raised.value
    assert traceback is None or traceback is value.__traceback__


def test_malformed_files_never_stop_the_construction(run):
    with open(os.path.join(run.env.get_projects_directory(), "broken_00000bad.json"), "w") as f:
        json.dump({"name": "Broken", "records": "not an object", "version": 3,
                   "filename": "broken_00000bad.json", "target": "standalone"}, f)
    with open(os.path.join(run.env.get_projects_directory(), "garbage.json"), "w") as f:
        f.write("{ not json")
    with open(run.env.get_settings_file(), "w") as f:
        json.dump({"version": 4, "check": {"mode": 1, "list": ["wrong shape"], "presets": 7},
                   "export": "nothing", "workspace": {"project": 5}}, f)
    api = run.api()
    assert api.project.get_current().filename == run.project
    api.validator.start()
    assert len(api.validator.queue) == 5


WRONG_EXPORT_SECTIONS = [
    {"options": {"selected": "fbx", "formats": {"fbx": "not an object"}}},
    {"options": {"selected": "fbx", "formats": "not an object"}},
    {"options": "not an object"},
    {"options": ["fbx"]},
    {"flags": "not an object"},
    {"flags": [True]},
]


def assert_export_defaults(api, export):
    assert api.export.options.data == {"selected": "fbx", "formats": {"fbx": {}}}
    flags = api.export.flags.data
    assert flags["version_control"] is ("flags" not in export)   # the record's own flag


@pytest.mark.parametrize("export", WRONG_EXPORT_SECTIONS)
def test_a_wrong_shaped_export_section_falls_back_to_defaults(tmp_path, export, root_records):
    wrong = project_record()
    wrong["export"].update(export)
    run = Run(tmp_path, records={100: wrong})
    run.exporter._parameters["smooth"].enabled = True   # the load must reset it
    for _ in range(2):                      # the plug-in starts, and starts again
        api = run.api()
        assert api.project.get_current().filename == run.project
        assert api.settings.workspace.project == run.project
        assert sorted(api.project._hierarchy.pattern._rules) == [GROUP, MESH]
        assert_export_defaults(api, export)
    assert any(m.startswith("TypeError: ") for m in root_records.settle())


@pytest.mark.parametrize("export", WRONG_EXPORT_SECTIONS)
def test_a_synchronised_project_with_a_wrong_shaped_export_section_is_applied(run, export):
    api = run.api()
    fired = []
    api.callbacks.projects_synchronized.register(lambda: fired.append("synchronized"))
    body = json.loads(str(api.http.projects_request()))
    remote = dict(body["projects"][0], edit_timestamp=9e9, name="Props Remote")
    remote["records"]["100"]["export"].update(export)
    api.http.projects_response(Answer([remote]))
    assert fired == ["synchronized"]
    assert api.project.get_current().name == "Props Remote"
    assert_export_defaults(api, export)
    again = run.api()                       # the saved file never stops a start
    assert again.project.get_current().name == "Props Remote"
    assert_export_defaults(again, export)
