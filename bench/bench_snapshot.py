"""Uploading a generated scene into the snapshot, against the bare cost of the host calls.

    CORE_MODULE_DIR=build/default/python /usr/bin/python3 bench/bench_snapshot.py [objects]
    CORE_MODULE_DIR=build/default/python /usr/bin/python3 bench/bench_snapshot.py shapes

The floor is a plain Python loop that asks the same fake operator the same questions
(object_exists, name_from_path, get_type, get_parent, get_children for every object, in
walk order) and keeps nothing. The upload asks exactly those questions and keeps every
answer in the snapshot's five dictionaries; "tables alone" is the cost of filling five
empty dictionaries with as many entries at C speed (dict.update), with no host call, so
"floor + tables" is what any upload that keeps the specified tables must pay.

`shapes` measures only the first walk, the upload into an emptied snapshot (`offload()`,
then `upload()`), of two scenes that a scan meets: a wide one (200 selected groups of 150
meshes each, 30,200 objects) and a deep one (50 selected chains of 200 transforms, 10,000
objects); the best of 5 walks of each, one after the other, as a scan's walk would be timed
alone (no other walk in between that evicts the caches).

The headline compares like with like: the upload into an emptied snapshot (after
`offload()`, as a scan does after erasing the buffer) against the same walk written in
plain Python (recursive) into five emptied dictionaries. Both empty their tables before
the timer starts, they run interleaved (one of each, then again), and both report the best
and the median of the same number of runs. "upload over the previous content" uploads the
same roots again without emptying first (the snapshot then writes its tables over in
place), shown on its own line. Other figures are medians of several runs; page faults are
counted per run (on a virtual machine a fault on fresh memory can cost tens of
microseconds).
"""
import gc
import os
import resource
import statistics
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [os.environ.get("CORE_MODULE_DIR", str(ROOT / "build" / "default" / "python")),
                str(ROOT / "tests")]

import core  # noqa: E402
from support.fake_operator import FakeOperator, FakeScene, generate_scene  # noqa: E402
from figures import clock, figure  # noqa: E402

RUNS = 7


def median_time(fn, runs=RUNS, setup=None):
    """Median seconds and median minor page faults of `runs` calls of `fn`."""
    times, faults = [], []
    for _ in range(runs):
        if setup:
            setup()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        start = clock()
        fn()
        times.append(clock() - start)
        faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
    return statistics.median(times), statistics.median(faults)


def interleaved(pairs, runs=RUNS):
    """Runs each (setup, fn) of `pairs` once per round, `runs` rounds; per pair the best and
    the median seconds and the median minor page faults."""
    times = [[] for _ in pairs]
    faults = [[] for _ in pairs]
    for _ in range(runs):
        for index, (setup, fn) in enumerate(pairs):
            setup()
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            start = clock()
            fn()
            times[index].append(clock() - start)
            faults[index].append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
    return [(min(t), statistics.median(t), statistics.median(f)) for t, f in zip(times, faults)]


def fill_tables(tables, columns, order):
    for table, column in zip(tables, columns):
        table.update(zip(order, column))


class PyQueries:
    """The snapshot's object_exists written in Python, for comparison."""

    def __init__(self, exists):
        self._exists = exists

    def object_exists(self, path):
        return self._exists.get(path, False)


def floor(op, order):
    exists, name, type_, parent, children = (op.object_exists, op.name_from_path, op.get_type,
                                             op.get_parent, op.get_children)
    for path in order:
        if exists(path):
            name(path)
            type_(path)
            parent(path)
            children(path)


def python_walk(op, roots, tables):
    """The upload written in plain Python (recursive), for comparison; fills `tables`."""
    exists_t, name_t, type_t, parent_t, children_t = tables

    def walk(paths):
        for path in paths:
            state = op.object_exists(path)
            exists_t[path] = state
            if not state:
                continue
            name_t[path] = op.name_from_path(path)
            type_t[path] = op.get_type(path)
            parent_t[path] = op.get_parent(path)
            children_t[path] = op.get_children(path) or []
            walk(children_t[path])

    walk(roots)


def shaped_scene(shape):
    """(scene, roots) of the `shapes` run: "wide" or "deep"."""
    scene = FakeScene()
    if shape == "wide":
        for g in range(200):
            group = scene.add("group%d" % g)
            for m in range(150):
                scene.add("mesh%d" % m, "mesh", group)
    else:
        for c in range(50):
            node = scene.add("chain%d" % c)
            for level in range(199):
                node = scene.add("link%d" % level, parent=node)
    return scene, list(scene.top)


def shapes():
    """The first walk of a wide and of a deep scene, best of 5 each."""
    for shape in ("wide", "deep"):
        scene, roots = shaped_scene(shape)
        op = FakeOperator(scene, log=False)
        virtual = core.Scene._Virtual(op)
        virtual.upload(roots)  # warm-up
        assert len(virtual._exists) == len(scene.types)
        best = []
        for _ in range(5):
            virtual.offload()
            start = clock()
            virtual.upload(roots)
            best.append(clock() - start)
        n = len(scene.types)
        print("first walk of the %s scene (%d objects): best %.1f ms, %.0f ns/object"
              % (shape, n, min(best) * 1e3, min(best) / n * 1e9))
        figure("first walk of the %s scene" % shape, min(best))


def main():
    if sys.argv[1:] == ["shapes"]:
        shapes()
        return
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    scene = generate_scene(total)
    op = FakeOperator(scene, log=False)
    roots = list(scene.top)
    order = scene.walk()
    sys.setrecursionlimit(max(10_000, sys.getrecursionlimit()))

    virtual = core.Scene._Virtual(op)
    virtual.upload(roots)  # warm-up
    assert len(virtual._exists) == total

    t_floor, f_floor = median_time(lambda: floor(op, order))
    t_upload, f_upload = median_time(lambda: virtual.upload(roots))
    tables = [{} for _ in range(5)]
    columns = [virtual._exists.values(), virtual._name.values(), virtual._type.values(),
               virtual._parent.values(), virtual._children.values()]
    columns = [list(c) for c in columns]
    t_tables, f_tables = median_time(lambda: fill_tables(tables, columns, order),
                                     setup=lambda: [t.clear() for t in tables])
    py_tables = [{} for _ in range(5)]
    python_walk(op, roots, py_tables)  # warm-up
    assert len(py_tables[0]) == total
    (b_empty, t_empty, f_empty), (b_python, t_python, f_python) = interleaved([
        (virtual.offload, lambda: virtual.upload(roots)),
        (lambda: [t.clear() for t in py_tables], lambda: python_walk(op, roots, py_tables)),
    ])

    print("scene: %d objects in %d hierarchies (widest %d children, deepest %d levels)"
          % (total, len(roots), max(len(c) for c in scene.children.values()),
             max(p.count("|") for p in order)))
    row = "%-48s %8.1f ms  %6d faults"
    print(row % ("floor (plain loop asking the fake operator)", t_floor * 1e3, f_floor))
    print(row % ("tables alone (five dict fills at C speed)", t_tables * 1e3, f_tables))
    print(row % ("upload over the previous content (in place)", t_upload * 1e3, f_upload))
    print("interleaved, %d runs each, both into emptied tables:" % RUNS)
    both = "  %-46s best %8.1f ms  median %8.1f ms  %6d faults"
    print(both % ("upload (Scene._Virtual.upload)", b_empty * 1e3, t_empty * 1e3, f_empty))
    print(both % ("the same walk written in Python", b_python * 1e3, t_python * 1e3, f_python))
    figure("floor", t_floor)
    figure("upload over the previous content", t_upload)
    figure("upload into an emptied snapshot", t_empty)
    figure("the same walk in Python", t_python)
    print("upload / Python walk       = %.2f best, %.2f median"
          % (b_empty / b_python, t_empty / t_python))
    print("upload / floor             = %.2f (median)" % (t_empty / t_floor))
    print("upload / (floor + tables)  = %.2f (median)" % (t_empty / (t_floor + t_tables)))
    print("Python walk / floor        = %.2f (median)" % (t_python / t_floor))
    print("in place / (floor + tables) = %.2f (median)" % (t_upload / (t_floor + t_tables)))

    # Repeated queries on the snapshot.
    n = len(order)
    t_exists, _ = median_time(lambda: [virtual.object_exists(p) for p in order])
    d = virtual._exists
    t_dict, _ = median_time(lambda: [d.get(p, False) for p in order])
    py = PyQueries(d)
    t_py, _ = median_time(lambda: [py.object_exists(p) for p in order])
    t_locations, _ = median_time(lambda: virtual.get_locations(order))
    print("object_exists from a Python loop: %4.0f ns/query (dict.get in the loop: %.0f ns;"
          " a Python method: %.0f ns)" % (t_exists / n * 1e9, t_dict / n * 1e9, t_py / n * 1e9))
    figure("object_exists per query", t_exists / n)
    figure("get_locations of every object", t_locations)
    print("get_locations of every object:    %4.0f ns/object (one call, %.1f ms)"
          % (t_locations / n * 1e9, t_locations * 1e3))
    layer = max(scene.children.values(), key=len)
    t_layer, _ = median_time(lambda: [virtual.get_locations(layer) for _ in range(200)])
    print("get_locations of a %d-object layer, 200 times: %4.0f ns/object"
          % (len(layer), t_layer / (200 * len(layer)) * 1e9))


if __name__ == "__main__":
    gc.collect()
    main()
