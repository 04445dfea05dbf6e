"""Hostile plug-in code inside the scene buffer's calls never crashes the host.

Each seed plays a history of support/buffer_fuzz.py in a child interpreter: 2 to 4 threads make
random buffer calls and replace what the buffer holds, while the host's methods, its scan
hooks, a collector callback, finalizers, a signal handler and the plug-in's own objects (whose
comparisons, hashes and property setters run inside the buffer's work) call the buffer back and
replace its list, its buckets' fields and its joints' children. Any exception that Python code
could raise is an answer; the seed fails when the child dies by a signal or exits otherwise
than the driver meant, meets a SystemError, lets an exception escape a thread, hangs, or when
the sanitizer reports (the child inherits the sanitizer run's environment).

A fixed set of seeds runs by default, with fewer steps in the sanitizer run. To run more:
CORE_BUFFER_FUZZ_SEEDS (how many, default 12), CORE_BUFFER_FUZZ_START (the first seed,
default 1), CORE_BUFFER_FUZZ_STEPS (the steps of each thread). A failure names its seed and
shows what the child printed; replay it with the command it shows, through pytest or alone (the
command CONTRIBUTING.md gives, with the build folder of the run).
"""
import glob
import json
import os
import re
import shlex
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import MODULE_DIR, ROOT
from support.subproc import PYTHON, run_python

SANITIZED = bool(os.environ.get("CORE_SANITIZED"))
START = int(os.environ.get("CORE_BUFFER_FUZZ_START", "1"))
SEEDS = int(os.environ.get("CORE_BUFFER_FUZZ_SEEDS", "12"))
STEPS = int(os.environ.get("CORE_BUFFER_FUZZ_STEPS", "5000" if SANITIZED else "10000"))
# Hang detectors only: the threads get JOIN seconds to end after the main thread's steps, and
# the child as a whole DEADLINE seconds (then it prints every thread's stack and ends); the
# child is killed after TIMEOUT seconds.
JOIN = 600 if SANITIZED else 180
DEADLINE = JOIN * 2
TIMEOUT = DEADLINE + 60

FOUND, HUNG = 3, 4  # support/buffer_fuzz.py's exit codes


def play(folder, seed, steps=STEPS, join=JOIN, plant=None):
    """Plays `seed` in a child that works in `folder`: (what went wrong or None, the child's
    report or None)."""
    before = sanitizer_reports()
    code = ("from support import buffer_fuzz\n"
            f"buffer_fuzz.main({seed!r}, {steps!r}, join={join!r}, deadline={DEADLINE!r}, "
            f"plant={plant!r}, folder={str(folder)!r})\n")
    try:
        out = run_python(code, timeout=TIMEOUT, check=False)
    except subprocess.TimeoutExpired as expired:
        return ("the child hung: no end after %d s\n%s" % (TIMEOUT, shown(
            text(expired.stdout), text(expired.stderr)))), None
    report = last_json(out.stdout)
    if out.returncode == 0 and report is not None:
        return None, report
    return "%s\n%s%s" % (how_it_ended(out.returncode, out.stderr), shown(out.stdout, out.stderr),
                         new_reports(before)), report


def how_it_ended(code, stderr):
    if code < 0:
        return "the child died by %s" % signal.Signals(-code).name
    if code == FOUND:
        return "the child met a SystemError or an exception that escaped a thread"
    if code == HUNG:
        return "a thread of the child did not end"
    if "Timeout (" in stderr:  # the child's own deadline, with every thread's stack
        return "the child hung: no end after %d s" % DEADLINE
    return "the child exited with %d" % code


def last_json(stdout):
    for line in reversed(stdout.splitlines()):
        try:
            return json.loads(line)
        except ValueError:
            continue
    return None


def text(data):
    return data.decode(errors="replace") if isinstance(data, bytes) else data or ""


def shown(stdout, stderr):
    """The end of the child's output, and the beginning of its errors too when they are long
    (the stack of the thread that crashed may come first)."""
    if len(stderr) > 9000:
        stderr = stderr[:3000] + "\n[...]\n" + stderr[-6000:]
    return "stdout:\n%s\nstderr:\n%s" % (stdout[-2000:], stderr)


def sanitizer_reports():
    """The sanitizer's report files so far, where its options send reports to files."""
    found = re.search(r"log_path=([^:]+)", os.environ.get("ASAN_OPTIONS", ""))
    return set(glob.glob(found.group(1) + "*")) if found else set()


def new_reports(before):
    """The sanitizer's reports written since it had the files `before`."""
    texts = []
    for path in sorted(sanitizer_reports() - before):
        with open(path, errors="replace") as f:
            texts.append("\nsanitizer report %s:\n%s" % (path, f.read()[-4000:]))
    return "".join(texts)


# What the sanitizer's run sets for its children, which a seed played alone needs as well.
SANITIZER_VARIABLES = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def from_top(path):
    """`path` as written from the top of the checkout: relative when it lies inside."""
    path = Path(path).resolve()
    return str(path.relative_to(ROOT)) if path.is_relative_to(ROOT) else str(path)


def alone(seed, steps, module_dir=MODULE_DIR, sanitized=SANITIZED):
    """The shell command that plays `seed` outside pytest, from the top of the checkout, with the
    module of `module_dir`; in the sanitizer's run with its runtimes and options too (the
    reports on the terminal rather than in files)."""
    words = []
    for name in SANITIZER_VARIABLES if sanitized else ():
        value = os.environ.get(name)
        if name == "ASAN_OPTIONS" and value:
            value = ":".join(o for o in value.split(":") if not o.startswith("log_path="))
        if value:
            words.append("%s=%s" % (name, shlex.quote(value)))
    words.append("PYTHONPATH=%s:tests" % shlex.quote(from_top(module_dir)))
    return " ".join(words + [PYTHON, "tests/support/buffer_fuzz.py", str(seed), str(steps)])


def replay(seed):
    return ("replay: CORE_BUFFER_FUZZ_START=%d CORE_BUFFER_FUZZ_SEEDS=1 CORE_BUFFER_FUZZ_STEPS=%d"
            " with this test file (through scripts/sanitize.sh for the sanitizer's run), or alone,"
            " from the top of the checkout: %s" % (seed, STEPS, alone(seed, STEPS)))


@pytest.mark.parametrize("seed", range(START, START + SEEDS))
def test_buffer_calls_amid_hostile_plug_in_code_never_crash(seed, tmp_path):
    why, report = play(tmp_path, seed)
    if why is not None:
        pytest.fail("seed %d: %s\n%s" % (seed, why, replay(seed)), pytrace=False)
    # The run was the one meant: the threads took their steps, plug-in code ran inside them,
    # and in the sanitizer run the child ran under the sanitizer.
    assert report["tally"]["steps"] == report["threads"] * STEPS, report
    assert any(key.startswith("nested ") for key in report["tally"]), report
    assert report["sanitized"] == SANITIZED, report


@pytest.mark.parametrize("plant, ending, shows", [
    ("system error", "met a SystemError", "raised SystemError"),
    ("escape", "escaped a thread", "KeyboardInterrupt: planted"),
    ("hang", "did not end", "threading.py"),   # the stacks of the threads
    ("crash", "died by SIGABRT", "Fatal Python error: Aborted"),
])
def test_the_driver_tells_each_kind_of_failure(plant, ending, shows, tmp_path):
    # Every action fails on purpose: the seed fails, saying how, with what the child printed
    # about it.
    why, _ = play(tmp_path, 1, steps=5, join=5, plant=plant)
    assert why is not None and ending in why.splitlines()[0] and shows in why, why


def test_a_seed_plays_alone_as_the_replay_and_contributing_md_say():
    """The command that a failing seed shows, to play it alone, runs as written in a new shell at
    the top of the checkout, with none of the test run's environment; CONTRIBUTING.md gives the
    same command for the default build folder."""
    shell = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/")}
    proc = subprocess.run(["/bin/sh", "-c", alone(1, 5)], cwd=ROOT, env=shell,
                          capture_output=True, text=True, timeout=TIMEOUT)
    report = last_json(proc.stdout)
    assert proc.returncode == 0 and report is not None, shown(proc.stdout, proc.stderr)
    assert (report["seed"], report["tally"]["steps"]) == (1, report["threads"] * 5), report
    assert report["sanitized"] == SANITIZED, report
    default = alone("SEED", "[STEPS]", ROOT / "build" / "default" / "python", sanitized=False)
    assert "`%s`" % default in (ROOT / "CONTRIBUTING.md").read_text(encoding="utf-8")
