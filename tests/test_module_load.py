"""Loading the module: once per process, the same object on every import, clean retries."""
import http.client
import shutil
import ssl
import sys

import pytest

import core
from support.subproc import run_python

REINIT = "Module 'core' has already been imported. Re-initialisation is not supported."
OTHER_INTERPRETER = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)

# Module-level names in the order the load binds them.
ORDER = [
    "__builtins__", "codecs", "copy", "inspect", "json", "logging", "os", "platform", "pkgutil",
    "random", "re", "shutil", "sys", "time", "threading", "traceback", "ModuleType", "uuid",
    "version", "_TYPE_STRING", "_ENCODING", "HTTPSConnection", "_Str", "_str", "_format",
    "Constants", "Mask", "TypeMapping", "Environment", "_LocalEnv", "Api", "Scene", "_Hierarchy",
    "Structure", "Check", "_Export", "Parameters", "_Settings", "_Project", "_Statistics",
    "_CallBacks", "_Assert", "Error", "_File", "Logger", "UpdateTracker", "_NamesControl",
    "_Naming", "__test__",
]


def test_namespace_order_and_values():
    names = [n for n in vars(core) if n in ORDER]
    assert names == [n for n in ORDER if n in vars(core)]
    assert ORDER[: ORDER.index("Constants") + 1] == names[: ORDER.index("Constants") + 1]
    assert list(vars(core))[-1] == "__test__" and core.__test__ == {}
    assert core.__doc__ is None
    assert core.version == (0, 8, 20) and all(type(part) is int for part in core.version)
    assert core._TYPE_STRING is str and core._ENCODING == "utf-8"
    assert core.HTTPSConnection is http.client.HTTPSConnection
    assert ssl._create_default_https_context is ssl.create_default_context
    assert core.__builtins__ is __builtins__ or core.__builtins__.__name__ == "builtins"
    assert not hasattr(core, "FileNotFoundError") and not hasattr(core, "PermissionError")


def test_repeated_imports_give_the_same_module_without_running_the_body():
    out = run_python(
        """
        import importlib, sys
        import core
        first = core
        core.Constants.Check.Mode.Selection = 99
        import core as again
        assert again is first
        assert importlib.reload(core) is first
        del sys.modules["core"]
        import core as fresh
        assert fresh is first and sys.modules["core"] is first
        assert fresh.Constants.Check.Mode.Selection == 99
        print("ok")
        """
    )
    assert out.stdout.strip() == "ok"


def test_exec_step_on_another_module_object_is_refused():
    out = run_python(
        f"""
        import ctypes, types
        import core
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        other = types.ModuleType("core")
        before = dict(vars(other))
        try:
            api.PyModule_ExecDef(other, api.PyModule_GetDef(core))
        except RuntimeError as error:
            assert str(error) == {REINIT!r}, str(error)
            assert vars(other) == before
            print("refused")
        """
    )
    assert out.stdout.strip() == "refused"


def test_a_second_interpreter_is_refused():
    out = run_python(
        """
        import sys
        import _xxsubinterpreters as interpreters
        import core
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import sys\\nsys.path[:0] = %r\\nimport core" % sys.path[:3])
        except interpreters.RunFailedError as error:
            print(error)
        import core as again
        assert again is core
        """
    )
    assert out.stdout.strip() == f"<class 'ImportError'>: {OTHER_INTERPRETER}"


def test_a_failed_load_can_be_retried():
    out = run_python(
        """
        import sys
        sys.modules["json"] = None
        try:
            import core
        except ImportError as error:
            print("failed:", type(error).__name__)
        assert "core" not in sys.modules
        del sys.modules["json"]
        import core
        assert core.version == (0, 8, 20) and core._str("a") == "a"
        print("loaded")
        """
    )
    assert out.stdout.split("\n")[:2] == ["failed: ModuleNotFoundError", "loaded"]


@pytest.fixture
def package(tmp_path):
    """The built module copied into a package `pkg` under tmp_path."""
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    shutil.copy(core.__file__, pkg)
    return tmp_path


def test_imported_inside_a_package_it_is_also_core(package):
    out = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(package)!r})
        sys.modules["json"] = None
        try:
            import pkg.core
        except ImportError:
            pass
        assert "core" not in sys.modules and "pkg.core" not in sys.modules
        del sys.modules["json"]
        import pkg.core as m
        assert sys.modules["core"] is m and m.__name__ == "pkg.core"
        assert m._Str.__module__ == "core" and m._str.__module__ == "core"
        assert m.Constants.Check.__module__ == "core"
        print("ok")
        """
    )
    assert out.stdout.strip() == "ok"


def test_an_existing_core_entry_is_left_alone(package):
    out = run_python(
        f"""
        import sys, types
        sys.path.insert(0, {str(package)!r})
        placeholder = types.ModuleType("core")
        sys.modules["core"] = placeholder
        import pkg.core as m
        assert sys.modules["core"] is placeholder
        print("ok")
        """
    )
    assert out.stdout.strip() == "ok"
