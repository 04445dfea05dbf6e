"""The Api inside a real host: Blender, headless, over the same interpreter version.

The script (tests/blender/host_script.py) implements the scene contract over bpy and
walks scan, validation, fix, a save and reopen of the .blend file, and an FBX export.
scripts/deps.sh installs Blender for the test command; without it this test is skipped.
"""
import os
import shutil
import subprocess

import pytest

from conftest import MODULE_DIR, ROOT

BLENDER = shutil.which("blender")
SCRIPT = ROOT / "tests" / "blender" / "host_script.py"


@pytest.mark.skipif(BLENDER is None, reason="Blender is not installed (scripts/deps.sh --test installs the Debian package)")
def test_api_runs_inside_blender(tmp_path):
    env = dict(os.environ)
    env.update(CORE_MODULE_DIR=os.path.abspath(MODULE_DIR), CORE_BLENDER_WORK=str(tmp_path), USERPROFILE=str(tmp_path))
    env.pop("PYTHONPATH", None)
    proc = subprocess.run(
        [BLENDER, "-b", "--factory-startup", "--python-exit-code", "1", "--python", str(SCRIPT)],
        env=env, capture_output=True, text=True, timeout=600, cwd=str(tmp_path),
    )
    report = f"exit {proc.returncode}\nstdout:\n{proc.stdout[-6000:]}\nstderr:\n{proc.stderr[-4000:]}"
    assert proc.returncode == 0, report
    assert "ALL STEPS PASSED" in proc.stdout, report
    assert (tmp_path / "furniture.blend").is_file()
    assert sorted(p.name for p in tmp_path.glob("*.fbx")) == ["Chair.v01.fbx", "Table.v01.fbx"]
