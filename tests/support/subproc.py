"""Running snippets in a fresh interpreter that imports the built module."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

from conftest import MODULE_DIR, ROOT, TESTING_DIR

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def install_module(folder):
    """`folder` as an installation of the built module (a link to it): a child that imports
    the module from there keeps what the module makes beside its own file (the standalone
    environment's folders) in `folder` instead of the build folder. Returns the folder."""
    import core

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    module = Path(core.__file__).resolve()
    (folder / module.name).symlink_to(module)
    return folder


def python_env(extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([MODULE_DIR, TESTING_DIR, str(ROOT / "tests")])
    env.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    if extra:
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
    return env


def run_python(code, env=None, timeout=120, check=True, cwd=None):
    """Runs `code` (dedented) in a new interpreter; returns the CompletedProcess."""
    proc = subprocess.run(
        [PYTHON, "-c", textwrap.dedent(code)],
        env=python_env(env),
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"subprocess failed ({proc.returncode})\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
        )
    return proc


def spawn_python(code, env=None, **kwargs):
    """Starts `code` in a new interpreter without waiting; returns the Popen."""
    return subprocess.Popen(
        [PYTHON, "-c", textwrap.dedent(code)],
        env=python_env(env),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kwargs,
    )
