"""The check framework's overhead per check run, for a trivial check.

    CORE_MODULE_DIR=build/default/python /usr/bin/python3 bench/bench_checks.py

One check run is what the validator does for one row and one parameter set: construct a
`Check._Queue.Task.Result`, which makes the check instance, gives it its own buffer, copies
the parameter set, runs the check, settles the status and hands one timing record to the
statistics store. The floor is a plain Python loop that makes the same check instance and
calls its `check` with the same arguments; the overhead is a run's time above that floor.
"Failing" makes every tenth run raise `Error.ValidationError` (in the floor too). The
statistics store here is a bare recorder whose `add` is a list's append, so the figures
are the framework's own cost. Figures are medians of several runs.
"""
import gc
import os
import statistics
import sys
import time
from pathlib import Path
from types import SimpleNamespace

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [os.environ.get("CORE_MODULE_DIR", str(ROOT / "build" / "default" / "python")),
                str(ROOT / "tests")]

import core  # noqa: E402

RUNS = 5
Result = core.Check._Queue.Task.Result
ValidationError = core.Error.ValidationError


class AuthorBase(core.Check.Base):
    pass


class Trivial(AuthorBase):
    class_id = "bench.trivial"
    long_name = "Trivial"

    def check(self, path, parameters):
        if path is FAILING:
            raise ValidationError()


FAILING = object()


class Manager:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class Operator:
    @staticmethod
    def selection_manager():
        return Manager()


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


def main():
    block = core.Parameters.Block()
    block.load([])
    task = next(iter(block))
    op = Operator()
    print("%-9s %8s %12s %12s %12s" % ("runs", "kind", "run (us)", "floor (us)", "overhead"))
    for count in (10_000, 100_000):
        for failing in (False, True):
            targets = paths(count, failing)

            def framework():
                records = []
                store = SimpleNamespace(add=records.append)
                for path in targets:
                    Result(path, Trivial, task, store, op)

            def floor():
                for path in targets:
                    try:
                        Trivial().check(path, task)
                    except ValidationError:
                        pass

            run = median(framework) / count * 1e6
            base = median(floor) / count * 1e6
            print("%-9d %8s %12.3f %12.3f %12.3f" % (count, "10% fail" if failing else "pass",
                                                     run, base, run - base))


if __name__ == "__main__":
    main()
