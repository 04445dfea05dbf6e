"""Running the type checker as a check author does: the built module's folder on its path."""
import importlib.util
import re
import subprocess
from pathlib import Path

import pytest

from conftest import MODULE_DIR
from support.subproc import PYTHON, python_env

ERROR_LINE = re.compile(r"^(?P<file>[^:\n]+\.py):\d+: error: (?P<text>.*)$", re.M)


def run_mypy(args, cwd, cache, *options):
    """mypy over `args` in `cwd`, with the module's folder on its path as a check author
    puts it, keeping its cache in `cache`: {file name: [error texts]}. Skips the test where
    mypy is not installed."""
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (Debian's python3-mypy; scripts/deps.sh --test "
                    "installs it)")
    proc = subprocess.run(
        [PYTHON, "-m", "mypy", "--cache-dir", str(cache), *options, *args],
        cwd=cwd, env=python_env({"MYPYPATH": str(Path(MODULE_DIR).resolve()), "PYTHONPATH": None}),
        capture_output=True, text=True, timeout=600)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr  # 2: mypy itself failed
    errors = {}
    for match in ERROR_LINE.finditer(proc.stdout):
        errors.setdefault(Path(match["file"]).name, []).append(match["text"])
    return errors


def write_mistakes(folder, good, text, mistakes):
    """Writes `text` into `folder` as `good`, and for each mistake `(name, old, new, ...)` a
    copy of it with the one `old` replaced by `new`, as `name`.py: the file names written."""
    (folder / good).write_text(text, encoding="utf-8")
    for name, old, new, *_ in mistakes:
        assert text.count(old) == 1, name
        (folder / f"{name}.py").write_text(text.replace(old, new), encoding="utf-8")
    return [good] + [f"{name}.py" for name, *_ in mistakes]


def reported(errors, file, said):
    """Whether mypy's `errors` hold, for `file`, an error whose text contains `said`."""
    return any(said in text for text in errors.get(file, []))
