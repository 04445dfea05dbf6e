"""The standalone example runs over its sample scene file."""
import subprocess

from conftest import ROOT
from support.subproc import PYTHON, python_env


def test_standalone_example_runs():
    out = subprocess.run(
        [PYTHON, str(ROOT / "examples" / "standalone.py")],
        env=python_env(), capture_output=True, text=True, timeout=60, check=True,
    )
    assert out.stdout.startswith("core 0.8.20\n")
    assert "  lodGroup   |Table\n" in out.stdout
    assert "stored buffer: 0 hierarchies" in out.stdout
