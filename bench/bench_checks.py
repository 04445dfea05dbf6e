"""The check framework's cost per check run, for a trivial check with 0, 2 or 5 inputs.

    CORE_MODULE_DIR=build/default/python /usr/bin/python3 bench/bench_checks.py

One check run is what validation does for one checklist row and one parameter set: it
constructs a `Check._Queue.Task.Result` (which makes the check instance, gives it a buffer of
its own, copies the parameter set, runs the check, settles the status and hands one
`_Statistics.Type.Checks` record to the statistics store) and adds it to its task's results,
which the queue keeps until the next validation. The floor is a plain Python loop that makes
the same check instance and calls its `check` with the same arguments; the overhead is a run's
time above that floor. "inputs" is the number of inputs the check's parameter block declares:
0, 2 (`IntRange`, `Switch`) or 5 (`IntRange`, `Switch`, `FloatRange`, `RegEx`, a
`TextMatchList` of three); every run copies its parameter set, inputs included. "10% fail"
makes every tenth run raise `Error.ValidationError` (in the floor too); it is shown for the
check without inputs. The store is either a bare recorder that keeps each record's data, or the
real `_Statistics` store over a file in a temporary folder (its lock and bookkeeping included).
"collector" is "on" for a plain loop, and "paused" when the cyclic garbage collector is held
off while the task fills (as validation holds it off); the paused figure includes the
young-generation collection that then takes up the new results once (`gc.collect(1)` right
after), so no deferred work is left out. "copy" is "clone" for the real parameter set, and
"free" for a stand-in whose copy costs nothing (it hands itself out), which shows the
framework's own cost without the copy. Below the table the parts are timed alone: the
parameter-set copy (`Parameters.Block.Task.clone`) for each set of inputs, made and kept with
the collector paused as validation makes them, and the statistics record and its `add`. Figures
are medians of several runs (5 for 10,000 runs, 3 for 100,000).
"""
import gc
import os
import statistics
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [os.environ.get("CORE_MODULE_DIR", str(ROOT / "build" / "default" / "python")),
                str(ROOT / "tests")]

import core  # noqa: E402
from figures import clock, figure  # noqa: E402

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


P = core.Parameters

# The inputs a check declares, by their number.
INPUTS = {
    0: lambda: [],
    2: lambda: [P.IntRange("limit", value=10), P.Switch("strict", enabled=True)],
    5: lambda: [P.IntRange("limit", value=10), P.Switch("strict", enabled=True),
                P.FloatRange("ratio", value=0.25), P.RegEx("pattern", text="^geo_"),
                P.TextMatchList("names", [P.TextMatch(t) for t in ("body", "head", "tail")])],
}


def parameter_task(inputs):
    """The one parameter task of a block declaring `inputs` inputs, as validation finds it."""
    block = P.Block(*INPUTS[inputs]())
    block.load([])
    return next(iter(block))


def paths(count, failing):
    return [FAILING if failing and i % 10 == 9 else "|obj%d" % i for i in range(count)]


def median(fn, runs=RUNS):
    times = []
    for _ in range(runs):
        gc.collect()
        start = clock()
        fn()
        times.append(clock() - start)
    return statistics.median(times)


def per_call(fn, count=200_000, paused=False):
    """Microseconds per call of `fn`, whose results are kept as a run keeps them."""
    def loop():
        if paused:
            gc.disable()
        try:
            kept = [fn() for _ in range(count)]
        finally:
            gc.enable()
        del kept
    return median(loop) / count * 1e6


def main():
    tasks = {inputs: parameter_task(inputs) for inputs in INPUTS}
    op = Operator()
    folder = tempfile.mkdtemp()
    stores = {"recorder": Recorder,
              "_Statistics": lambda: core._Statistics(Env(os.path.join(folder, "stats.json")))}
    # Every set of inputs with the recorder; the real store and the free copy with none.
    rows = [(inputs, "recorder", tasks[inputs]) for inputs in INPUTS]
    rows += [(0, "_Statistics", tasks[0]), (0, "recorder", FreeCopy())]
    print("%-8s %-6s %-12s %-9s %-9s %-6s %10s %10s %10s" % (
        "runs", "inputs", "store", "kind", "collector", "copy", "run (us)", "floor", "overhead"))
    for count, runs in ((10_000, RUNS), (100_000, 3)):
        floors = {}
        for inputs, store_name, parameter_set in rows:
            make_store = stores[store_name]
            variants = ((False, False), (True, False), (False, True), (True, True))
            if inputs:  # the failing runs cost the same whatever the inputs
                variants = ((False, False), (False, True))
            for failing, paused in variants:
                targets = paths(count, failing)

                def framework():
                    store = make_store()
                    task = Task("|scene", [])
                    add = task.results.add
                    if paused:
                        gc.disable()
                    try:
                        for path in targets:
                            add(Result(path, Trivial, parameter_set, store, op))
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
                            check.check(path, parameter_set)
                        except ValidationError:
                            pass

                run = median(framework, runs) / count * 1e6
                if failing not in floors:
                    floors[failing] = median(floor, runs) / count * 1e6
                base = floors[failing]
                print("%-8d %-6d %-12s %-9s %-9s %-6s %10.3f %10.3f %10.3f" % (
                    count, inputs, store_name, "10% fail" if failing else "pass",
                    "paused" if paused else "on",
                    "free" if isinstance(parameter_set, FreeCopy) else "clone", run, base,
                    run - base))
                figure("%d runs, %d inputs, %s, %s, collector %s%s" % (
                    count, inputs, store_name, "10%% fail" if failing else "pass",
                    "paused" if paused else "on",
                    ", free copy" if isinstance(parameter_set, FreeCopy) else ""), run / 1e6)
    print()
    print("parts timed alone, per run (us):")
    for inputs, task in tasks.items():
        print("  parameter-set copy (Task.clone), %d inputs, collector paused  %.3f"
              % (inputs, per_call(task.clone, 100_000, paused=True)))
    Checks = core._Statistics.Type.Checks
    made = per_call(lambda: Checks(1.0, 0.5, "Trivial", "pass"))
    print("  record (_Statistics.Type.Checks)                              %.3f" % made)
    figure("record (_Statistics.Type.Checks)", made / 1e6)
    store = core._Statistics(Env(os.path.join(folder, "alone.json")))
    record = Checks(1.0, 0.5, "Trivial", "pass")
    added = per_call(lambda: store.add(record))
    print("  _Statistics.add                                               %.3f" % added)
    figure("_Statistics.add", added / 1e6)


if __name__ == "__main__":
    main()
