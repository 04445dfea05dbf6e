"""The Api facade: construction, and a whole validation run with the framework's share.

    CORE_MODULE_DIR=build/default/python /usr/bin/python3 bench/bench_api.py [objects]

Construction: an Api over a temporary environment holding 50 project files (each with
two records of three rules) and a check directory of 30 check modules (one check class
each), median of several constructions; each construction reads the settings, the
statistics, every project file, and imports every check module again.

Validation: selection mode over a generated scene of 100,000 objects (all selected) with
10 trivial checks enabled, so one run makes 1,000,000 results. It runs three times, each
in a fresh child process, with checks that declare 0, 2 (`IntRange`, `Switch`) or 5
(`IntRange`, `Switch`, `FloatRange`, `RegEx`, a `TextMatchList` of three) inputs; every
result copies its parameter task, so the inputs show in each result's cost.

Per set of inputs:
- run: the time of `api.validator.start()` with the statistics file write left out (the
  write is timed on its own right after the run, over the same records);
- framework: the run less the checks' own bodies (the same check method called as often on
  one instance in a plain loop), per result;
- bytes: the process's resident memory after the run less before it, per result (the
  results, their check instances, buffers and parameter copies, and the statistics
  records that the store keeps);
- of the framework's share: one result object (made and kept in a plain loop with the
  collector paused, as the run makes them); the collector's pass when the run's pause ends
  (the run holds the collector off, so its first collection afterwards walks every object
  the run made; timed through `gc.callbacks`); and the rest, planning and the run loop;
- a full collection (`gc.collect()`) right after the run, which a host pays sooner or later
  while the results are kept.
"""
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [os.environ.get("CORE_MODULE_DIR", str(ROOT / "build" / "default" / "python")),
                str(ROOT / "tests")]

import core  # noqa: E402
from support.api_env import TempEnvironment, node, record, rule, write_project  # noqa: E402
from support.fake_operator import FakeOperator, generate_scene  # noqa: E402
from figures import clock, figure  # noqa: E402

CHECKS = 10

# The inputs each check declares, by their number.
INPUTS = {
    0: "",
    2: 'P.IntRange("limit", value=10), P.Switch("strict", enabled=True)',
    5: 'P.IntRange("limit", value=10), P.Switch("strict", enabled=True), '
       'P.FloatRange("ratio", value=0.25), P.RegEx("pattern", text="^geo_"), '
       'P.TextMatchList("names", [P.TextMatch(t) for t in ("body", "head", "tail")])',
}
LABELS = {0: "no inputs", 2: "IntRange, Switch",
          5: "IntRange, Switch, FloatRange, RegEx, TextMatchList of 3"}

CHECK_MODULE = '''
import core

P = core.Parameters


class _Base(core.Check.Base):
    pass


class Trivial{n}(_Base):
    class_id = "trivial_{n:02d}"
    long_name = short_name = "Trivial {n:02d}"
    category = "object"
    sort_index = {n}

    @staticmethod
    def parameters():
        return P.Block({inputs})

    def check(self, path, parameters):
        pass
'''


def check_package(folder, count, inputs=0):
    folder.mkdir()
    (folder / "__init__.py").write_text("")
    for n in range(count):
        (folder / f"bench_check_{n:02d}.py").write_text(
            CHECK_MODULE.format(n=n, inputs=INPUTS[inputs]))
    module = types.ModuleType(folder.name)
    module.__file__ = str(folder / "__init__.py")
    return module


def projects(env, count):
    for n in range(count):
        rules = [rule(f"{n:08x}{r:08x}", f"rule{r}", regex="r", types=["mesh"],
                      checks={f"trivial_{r:02d}": None}) for r in range(3)]
        form = record(rules=rules, pattern=[node(rules[0]["stamp"], node(rules[1]["stamp"]))])
        write_project(env, f"Project {n:02d}", records={100 + n: form, 200 + n: form},
                      filename=f"project_{n:02d}_{n:08x}.json")


def construction(tmp):
    env = TempEnvironment(tmp / "env")
    projects(env, 50)
    module = check_package(tmp / "bench_checks", 30)
    op = FakeOperator(log=False)
    times = []
    for _ in range(7):
        start = clock()
        api = core.Api(op, env, checks=module)
        times.append(clock() - start)
        api.shutdown()
    assert len(api.project.get_headers()) == 50
    assert len(list(api.validator.checklist.workspace)) == 30
    return statistics.median(times)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class CollectorTimer:
    """The time the cyclic collector spends while installed, through `gc.callbacks`."""

    def __init__(self):
        self.spent = 0.0
        self._start = None

    def __call__(self, phase, info):
        if phase == "start":
            self._start = clock()
        elif self._start is not None:
            self.spent += clock() - self._start
            self._start = None

    def __enter__(self):
        gc.callbacks.append(self)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self)


def validation(tmp, objects, inputs, checks=CHECKS):
    """One validation run in this process; the figures as a dict."""
    env = TempEnvironment(tmp / "env2")
    module = check_package(tmp / "bench_checks2", checks, inputs)
    scene = generate_scene(objects)
    op = FakeOperator(scene, selection=list(scene.types), log=False)
    api = core.Api(op, env, checks=module)
    for control in api.validator.checklist.workspace:
        control.enabled = True

    # The statistics file write is left out of the run and timed after it.
    write = api.statistics.write
    api.statistics.write = lambda: None
    gc.collect()
    before = resident_bytes()
    with CollectorTimer() as collector:
        start = clock()
        api.validator.start()
        total = clock() - start
    after = resident_bytes()
    results = sum(len(task.results) for task in api.validator.queue)
    assert results == objects * checks, results
    assert all(r.status == "pass" for r in next(iter(api.validator.queue)).results)
    start = clock()
    gc.collect()
    full_collection = clock() - start
    start = clock()
    write()
    written = clock() - start

    # The checks' own bodies, called as often in a plain loop.
    control = next(iter(api.validator.checklist.workspace))
    instance, parameters = control.check(), next(iter(control.parameters))
    assert len(list(parameters)) == inputs
    paths = list(scene.types)
    start = clock()
    for _ in range(checks):
        for path in paths:
            instance.check(path, parameters)
    bodies = clock() - start

    # The result objects alone (each runs its check and adds its statistics record),
    # made and kept in a plain loop with the collector paused, as the run makes them.
    result_cls = core.Check._Queue.Task.Result
    gc.disable()
    try:
        kept = []
        start = clock()
        for path in paths:
            kept.append(result_cls(path, control.check, parameters, api.statistics, op, single=True))
        made = (clock() - start) / len(paths)
        del kept
    finally:
        gc.enable()
    api.shutdown()
    return {"total": total, "results": results, "bodies": bodies, "write": written,
            "made": made, "collector": collector.spent, "full": full_collection,
            "bytes": (after - before) / results}


def child(objects, inputs):
    with tempfile.TemporaryDirectory() as folder:
        print(json.dumps(validation(Path(folder), objects, inputs)))


def run_child(objects, inputs):
    out = subprocess.run([sys.executable, __file__, "--child", str(objects), str(inputs)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    objects = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    with tempfile.TemporaryDirectory() as folder:
        built = construction(Path(folder))
    print(f"construction with 50 project files and 30 check modules: {built * 1000:.1f} ms "
          f"(goal 300 ms)")
    figure("construction", built)
    print(f"validation of {objects:,} objects x {CHECKS} trivial checks = "
          f"{objects * CHECKS:,} results, statistics write left out (each set in a new process):")
    shares = {}
    for inputs in INPUTS:
        f = run_child(objects, inputs)
        results = f["results"]
        share = (f["total"] - f["bodies"]) / results
        shares[inputs] = share
        made, collector = f["made"], f["collector"] / results
        print(f"  {inputs} inputs ({LABELS[inputs]}):")
        print(f"    run {f['total']:.2f} s, check bodies {f['bodies']:.2f} s: framework "
              f"{share * 1e6:.2f} us per result (goal 2 us), {f['bytes']:.0f} bytes per result")
        print(f"    of which one result object (check instance, buffer, parameter copy, "
              f"statistics record) {made * 1e6:.2f} us,")
        print(f"    the collector's pass when the run's pause ends {collector * 1e6:.2f} us, "
              f"planning and the run loop {(share - made - collector) * 1e6:.2f} us")
        print(f"    full collection after the run {f['full']:.2f} s; "
              f"statistics file write {f['write']:.2f} s")
        figure("%d inputs: run" % inputs, f["total"])
        figure("%d inputs: framework per result" % inputs, share)
        figure("%d inputs: statistics write" % inputs, f["write"])
        figure("%d inputs: bytes per result" % inputs, f["bytes"], "B")
    print(f"  5 inputs / no inputs, framework per result: {shares[5] / shares[0]:.2f} "
          f"(goal: about 2 at most)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
