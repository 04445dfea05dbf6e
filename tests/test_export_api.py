"""An export run through a whole Api: the current project's record gives the folder, the
exporter choice and the switches; the statistics file receives the run."""
import json
import os

import pytest

from support.subproc import run_python, spawn_python


def test_project_folder_options_and_flags_reach_the_exporter(tmp_path):
    home = tmp_path / "home"
    (home / "exports").mkdir(parents=True)
    proc = run_python(
        """
        import json, os, sys
        import core
        from support.api_env import TempEnvironment, record, record_events, write_project
        from support.fake_operator import FakeOperator, scene_from_text

        P = core.Parameters
        env = TempEnvironment(sys.argv[1] if len(sys.argv) > 1 else os.environ["WORK"])
        options = {"selected": "obj", "formats": {"obj": {"lod": 3}}}
        flags = {"triangulate": 1, "version_control": True}
        write_project(env, "Cars", records={100: record(directory="~/exports",
                                                        options=options, flags=flags)})
        op = FakeOperator(scene_from_text("Chair : mesh\\nTable"), selection=["|Chair"])
        exporters = [P.Options("fbx", "FBX", "", ()),
                     P.Options("obj", "OBJ", "", (P.IntRange("lod", value=1),))]
        api = core.Api(op, env, export_options=exporters)
        events = record_events(api)
        api.settings.export.mode = core.Constants.Export.Mode.Project
        api.settings.check.mode = core.Constants.Check.Mode.Selection
        api.export.start()
        api.export.start()
        with open(env.get_statistics_file(), encoding="utf-8") as f:
            stored = json.load(f)
        print(json.dumps({"events": events, "exports": op.exports,
                          "flags": api.export.flags.data, "stored": stored}))
        api.shutdown()
        """,
        env={"USERPROFILE": str(home), "WORK": str(tmp_path / "work")},
    )
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["events"] == ["export_success", "export_success"]
    assert sorted(p.name for p in (home / "exports").iterdir()) == ["Chair.v01.obj",
                                                                    "Chair.v02.obj"]
    first = out["exports"][0]
    assert (first["type"], first["args"], first["triangulate"], first["automatic_uv"]) == (
        "obj", {"lod": 3}, True, False)
    assert first["file_path"].replace("\\", "/").endswith("/exports/Chair.v01.obj")
    assert out["flags"] == {"automatic_uv": False, "triangulate": 1, "reset_xforms": False,
                            "version_control": True}
    assert [list(r) for r in out["stored"]["exported"]] == [["timestamp"], ["timestamp"]]


CONCURRENT_EXPORT = """
    import json, os, sys, time
    import core
    from support.api_env import TempEnvironment, record_events
    from support.fake_operator import FakeOperator, scene_from_text

    work, folder, barrier, me, clears, name = sys.argv[1:7]
    op = FakeOperator(scene_from_text(name + " : mesh"), selection=["|" + name])
    write = op.export


    def wait_for(count, what):
        deadline = time.monotonic() + 60
        while len(os.listdir(barrier)) < count:
            if time.monotonic() > deadline:
                raise RuntimeError(what)
            time.sleep(0.01)


    def export(roots, file_path, *args, **kwargs):
        if clears:  # as many exporters do before a long write
            os.remove(file_path)
        # Both exports have named their file before either writes it.
        open(os.path.join(barrier, me), "w").close()
        wait_for(2, "the other export never reached its exporter")
        write(roots, file_path, *args, **kwargs)


    op.export = export
    api = core.Api(op, TempEnvironment(work),
                   export_options=[core.Parameters.Options("fbx", "FBX", "", ())])
    events = record_events(api)
    api.settings.export.mode = core.Constants.Export.Mode.Choose
    api.settings.check.mode = core.Constants.Check.Mode.Selection
    op.directory_answer = folder
    api.export.flags.version_control = True
    if clears and me == "1":
        # This export lists the folder only while the first one's target is gone.
        wait_for(1, "the first export never reached its exporter")
    api.export.start()
    print(json.dumps({"events": events, "paths": [e["file_path"] for e in op.exports]}))
    api.shutdown()
"""


# A name whose versioned file name is 255 bytes, as long as the file system holds.
LONG = "車" * 82 + "x"


@pytest.mark.parametrize("clears, name", [(False, "Car"), (True, "Car"), (True, LONG)],
                         ids=["writes over", "clears its target", "clears, 255 bytes"])
def test_two_processes_exporting_at_once_take_distinct_versions(tmp_path, clears, name):
    # With `clears`, the first exporter removes its reserved file before the second export
    # lists the folder: the version stays taken all the same.
    folder, barrier = tmp_path / "shared", tmp_path / "barrier"
    folder.mkdir()
    barrier.mkdir()
    children = [
        spawn_python(CONCURRENT_EXPORT.replace("sys.argv[1:7]", repr(
            [str(tmp_path / f"work{i}"), str(folder), str(barrier), str(i),
             "clears" if clears else "", name])),
            env={"USERPROFILE": str(tmp_path / "home")})
        for i in range(2)
    ]
    outs = []
    try:
        for child in children:
            out, err = child.communicate(timeout=120)
            assert child.returncode == 0, err
            outs.append(json.loads(out.strip().splitlines()[-1]))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.communicate()
    assert [out["events"] for out in outs] == [["export_success"]] * 2
    paths = [out["paths"][0] for out in outs]
    files = [name + ".v01.fbx", name + ".v02.fbx"]
    assert sorted(os.path.basename(p) for p in paths) == files
    assert sorted(p.name for p in folder.iterdir()) == files
    for path in paths:  # each kept the file it reported
        assert json.loads(open(path, encoding="utf-8").read())["file_path"] == path



DYING_EXPORT = """
    import json, os, sys
    import core
    from support.api_env import TempEnvironment, record_events
    from support.fake_operator import FakeOperator, scene_from_text

    work, folder, dies, name = sys.argv[1:5]
    op = FakeOperator(scene_from_text(name + " : mesh"), selection=["|" + name])


    def export(roots, file_path, *args, **kwargs):
        os.remove(file_path)  # cleared before a long write, and then the host dies
        os._exit(3)


    if dies:
        op.export = export
    api = core.Api(op, TempEnvironment(work),
                   export_options=[core.Parameters.Options("fbx", "FBX", "", ())])
    events = record_events(api, ("export_success", "export_skipped"))
    api.export.flags.version_control = True
    api.export.selected(folder)
    print(json.dumps({"events": events, "paths": [e["file_path"] for e in op.exports]}))
    api.shutdown()
"""


@pytest.mark.parametrize("name", ["Car", LONG], ids=["Car", "255 bytes"])
def test_a_host_that_dies_during_an_export_leaves_its_marker_to_be_taken_over(tmp_path, name):
    folder = tmp_path / "shared"
    folder.mkdir()

    def run(i, dies):
        return run_python(DYING_EXPORT.replace("sys.argv[1:5]", repr(
            [str(tmp_path / f"work{i}"), str(folder), "dies" if dies else "", name])),
            env={"USERPROFILE": str(tmp_path / "home")}, check=False, timeout=120)

    died = run(0, True)
    assert died.returncode == 3, died.stderr
    (marker,) = [p.name for p in folder.iterdir()]
    assert marker.endswith(".Exporting") and len(marker.encode()) <= 255
    if name == "Car":
        assert marker == "Car.v01.fbx.Exporting"
    # no process holds that marker any more: the next export takes its version over
    proc = run(1, False)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out == {"events": ["export_success"], "paths": [str(folder / (name + ".v01.fbx"))]}
    assert sorted(p.name for p in folder.iterdir()) == [name + ".v01.fbx"]
