"""The Api facade: construction, and a whole validation run with the framework's share.

    CORE_MODULE_DIR=build/default/python /usr/bin/python3 bench/bench_api.py [objects]

Construction: an Api over a temporary environment holding 50 project files (each with
two records of three rules) and a check directory of 30 check modules (one check class
each), median of several constructions; each construction reads the settings, the
statistics, every project file, and imports every check module again.

Validation: selection mode over a generated scene of 100,000 objects (all selected) with
10 trivial checks enabled, so one run makes 1,000,000 results. The framework's share is
the run's time less the time the checks' own bodies take (measured by calling the same
check method on one instance as often, in a plain loop) and less the statistics write,
per result. The statistics file write (one record per result) is shown on its own.
"""
import gc
import os
import statistics
import sys
import tempfile
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [os.environ.get("CORE_MODULE_DIR", str(ROOT / "build" / "default" / "python")),
                str(ROOT / "tests")]

import core  # noqa: E402
from support.api_env import TempEnvironment, node, record, rule, write_project  # noqa: E402
from support.fake_operator import FakeOperator, generate_scene  # noqa: E402

CHECK_MODULE = '''
import core


class _Base(core.Check.Base):
    pass


class Trivial{n}(_Base):
    class_id = "trivial_{n:02d}"
    long_name = short_name = "Trivial {n:02d}"
    category = "object"
    sort_index = {n}

    def check(self, path, parameters):
        pass
'''


def check_package(folder, count):
    folder.mkdir()
    (folder / "__init__.py").write_text("")
    for n in range(count):
        (folder / f"bench_check_{n:02d}.py").write_text(CHECK_MODULE.format(n=n))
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
        start = time.perf_counter()
        api = core.Api(op, env, checks=module)
        times.append(time.perf_counter() - start)
        api.shutdown()
    assert len(api.project.get_headers()) == 50
    assert len(list(api.validator.checklist.workspace)) == 30
    return statistics.median(times)


def validation(tmp, objects, checks=10):
    env = TempEnvironment(tmp / "env2")
    module = check_package(tmp / "bench_checks2", checks)
    scene = generate_scene(objects)
    op = FakeOperator(scene, selection=list(scene.types), log=False)
    api = core.Api(op, env, checks=module)
    for control in api.validator.checklist.workspace:
        control.enabled = True

    writes = []
    write = api.statistics.write

    def timed_write():
        start = time.perf_counter()
        write()
        writes.append(time.perf_counter() - start)

    api.statistics.write = timed_write
    start = time.perf_counter()
    api.validator.start()
    total = time.perf_counter() - start
    results = sum(len(task.results) for task in api.validator.queue)
    assert results == objects * checks, results

    # The checks' own bodies, called as often in a plain loop.
    control = next(iter(api.validator.checklist.workspace))
    instance, parameters = control.check(), next(iter(control.parameters))
    paths = list(scene.types)
    start = time.perf_counter()
    for _ in range(checks):
        for path in paths:
            instance.check(path, parameters)
    bodies = time.perf_counter() - start

    # The result objects alone (each runs its check and adds its statistics record),
    # made and kept in a plain loop with the collector off, as the run makes them.
    result_cls = core.Check._Queue.Task.Result
    gc.disable()
    try:
        kept = []
        start = time.perf_counter()
        for path in paths:
            kept.append(result_cls(path, control.check, parameters, api.statistics, op, single=True))
        made = (time.perf_counter() - start) / len(paths)
        del kept
    finally:
        gc.enable()
    return total, results, bodies, writes[0], made


def main():
    objects = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    with tempfile.TemporaryDirectory() as folder:
        tmp = Path(folder)
        built = construction(tmp)
        print(f"construction with 50 project files and 30 check modules: {built * 1000:.1f} ms "
              f"(goal 300 ms)")
        total, results, bodies, write, made = validation(tmp, objects)
        share = (total - bodies - write) / results
        print(f"validation of {objects:,} objects x 10 trivial checks = {results:,} results: "
              f"{total:.2f} s")
        print(f"  check bodies {bodies:.2f} s, statistics write {write:.2f} s, "
              f"framework {share * 1e6:.2f} us per result (goal 2 us)")
        print(f"  of which one result object (check instance, parameter copy, statistics record) "
              f"{made * 1e6:.2f} us, planning and the run loop {(share - made) * 1e6:.2f} us")


if __name__ == "__main__":
    main()
