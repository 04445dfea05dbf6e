"""The main job: the standalone host validates and exports the shipped scene end to end."""
import json
import subprocess

from conftest import ROOT
from support.subproc import PYTHON, python_env


def run_example(*args):
    return subprocess.run(
        [PYTHON, str(ROOT / "examples" / "standalone.py"), *args],
        env=python_env(), capture_output=True, text=True, timeout=120,
    )


def test_example_scans_validates_fixes_and_exports(tmp_path):
    first = run_example("--out", str(tmp_path))
    assert first.returncode == 0, first.stdout + first.stderr
    out = first.stdout
    assert out.startswith("core 0.8.20\n")
    assert "project \"Props\" (props_5f3a9c21.json)" in out
    assert "59 hierarchies match the project's pattern; not matching: |Prop_Drawer\n" in out
    # Results per hierarchy and check, with the offending objects; a fix, a second run.
    first_run, second_run = out.split("== 3. Fix")
    assert "The Entire Scene  [fail]\n  fail   Hierarchy Depth: 18 objects lie too deep" in first_run
    assert ("Prop_Stool  [fail]\n  pass   Name Characters, Frozen Transforms\n"
            "  fail   Triangle Budget (Task 01): Stool_LOD0: 6400 triangles over 5000\n"
            "  info   Triangle Budget (Task 02): Stool_LOD0: 6400 triangles over 2000\n") in first_run
    assert "  fail   Frozen Transforms: Barrel_LOD1: scale\n" in first_run
    assert "  error  Triangle Budget (Task 01): Mop_LOD2: (no details; see the log)\n" in first_run
    assert "Every check passed on " in first_run
    assert "14 of 14 fixable results fixed" in second_run
    assert "Frozen Transforms" not in second_run and "Prop_Barrel" not in second_run.split("== 5")[0]
    assert "-- 806 results: 780 pass, 16 info, 8 fail, 2 error" in second_run
    assert "held back: Prop_Anvil, Prop_Cart, Prop_Kettle, Prop_Mop, Prop_Oven, Prop_Stool" in out
    assert out.rstrip().endswith("all steps done")

    exported = sorted(p.name for p in (tmp_path / "export").iterdir())
    assert "Prop_Chair.v01.json" in exported and "Prop_Cart.v01.json" not in exported
    content = json.loads((tmp_path / "export" / "Prop_Chair.v01.json").read_text())
    assert content["roots"] == ["|Prop_Chair"] and "|Prop_Chair|Chair_LOD0" in content["objects"]

    # A second run exports the next version beside the first.
    second = run_example("--out", str(tmp_path))
    assert second.returncode == 0, second.stdout + second.stderr
    assert (tmp_path / "export" / "Prop_Chair.v02.json").is_file()


def test_example_exits_non_zero_when_a_step_fails(tmp_path):
    scene = tmp_path / "empty.json"
    scene.write_text(json.dumps({"objects": {"Lamp": {"type": "locator"}}, "selection": ["|Lamp"]}))
    proc = run_example("--scene", str(scene), "--out", str(tmp_path / "out"))
    assert proc.returncode == 1
    assert 'step "scan" failed' in proc.stderr
