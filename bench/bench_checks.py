"""The check framework's cost per check run, for a trivial check.

    CORE_MODULE_DIR=build/default/python /usr/bin/python3 bench/bench_checks.py

One check run is what validation does for one checklist row and one parameter set: it
constructs a `Check._Queue.Task.Result` (which makes the check instance, gives it a buffer of
its own, copies the parameter set, runs the check, settles the status and hands one
`_Statistics.Type.Checks` record to the statistics store) and adds it to its task's results,
which the queue keeps until the next validation. The floor is a plain Python loop that makes
the same check instance and calls its `check` with the same arguments; the overhead is a run's
time above that floor. "10% fail" makes every tenth run raise `Error.ValidationError` (in the
floor too). The store is either a bare recorder that keeps each record's data, or the real
`_Statistics` store over a file in a temporary folder (its lock and bookkeeping included).
"collector" is "on" for a plain loop, and "paused" when the cyclic garbage collector is held
off while the task fills (as the snapshot walk and the statistics store hold it off); the
paused figure includes the young-generation collection that then takes up the new results
once (`gc.collect(1)` right after), so no deferred work is left out.
The parts that neighbours own are timed alone below the table: the parameter-set copy
(`Parameters.Block.Task.clone`) and the record itself. Figures are medians of several runs.
"""
import gc
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [os.environ.get("CORE_MODULE_DIR", str(ROOT / "build" / "default" / "python")),
                str(ROOT / "tests")]

import core  # noqa: E402

RUNS = 5
Task = core.Check._Queue.Task
Result = Task.Result
ValidationError = core.Error.ValidationError
FAILING = "|failing"


class AuthorBase(core.Check.Base):
    pass


class Trivial(AuthorBase):
    class_id = "bench.trivial"
    long_name = "Trivial"

    def check(self, path, parameters):
        if path is FAILING:
            raise ValidationError()


class Manager:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class Operator:
    @staticmethod
    def selection_manager():
        return Manager()


class Recorder:
    """Keeps each record's data in memory, as the statistics store does, without its lock."""

    def __init__(self):
        self.kept = []

    def add(self, record):
        self.kept.append(record.data)


class FreeCopy:
    """A parameter set whose copy costs nothing: it hands itself out. Runs with it show the
    framework's own cost without the parameter-set copy."""

    number = 1
    as_info = False

    def clone(self):
        return self

    def assert_no_errors(self):
        pass


class Env:
    def __init__(self, path):
        self.path = path

    def get_statistics_file(self):
        return self.path


def paths(count, failing):
    return [FAILING if failing and i % 10 == 9 else "|obj%d" % i for i in range(count)]


def median(fn, runs=RUNS):
    times = []
    for _ in range(runs):
        gc.collect()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def per_call(fn, count=200_000):
    return median(lambda: [fn() for _ in range(count)]) / count * 1e6


def main():
    block = core.Parameters.Block()
    block.load([])
    real_task = next(iter(block))
    op = Operator()
    folder = tempfile.mkdtemp()
    stores = {"recorder": Recorder,
              "_Statistics": lambda: core._Statistics(Env(os.path.join(folder, "stats.json")))}
    print("%-8s %-12s %-9s %-9s %-6s %10s %10s %10s" % (
        "runs", "store", "kind", "collector", "copy", "run (us)", "floor", "overhead"))
    for count in (10_000, 100_000):
        for store_name, make_store, parameter_task in (
                ("recorder", stores["recorder"], real_task),
                ("_Statistics", stores["_Statistics"], real_task),
                ("recorder", stores["recorder"], FreeCopy())):
            for failing, paused in ((False, False), (True, False), (False, True), (True, True)):
                targets = paths(count, failing)

                def framework():
                    store = make_store()
                    task = Task("|scene", [])
                    add = task.results.add
                    if paused:
                        gc.disable()
                    try:
                        for path in targets:
                            add(Result(path, Trivial, parameter_task, store, op))
                    finally:
                        gc.enable()
                    if paused:
                        gc.collect(1)

                def floor():
                    kept = []
                    for path in targets:
                        check = Trivial()
                        kept.append(check)
                        try:
                            check.check(path, parameter_task)
                        except ValidationError:
                            pass

                run = median(framework) / count * 1e6
                base = median(floor) / count * 1e6
                print("%-8d %-12s %-9s %-9s %-6s %10.3f %10.3f %10.3f" % (
                    count, store_name, "10% fail" if failing else "pass",
                    "paused" if paused else "on",
                    "free" if isinstance(parameter_task, FreeCopy) else "clone", run, base,
                    run - base))
    print()
    print("parts owned by neighbours, per run (us):")
    print("  parameter-set copy (Task.clone)       %.3f" % per_call(real_task.clone))
    Checks = core._Statistics.Type.Checks
    print("  record (_Statistics.Type.Checks)      %.3f" % per_call(
        lambda: Checks(1.0, 0.5, "Trivial", "pass")))
    store = core._Statistics(Env(os.path.join(folder, "alone.json")))
    record = Checks(1.0, 0.5, "Trivial", "pass")
    print("  _Statistics.add                       %.3f" % per_call(lambda: store.add(record)))


if __name__ == "__main__":
    main()
