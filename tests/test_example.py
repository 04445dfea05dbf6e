"""The main job: the standalone host validates and exports the shipped scene end to end."""
import json
import subprocess

import pytest

import core
from support.api_env import missing_for_whole_run
from conftest import ROOT
from support.subproc import PYTHON, python_env


MISSING = missing_for_whole_run()
pytestmark = pytest.mark.skipif(bool(MISSING), reason=f"this build lacks {MISSING}")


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
    assert "59 hierarchies match the project's pattern; not matching: |Prop_Oven" in out
    # Results per hierarchy and check, with the offending objects.
    assert "The Entire Scene\n  fail   Hierarchy Depth\n" in out
    assert "  fail   Triangle Budget (Task 01)\n" in out and "  info   Triangle Budget (Task 02)\n" in out
    assert "Cart_LOD1 copy: Name Characters: Cart_LOD1 copy" in out
    assert "fixable results fixed" in out and "\n0 of " not in out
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
