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


def together(processes, timeout=120):
    """Lets processes started with a pipe for input, that each print "ready" and then wait for
    a line, go on together once all are ready; returns each one's (stdout, stderr) once it has
    ended."""
    for process in processes:
        assert process.stdout.readline() == "ready\n", process.stderr.read()
    for process in processes:
        process.stdin.write("go\n")
        process.stdin.flush()
    return [process.communicate(timeout=timeout) for process in processes]


def wait_stopped(process):
    """Returns once `process` is stopped (by a signal)."""
    import time

    def state():
        with open("/proc/%d/stat" % process.pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]

    while state() != "T":
        assert process.poll() is None, process.stderr.read()
        time.sleep(0.001)
