"""The project component: the current project, applying a project once per file name
and edit time, loading by file name with its fallbacks, deleting, cloning.

The component runs over the real project collection of a temporary projects folder and
the real export options and flags; the settings and the hierarchy are small recording
stand-ins, so each test sees exactly what was applied and when the settings were written.
"""
import json
import os
import shutil
import time
import types

import pytest

import core
from support.api_env import TempEnvironment, node, read_project, record, rule, write_project
from support.subproc import run_python


class Settings:
    def __init__(self, project=""):
        self.workspace = types.SimpleNamespace(project=project)
        self.check = types.SimpleNamespace(mode=core.Constants.Check.Mode.Selection)
        self.writes = []

    def write(self):
        self.writes.append(self.workspace.project)


class Pattern:
    def __init__(self):
        self.applied = []

    def set(self, record):
        self.applied.append([r["name"] for r in record.data["rules"]])


def stamp_of(name):
    return (name.encode().hex() + "0" * 16)[:16]


def project(env, name, **fields):
    """A project whose one record has one rule named after the project."""
    form = record(rules=[rule(stamp_of(name), name)], pattern=[node(stamp_of(name))],
                  flags={"triangulate": True})
    return write_project(env, name, records={100: form}, **fields)


def rule_names(project_settings):
    return [r["name"] for r in project_settings.history.get_record().data["rules"]]


@pytest.fixture
def env(tmp_path):
    return TempEnvironment(tmp_path)


@pytest.fixture
def make(env):
    def build(workspace=""):
        api = types.SimpleNamespace(
            env=env, callbacks=core._CallBacks(), settings=Settings(workspace),
            export=types.SimpleNamespace(options=core._Export.Options(), flags=core._Export.Flags()))
        pattern = Pattern()
        api.project = core.Api._Project(api, types.SimpleNamespace(pattern=pattern))
        return api, pattern
    return build


def test_no_project_files(make, root_records):
    api, pattern = make(workspace="kept.json")
    component = api.project
    assert component.get_headers() == [] and not component.is_exists("")
    first, second = component.get_current(), component.get_current()
    assert first is not second and first.filename == "" and first.version == 3
    assert pattern.applied == [] and api.settings.writes == []

    component.load("anything.json")
    assert pattern.applied == [[]]
    assert api.settings.writes == [""] and api.settings.workspace.project == ""
    assert api.export.flags.data == core._Export.Flags().data
    component.load("anything.json")
    assert pattern.applied == [[]] and api.settings.writes == [""]
    assert [m for m in root_records.settle() if m.startswith("Load")] == ['Load "" project']


@pytest.mark.parametrize("workspace", ["old", "gone", "missing.json", ""])
def test_current_falls_back_to_first_compatible_listed_project(env, make, workspace):
    names = {"old": project(env, "Aaa", version=2), "gone": project(env, "Aab", deleted=True)}
    beta = project(env, "Beta")
    project(env, "Gamma")
    api, pattern = make(workspace=names.get(workspace, workspace))
    current = api.project.get_current()
    assert current.filename == beta
    assert pattern.applied == [["Beta"]] and api.settings.writes == [beta]
    assert api.export.flags.triangulate is True
    # Asked again, the same project is current and nothing is applied again.
    assert api.project.get_current().filename == beta and len(pattern.applied) == 1


def test_workspace_project_is_current_without_being_applied(env, make):
    project(env, "Alpha")
    beta = project(env, "Beta")
    api, pattern = make(workspace=beta)
    assert api.project.get_current().filename == beta
    assert pattern.applied == [] and api.settings.writes == []


def test_apply_once_per_file_name_and_edit_time(env, make, root_records):
    alpha, beta = project(env, "Alpha"), project(env, "Beta")
    api, pattern = make()
    api.project.load(alpha)
    api.project.load(alpha)
    assert pattern.applied == [["Alpha"]] and api.settings.writes == [alpha]
    # Another project is applied and remembered; the first one again is applied again.
    api.project.load(beta)
    api.project.load(alpha)
    assert pattern.applied == [["Alpha"], ["Beta"], ["Alpha"]]
    assert api.settings.writes == [alpha, beta, alpha]
    # A new edit time applies it again without a settings write.
    api.project.collection.get(alpha).mark_edited()
    api.project.load(alpha)
    assert len(pattern.applied) == 4 and api.settings.writes == [alpha, beta, alpha]
    loads = [m for m in root_records.settle() if m.startswith("Load")]
    assert loads == ['Load "Alpha" project', 'Load "Beta" project', 'Load "Alpha" project',
                     'Load "Alpha" project']


@pytest.mark.parametrize("first_version, applied", [(3, [["Aaa"]]), (2, [])])
def test_load_of_an_unknown_name_takes_the_first_listed_project(env, make, first_version, applied):
    project(env, "Aaa", version=first_version)
    project(env, "Zed")
    api, pattern = make()
    api.project.load("unknown.json")
    assert pattern.applied == applied


def test_load_of_a_listed_incompatible_project_applies_nothing(env, make, root_records):
    old = project(env, "Old", version=2)
    project(env, "New")
    api, pattern = make()
    api.project.load(old)
    assert pattern.applied == [] and api.settings.writes == []
    assert api.project.is_exists(old)
    assert [h.compatible for h in api.project.get_headers()] == [True, False]


def test_load_of_a_deleted_project_while_none_is_listed(env, make):
    gone = project(env, "Gone", deleted=True)
    api, pattern = make()
    api.project.load(gone)
    assert pattern.applied == [["Gone"]] and api.settings.workspace.project == gone


def test_delete_current_marks_writes_and_applies_the_next(env, make):
    alpha, beta = project(env, "Alpha"), project(env, "Beta")
    api, pattern = make(workspace=alpha)
    api.project.load(alpha)
    saved = []
    api.callbacks.projects_saved.register(lambda *a: saved.append(a))

    api.project.delete_current()
    stored = read_project(env, alpha)
    assert stored["deleted"] is True and stored["edit_timestamp"] > 1.0
    assert pattern.applied == [["Alpha"], ["Beta"]] and api.settings.workspace.project == beta
    assert [h.filename for h in api.project.get_headers()] == [beta]
    assert saved == []


def test_deleting_the_only_project_leaves_the_workspace_on_it(env, make):
    alpha = project(env, "Alpha")
    api, pattern = make(workspace=alpha)
    api.project.load(alpha)
    api.project.delete_current()
    assert read_project(env, alpha)["deleted"] is True
    assert pattern.applied == [["Alpha"]] and api.settings.workspace.project == alpha
    assert api.project.get_current().filename == ""


def test_delete_current_without_a_compatible_project(env, make, root_records):
    old = project(env, "Old", version=2)
    api, pattern = make()
    api.project.delete_current()   # the empty project cannot be written: logged, not raised
    assert pattern.applied == [] and read_project(env, old)["deleted"] is False


def test_clone_and_empty_belong_to_no_collection(env, make):
    alpha = project(env, "Alpha")
    api, _ = make(workspace=alpha)
    clone = api.project.get_clone()
    assert (clone.name, clone.filename, clone.edit_timestamp) == ("", "", 0.0)
    assert clone.history.get_record().data["rules"][0]["name"] == "Alpha"
    assert api.project.is_exists(alpha) and not api.project.is_exists("")
    assert sorted(os.listdir(env.get_projects_directory())) == [alpha]
    empty = api.project.get_empty()
    assert (empty.name, empty.filename, empty.version, empty.deleted) == ("", "", 3, False)


@pytest.mark.parametrize("mode, active", [(0, False), (1, True), (2, False)])
def test_is_active_follows_the_check_mode(make, mode, active):
    api, _ = make()
    api.settings.check.mode = mode
    assert api.project.is_active() is active


def test_a_hand_copy_stays_its_own_project_when_its_file_changes(env, make):
    orig = project(env, "Orig", filename="orig.json")
    folder = env.get_projects_directory()
    shutil.copyfile(os.path.join(folder, orig), os.path.join(folder, "copy.json"))
    api, pattern = make(workspace="copy.json")
    api.project.load("copy.json")
    st = os.stat(os.path.join(folder, "copy.json"))   # touched in an editor
    os.utime(os.path.join(folder, "copy.json"), ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    assert api.project.get_current().filename == "copy.json"
    api.project.delete_current()
    assert read_project(env, "copy.json")["deleted"] is True
    assert read_project(env, "copy.json")["filename"] == "copy.json"
    assert read_project(env, "orig.json")["deleted"] is False
    assert [h.filename for h in api.project.get_headers()] == ["orig.json"]


def test_load_ends_whatever_the_component_answers(env, make):
    # A plug-in's component whose is_exists never finds what its headers list: the
    # choice is made again at most once per header, then the project is loaded as it is.
    project(env, "Alpha")
    project(env, "Beta")
    api, pattern = make()
    component = api.project
    component.is_exists = lambda filename: False
    component.load("gone.json")
    assert pattern.applied == [["Alpha"]]


# -- an action on the current project acts on that project, or on nothing ---------------


def rewritten(path, **members):
    with open(path, encoding="utf-8") as f:
        form = json.load(f)
    form.update(members)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(form, f, indent=3)
    st = os.stat(path)      # seen as changed whatever the clock's grain
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))


def emptied(path):
    open(path, "w").close()


def member_of_the_wrong_shape(path):
    rewritten(path, records=["not", "a", "mapping"])


def saved_by_another_host_kind(path):
    rewritten(path, target="maya", name="Maya's Alpha")


def saved_by_a_newer_plug_in(path):
    rewritten(path, version=4, name="Alpha")


def deleted_by_another_host(path):
    rewritten(path, deleted=True, edit_timestamp=time.time())


CHANGES = [emptied, member_of_the_wrong_shape, saved_by_another_host_kind,
           saved_by_a_newer_plug_in, deleted_by_another_host]


def raw(env, filename):
    path = os.path.join(env.get_projects_directory(), filename)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def parses(content):
    try:
        json.loads(content)
        return True
    except ValueError:
        return False


@pytest.fixture
def current_alpha(env, make):
    """Alpha current and applied, Beta listed after it: (api, alpha, beta)."""
    alpha, beta = project(env, "Alpha"), project(env, "Beta")
    api, pattern = make(workspace=alpha)
    api.project.load(alpha)
    assert pattern.applied == [["Alpha"]]
    return api, alpha, beta


@pytest.mark.parametrize("change", CHANGES, ids=lambda f: f.__name__)
def test_delete_current_deletes_no_other_project(env, current_alpha, change, root_records):
    api, alpha, beta = current_alpha
    change(os.path.join(env.get_projects_directory(), alpha))
    before = {name: raw(env, name) for name in (alpha, beta)}
    api.project.delete_current()
    after = {name: raw(env, name) for name in (alpha, beta)}
    assert after[beta] == before[beta]
    # The named project's file is left as the change left it (an emptied one is kept aside
    # by the read that found it damaged).
    assert after[alpha] in (before[alpha], None)
    assert any(m.startswith("Current Project Not Deleted, ") and alpha in m
               for m in root_records.settle())
    # Choosing another current project afterwards is the ordinary fallback.
    assert api.project.get_current().filename == beta
    assert read_project(env, beta)["deleted"] is False


@pytest.mark.parametrize("change", CHANGES, ids=lambda f: f.__name__)
def test_a_clone_of_the_current_project_is_that_project_as_last_held(env, current_alpha,
                                                                     change):
    api, alpha, beta = current_alpha
    change(os.path.join(env.get_projects_directory(), alpha))
    # a second clone, made after the first read found the change, holds the same
    for clone in (api.project.get_clone(), api.project.get_clone()):
        assert (clone.name, clone.filename, clone.edit_timestamp) == ("", "", 0.0)
        assert clone.compatible and clone.target == env.target and clone.deleted is False
        assert [r["name"] for r in clone.history.get_record().data["rules"]] == ["Alpha"]
    assert not api.project.is_exists("")
    api.project.get_current()   # the ordinary fallback leaves the copy as held alone
    assert api.settings.workspace.project == beta
    api.settings.workspace.project = alpha
    assert rule_names(api.project.get_clone()) == ["Alpha"]


def test_the_current_project_still_held_by_its_file_is_deleted_and_cloned(env, current_alpha):
    api, alpha, beta = current_alpha
    path = os.path.join(env.get_projects_directory(), alpha)
    rewritten(path, description="edited elsewhere")        # a change it can still take
    clone = api.project.get_clone()
    assert clone.description == "edited elsewhere"
    api.project.delete_current()
    assert read_project(env, alpha)["deleted"] is True
    assert read_project(env, alpha)["description"] == "edited elsewhere"
    assert read_project(env, beta)["deleted"] is False


@pytest.mark.parametrize("seed", range(12))
def test_delete_and_clone_land_on_the_named_project_in_any_history(env, make, seed):
    # Files change behind the host's back in each of the ways, are written again as good
    # projects, and projects are loaded, deleted and cloned, in a random order. Whatever
    # happened before, a deletion changes no file but the one the workspace names as the
    # call starts, and a clone holds that project's content (each project's one rule is
    # named after it) or none.
    import random
    rnd = random.Random(seed)
    rules = {}
    for n in ("Alpha", "Beta", "Gamma", "Delta"):
        rules[project(env, n)] = n
    names = sorted(rules)
    good = {n: read_project(env, n) for n in names}
    folder = env.get_projects_directory()
    api, pattern = make()
    api.project.get_current()
    for step in range(40):
        action = rnd.choice(["change", "change", "restore", "load", "delete", "clone"])
        name = rnd.choice(names)
        path = os.path.join(folder, name)
        if action == "change":
            if os.path.exists(path) and os.path.getsize(path):
                rnd.choice(CHANGES)(path)
        elif action == "restore":
            with open(path, "w", encoding="utf-8") as f:
                json.dump(dict(good[name], description="restored %d" % step), f, indent=2)
            st = os.stat(path)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))
        elif action == "load":
            api.project.load(name)
        else:
            named = api.settings.workspace.project
            files = {n: raw(env, n) for n in names}
            if action == "delete":
                api.project.delete_current()
            else:
                # two duplicates in a row: the same content, and a new, live project
                clone, again = api.project.get_clone(), api.project.get_clone()
                held = rule_names(clone)
                assert held in ([rules.get(named)], []), (seed, step, named, held)
                assert rule_names(again) == held, (seed, step, named)
                assert (clone.name, clone.filename, clone.deleted) == ("", "", False)
            for n in names:
                now = raw(env, n)
                if now == files[n] or now is None and not parses(files[n]):
                    continue        # as it was, or moved aside by a read that found it damaged
                assert n == named and json.loads(now)["deleted"] is True, (seed, step, named, n)


# -- a clone is a new, live project, whatever became of the one it copies ---------------


ELSEWHERE = {"100": record(rules=[rule(stamp_of("Elsewhere"), "Elsewhere")],
                           pattern=[node(stamp_of("Elsewhere"))])}


def deleted_here(api, env, alpha, make):
    # the only project of its host kind: the workspace stays on it
    api.project.delete_current()
    return api, ["Alpha"]


def deleted_by_another_host_after_its_own_edit(api, env, alpha, make):
    rewritten(os.path.join(env.get_projects_directory(), alpha), deleted=True,
              edit_timestamp=time.time(), records=ELSEWHERE)
    return api, ["Elsewhere"]


def deleted_by_a_projects_answer(api, env, alpha, make):
    form = dict(read_project(env, alpha), deleted=True, edit_timestamp=time.time() + 5,
                records=ELSEWHERE)
    api.project.collection.accept_http_response([form])
    return api, ["Elsewhere"]


def deleted_before_the_host_started(api, env, alpha, make):
    rewritten(os.path.join(env.get_projects_directory(), alpha), deleted=True)
    restarted, _ = make(workspace=alpha)
    restarted.project.get_current()
    return restarted, ["Alpha"]


@pytest.mark.parametrize("way", [deleted_here, deleted_by_another_host_after_its_own_edit,
                                 deleted_by_a_projects_answer, deleted_before_the_host_started],
                         ids=lambda f: f.__name__)
def test_a_clone_of_a_project_held_as_deleted_is_a_new_live_project(env, make, way):
    alpha = project(env, "Alpha")
    api, _ = make(workspace=alpha)
    api.project.load(alpha)
    api, held = way(api, env, alpha, make)
    assert api.settings.workspace.project == alpha
    # two duplicates made one after the other: the same records, neither marked deleted
    clones = [api.project.get_clone(), api.project.get_clone()]
    assert [rule_names(c) for c in clones] == [held, held]
    assert [c.deleted for c in clones] == [False, False]
    for n, clone in enumerate(clones):
        clone.name = "Copy %d" % n
        clone.save()
        assert read_project(env, clone.filename)["deleted"] is False
    assert sorted(h.name for h in api.project.get_headers()) == ["Copy 0", "Copy 1"]
    restarted, _ = make(workspace=alpha)
    assert sorted(h.name for h in restarted.project.get_headers()) == ["Copy 0", "Copy 1"]


HOST_SESSION = """
import json, sys
import core
from support.api_env import TempEnvironment
from support.fake_operator import FakeOperator
api = core.Api(FakeOperator(log=False), TempEnvironment({folder!r}))
{body}
api.shutdown()
"""


def test_a_clone_made_in_a_session_that_starts_on_a_deleted_project_is_listed(tmp_path):
    # Three host sessions, each a process of its own: the first works on Alpha; Alpha is
    # deleted while the host is closed; the second starts on it and makes a new project
    # from the current one; the third lists that project.
    env = TempEnvironment(tmp_path)
    alpha = project(env, "Alpha")

    def session(body):
        return run_python(HOST_SESSION.format(folder=str(tmp_path), body=body), timeout=120)

    session(f"assert api.settings.workspace.project == {alpha!r}")
    rewritten(os.path.join(env.get_projects_directory(), alpha), deleted=True,
              edit_timestamp=time.time())
    made = session(f"""
assert api.settings.workspace.project == {alpha!r} and api.project.get_headers() == []
clone = api.project.get_clone()
assert clone.deleted is False
clone.name = "From Alpha"
clone.save()
print(json.dumps([clone.filename, [h.filename for h in api.project.get_headers()]]))
""")
    filename, listed = json.loads(made.stdout)
    assert listed == [filename]
    assert read_project(env, filename)["deleted"] is False
    assert [r["name"] for r in read_project(env, filename)["records"]["100"]["rules"]] == ["Alpha"]
    later = session("print(json.dumps([h.name for h in api.project.get_headers()]))")
    assert json.loads(later.stdout) == ["From Alpha"]


@pytest.mark.parametrize("change", CHANGES, ids=lambda f: f.__name__)
def test_a_project_export_goes_to_the_named_projects_folder_only(tmp_path, change):
    from support.api_env import record_events
    from support.fake_operator import FakeOperator, scene_from_text

    env = TempEnvironment(tmp_path / "work")
    folders = {}
    for name in ("Alpha", "Beta"):
        folders[name] = tmp_path / ("out_" + name)
        folders[name].mkdir()
        form = record(rules=[rule(stamp_of(name), name)], pattern=[node(stamp_of(name))],
                      directory=str(folders[name]), options={"selected": "fbx"})
        folders[name + ".json"] = write_project(env, name, records={100: form})
    op = FakeOperator(scene_from_text("Car : mesh"), selection=["|Car"])
    api = core.Api(op, env, export_options=[core.Parameters.Options("fbx", "FBX", "", ())])
    try:
        fired = record_events(api)
        assert api.settings.workspace.project == folders["Alpha.json"]
        api.settings.export.mode = core.Constants.Export.Mode.Project
        api.settings.check.mode = core.Constants.Check.Mode.Selection
        change(os.path.join(env.get_projects_directory(), folders["Alpha.json"]))
        api.export.flags.version_control = True
        api.export.start()
        api.export.start()      # the next export finds it as the first one did
        # Into the folder of the project the workspace named, as this host held it.
        assert fired == ["export_success", "export_success"]
        assert sorted(os.listdir(folders["Alpha"])) == ["Car.v01.fbx", "Car.v02.fbx"]
        assert os.listdir(folders["Beta"]) == []
    finally:
        api.shutdown()


@pytest.mark.parametrize("damage", [b"", b'{"name": "Al', b"\0" * 512, b"\xff\xfe"],
                         ids=["emptied", "cut off", "zero-filled", "not UTF-8"])
def test_a_save_that_meets_its_own_file_damaged_writes_the_project(env, current_alpha, damage,
                                                                   root_records):
    api, alpha, beta = current_alpha
    saved = []
    api.callbacks.projects_saved.register(lambda *a: saved.append(a))
    path = os.path.join(env.get_projects_directory(), alpha)
    current = api.project.get_current()
    with open(path, "wb") as f:      # damaged while the host runs: a crash, a power cut
        f.write(damage)
    current.description = "the user's edit"
    current.save()
    assert saved == [()]
    assert read_project(env, alpha)["description"] == "the user's edit"
    kept = os.listdir(os.path.join(env.get_projects_directory(), ".corrupted"))
    assert [open(os.path.join(env.get_projects_directory(), ".corrupted", k), "rb").read()
            for k in kept] == [damage]
    assert "Read Corrupted Project: " + path in root_records.settle()
    # A later read finds the project with the edit; it stays current.
    assert api.project.get_current() is current and current.description == "the user's edit"
    assert [h.filename for h in api.project.get_headers()] == [alpha, beta]


SAVING_HOST = """
    import os, sys, time
    import core
    from support.api_env import TempEnvironment

    work, filename, barrier, me = sys.argv[1:5]
    env = TempEnvironment(work)
    collection = core._Project.Collection(
        type("Api", (), {"env": env, "callbacks": core._CallBacks()})(), env.target)
    project = collection.get(filename)
    open(os.path.join(barrier, me), "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(barrier, "damaged")):
        if time.monotonic() > deadline:
            raise RuntimeError("the file was never damaged")
        time.sleep(0.01)
    project.description = "saved by " + me
    project.save()
    print(project.description)
"""


def test_two_hosts_saving_over_one_damaged_file_each_write_and_keep_it_once(tmp_path):
    from support.subproc import spawn_python
    env = TempEnvironment(tmp_path / "work")
    alpha = project(env, "Alpha")
    barrier = tmp_path / "barrier"
    barrier.mkdir()
    hosts = [spawn_python(SAVING_HOST.replace("sys.argv[1:5]", repr(
        [str(tmp_path / "work"), alpha, str(barrier), me]))) for me in ("first", "second")]
    try:
        deadline = time.monotonic() + 60
        while len(os.listdir(barrier)) < 2:
            assert time.monotonic() < deadline and all(h.poll() is None for h in hosts)
            time.sleep(0.01)
        path = os.path.join(env.get_projects_directory(), alpha)
        with open(path, "wb") as f:      # both hosts hold the project; its file is cut off
            f.write(b'{"name": "Al')
        (barrier / "damaged").touch()
        outs = [h.communicate(timeout=60) for h in hosts]
    finally:
        for h in hosts:
            if h.poll() is None:
                h.kill()
    assert [h.returncode for h in hosts] == [0, 0], outs
    # The later save stands, the damaged bytes are kept once.
    assert read_project(env, alpha)["description"] in ("saved by first", "saved by second")
    folder = os.path.join(env.get_projects_directory(), ".corrupted")
    kept = [open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)]
    assert kept == [b'{"name": "Al']
