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
shows what the child printed; replay it with the command it shows.
"""
import glob
import json
import os
import re
import signal
import subprocess

import pytest

from conftest import MODULE_DIR, TESTING_DIR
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


def replay(seed):
    return ("replay: CORE_BUFFER_FUZZ_START=%d CORE_BUFFER_FUZZ_SEEDS=1 CORE_BUFFER_FUZZ_STEPS=%d"
            " with this test file (through scripts/sanitize.sh for the sanitizer's run), or alone:"
            " PYTHONPATH=%s %s tests/support/buffer_fuzz.py %d %d"
            % (seed, STEPS, os.pathsep.join([MODULE_DIR, TESTING_DIR, "tests"]), PYTHON, seed,
               STEPS))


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
