"""The build folder a plug-in ships: the module's folder holds the module and its stub
files and nothing else; the test-only module is built elsewhere."""
import fnmatch
import os
from pathlib import Path

import _core_testing
import core
from conftest import MODULE_DIR, TESTING_DIR

STUBS = {"core.pyi", "check.pyi", "constants.pyi", "host.pyi"}


def test_module_folder_holds_the_module_and_its_stubs_only():
    names = set(os.listdir(MODULE_DIR))
    modules = {name for name in names if fnmatch.fnmatch(name, "core*.so")}
    assert len(modules) == 1, f"{MODULE_DIR}: {sorted(names)}"
    assert names - modules == STUBS, f"{MODULE_DIR}: {sorted(names)}"
    assert Path(core.__file__).resolve().parent == Path(MODULE_DIR).resolve()


def test_test_module_is_not_beside_the_module():
    testing = Path(_core_testing.__file__).resolve().parent
    assert testing == Path(TESTING_DIR).resolve()
    assert testing != Path(core.__file__).resolve().parent
    assert not [name for name in os.listdir(MODULE_DIR) if name.startswith("_core_testing")]
