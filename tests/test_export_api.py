"""An export run through a whole Api: the current project's record gives the folder, the
exporter choice and the switches; the statistics file receives the run."""
import json

from support.subproc import run_python


def test_project_folder_options_and_flags_reach_the_exporter(tmp_path):
    home = tmp_path / "home"
    (home / "exports").mkdir(parents=True)
    proc = run_python(
        """
        import json, os, sys
        import core
        from support.api_env import TempEnvironment, record, write_project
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
        events = []
        for name in ("lost_export_directory", "empty_export_selection", "export_success",
                     "export_skipped"):
            getattr(api.callbacks, name).register(lambda *a, name=name: events.append(name))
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
