"""The surface fuzzer: every class and function of the module, called with hostile values
and on instances holding wrong-typed attributes, in child interpreters. An exception is a
pass, except SystemError (a C call that got a value of the wrong kind: the next such call
may crash); a child that dies by a signal, aborts, hangs (makes no progress for minutes) or
does not finish fails its batch.

The calls on project files also run in fresh interpreters where no `Api` was built: each
member of the project collection and document classes in a copy of a child forked right
after its import, called first on working instances as a tool makes them and then with a
few hostile values, so a fault that depends on which call comes first in a process is
found there.

The walk covers every namespace the module has. A call that runs longer than half a second
is interrupted by a signal (every wait of the module polls for signals) and passes; a member
interrupted three times is not called again in that child; a call that does not come back
within 20 s is a hang. A member that cannot be called with arbitrary values at all goes into
SKIP in tests/support/fuzz.py, with the reason. CORE_FUZZ_SEED changes the seed,
CORE_FUZZ_BATCHES the number of batches (children, 8 at a time), CORE_FUZZ_VERBOSE=1 prints
each batch's figures and its interrupted members (with -s).
"""
import concurrent.futures
import json
import os
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import core
from conftest import ROOT
from support.fuzz import resolve, surface
from support.subproc import PYTHON, install_module, python_env

SEED = int(os.environ.get("CORE_FUZZ_SEED", "20261214"))
BATCHES = int(os.environ.get("CORE_FUZZ_BATCHES", "24"))
PARALLEL = min(8, os.cpu_count() or 1)
# A child hangs when its progress file has not grown for STALLED seconds (each call notes its
# name there before it starts, and one call may last 20 s before the child ends itself): a
# loaded machine makes a batch slower, never a hang. LONGEST bounds a child that keeps going.
STALLED = 300 if os.environ.get("CORE_SANITIZED") else 150
LONGEST = 3600
DRIVER = Path(__file__).resolve().parent / "support" / "fuzz.py"


def batches():
    """Targets dealt round-robin, so every batch gets a share of the slow classes."""
    names = surface(core)
    out = [[] for _ in range(BATCHES)]
    for i, name in enumerate(names):
        out[i % BATCHES].append(name)
    return out


def fresh_sequences():
    """The project collection and document classes and their own members (not the nested
    classes), each to run alone in a fresh interpreter."""
    names = []
    for name in surface(core):
        parts = name.split(".")
        if parts[:2] not in (["_Project", "Collection"], ["_Project", "Settings"]):
            continue
        if len(parts) == 2 or (len(parts) == 3 and resolve(core, name)[0] != "class"):
            names.append(name)
    return names


FRESH = fresh_sequences()


def noted(progress):
    """How much the child noted so far: its progress file and those of its forked copies."""
    total = 0
    for path in progress.parent.glob(progress.name + "*"):
        try:
            total += path.stat().st_size
        except FileNotFoundError:
            pass
    return total


def watch(proc, progress, started):
    """The child's exit code, or "timeout" once it made no progress for STALLED seconds (or
    ran LONGEST seconds), and then it is killed."""
    size, moved = -1, time.monotonic()
    while True:
        try:
            return proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            pass
        now = time.monotonic()
        grown = noted(progress)
        if grown != size:
            size, moved = grown, now
        if now - moved > STALLED or now - started > LONGEST:
            proc.kill()
            proc.wait()
            return "timeout"


def run_batch(index, targets, folder, first=False):
    work = Path(folder) / f"batch-{index}"
    for sub in ("home", "cwd", "tmp"):
        (work / sub).mkdir(parents=True)
    install = install_module(work / "install")  # the standalone environment's folders go there
    job = work / "job.json"
    progress = work / "progress.txt"
    job.write_text(json.dumps({"targets": targets, "seed": SEED + index, "first": first,
                               "progress": str(progress)}))
    env = python_env({"HOME": str(work / "home"), "USERPROFILE": str(work / "home"),
                      "TMPDIR": str(work / "tmp"), "PYTHONFAULTHANDLER": None,
                      "PYTHONPATH": os.pathsep.join([str(install), str(ROOT / "tests")])})
    if env.get("ASAN_OPTIONS"):
        env["ASAN_OPTIONS"] += ":allocator_may_return_null=1:max_allocation_size_mb=2048"
    started = time.monotonic()
    with open(work / "out.txt", "w") as out, open(work / "err.txt", "w") as err:
        proc = subprocess.Popen([PYTHON, str(DRIVER), str(job)], cwd=work / "cwd", env=env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                preexec_fn=limit_memory)
        code = watch(proc, progress, started)
    elapsed = time.monotonic() - started
    lines = progress.read_text(errors="replace").splitlines() if progress.exists() else []
    return {
        "code": code,
        "seconds": elapsed,
        "stdout": (work / "out.txt").read_text(errors="replace"),
        "stderr": (work / "err.txt").read_text(errors="replace"),
        "last": lines[-5:],
        "target": next((l for l in reversed(lines) if l.startswith("TARGET ")), "(none)"),
    }


def limit_memory():
    # A call that asks for absurd amounts of memory gets MemoryError instead of
    # taking the machine down. The sanitizer reserves its shadow memory as address
    # space, so there its allocator limit (set above) serves instead.
    if not os.environ.get("CORE_SANITIZED"):
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))


def run_all(groups, first_index=0, first=False):
    """Runs each group of targets in a child of its own, 8 at a time; with `first`, only
    the few calls of `Child.run_first` per target."""
    with tempfile.TemporaryDirectory(prefix="core-fuzz-") as folder:
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            futures = [pool.submit(run_batch, first_index + i, g, folder, first)
                       for i, g in enumerate(groups)]
            done = [f.result() for f in futures]
        total = time.monotonic() - started
        calls = sum(int(r["stdout"].split("calls=")[1].split()[0]) for r in done
                    if "calls=" in r["stdout"])
        print(f"\nsurface fuzzer: {sum(map(len, groups))} targets, {calls} calls, "
              f"{len(groups)} children in {total:.1f} s")
        if os.environ.get("CORE_FUZZ_VERBOSE"):
            for i, r in enumerate(done):
                print(f"child {i}: {r['seconds']:.1f} s, {r['stdout'].strip()}")
        return done


@pytest.fixture(scope="module")
def results():
    return run_all(batches())


@pytest.fixture(scope="module")
def fresh_results():
    """{target: "<outcome> | <last calls>"}, or the whole child's report where a child
    did not report every target."""
    groups = [FRESH[i::PARALLEL] for i in range(PARALLEL)]
    outcomes = {}
    for group, r in zip(groups, run_all(groups, BATCHES, first=True)):
        lines = [l[len("FIRST "):] for l in r["stdout"].splitlines() if l.startswith("FIRST ")]
        reported = dict(l.split(" | ", 1) for l in lines)
        for target in group:
            outcomes[target] = reported.get(target, "not reached: code %s\n%s" % (
                r["code"], r["stderr"][-4000:]))
    return outcomes


def test_the_walk_reaches_every_namespace():
    names = set(surface(core))
    tops = {n.split(".")[0] for n in names}
    for name, value in vars(core).items():
        if isinstance(value, type) and value.__module__ == "core":
            assert name in tops
    assert "_Str.__hash__" in names and "_File.Json.AccessQueue.__enter__" in names
    assert "Parameters.Block.Task" in names  # nested classes too


@pytest.mark.parametrize("index", range(BATCHES))
def test_batch_survives(results, index):
    survived(results[index])


@pytest.mark.parametrize("target", FRESH)
def test_a_first_call_in_a_fresh_interpreter_survives(fresh_results, target):
    outcome = fresh_results[target]
    assert outcome.startswith("ok | "), outcome


def survived(r):
    ok = r["code"] == 0 and "FUZZ-DONE" in r["stdout"]
    if not ok:
        how = ("hung" if r["code"] == "timeout" or "Timeout (" in r["stderr"]
               else f"died by signal {-r['code']}" if isinstance(r["code"], int) and r["code"] < 0
               else f"exited with {r['code']}")
        pytest.fail(f"fuzz child {how} in {r['target']}\nlast calls: {r['last']}\n"
                    f"stderr (tail):\n{r['stderr'][-6000:]}", pytrace=False)
    system_errors = [line for line in r["stdout"].splitlines() if line.startswith("SYSTEM-ERROR")]
    if system_errors:
        pytest.fail("SystemError from calls of the module:\n" + "\n".join(system_errors),
                    pytrace=False)
