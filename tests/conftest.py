import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
MODULE_DIR = os.environ.get("CORE_MODULE_DIR") or str(ROOT / "build" / "default" / "python")
# The test-only module `_core_testing` is built apart from the module, in the build
# folder's testing/ beside python/.
TESTING_DIR = os.environ.get("CORE_TESTING_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(MODULE_DIR)), "testing")

for path in (str(ROOT / "tests"), TESTING_DIR, MODULE_DIR):
    if path not in sys.path:
        sys.path.insert(0, path)

from support.logs import root_records  # noqa: E402,F401  (a fixture for every test)


def _contents(folder):
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, dirs, files in os.walk(folder) for name in dirs + files)


@pytest.fixture(scope="session", autouse=True)
def module_folder_untouched():
    """Every test works in its own temporary folder: after the run the built module's folder
    holds what the build put there and nothing else."""
    before = _contents(MODULE_DIR)
    yield
    added = sorted(set(_contents(MODULE_DIR)) - set(before))
    assert not added, f"tests left files in {MODULE_DIR}: {added}"
