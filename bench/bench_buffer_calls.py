"""The cost of one call of the scene buffer, which takes the buffer for a change against the
changes and scans of other threads.

    CORE_MODULE_DIR=build/default/python /usr/bin/python3 bench/bench_buffer_calls.py \
        [calls [buckets ...]]

Over a buffer of 4 hierarchies, the time per call (median of several loops of `calls` calls,
100,000 by default) of calls that read it (`get()`, `bucket in buffer`, `exists()`) and one
that changes it (`rename()` to the same text, which changes no name), from a thread that holds nothing, and of
`get()` made from inside a scan of the buffer (a host method of the scan), where the call
goes on inside the scan's turn.

For each number of `buckets` given (1,000, 10,000 and 50,000 are the sizes to watch), over a
buffer of that many one-mesh hierarchies: the reads, the changes of one bucket (`_clear` of
the first bucket and `remove` of it, each with the `add` that puts it back at the end), a
`rename()` of every bucket and back, and the changes of the whole buffer (`set` of its own
buckets, `load()` of its stored copy, `erase()` with the `add` that fills it again).
"""
import logging
import os
import statistics
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [os.environ.get("CORE_MODULE_DIR", str(ROOT / "build" / "default" / "python")),
                str(ROOT / "tests")]

import core  # noqa: E402
from support.api_env import TempEnvironment, node, record, rule, write_project  # noqa: E402
from support.fake_operator import FakeOperator, scene_from_text  # noqa: E402
from figures import clock, figure  # noqa: E402

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
SIZES = [int(size) for size in sys.argv[2:]]
LOOPS = 5
SCENE = "\n".join(f"grp_{g} : transform\n" + "".join(f"  mesh_{g}{m} : mesh\n" for m in range(3))
                  for g in range(4))


def make_api(folder):
    env = TempEnvironment(os.path.join(folder, "env"))
    write_project(env, "Props", records={100: record(
        rules=[rule("9000000000000001", "group", regex="grp_", types=["transform"]),
               rule("9000000000000002", "mesh", types=["mesh"], range=(1, 10))],
        pattern=[node("9000000000000001", node("9000000000000002"))])})
    host = FakeOperator(scene_from_text(SCENE), selection=[f"|grp_{g}" for g in range(4)],
                        log=False)
    api = core.Api(host, env)
    api.settings.check.mode = core.Constants.Check.Mode.Project
    assert api.scene.scanner.upload_buffer() is True
    return api, host


def per_call(call, calls=None):
    calls = calls or CALLS
    times = []
    for _ in range(LOOPS):
        start = clock()
        for _ in range(calls):
            call()
        times.append((clock() - start) / calls)
    return statistics.median(times)


def sized(size):
    """A buffer of `size` one-mesh hierarchies over a host that stores it, and its buckets."""
    host = FakeOperator(scene_from_text("grp_0 : transform\n"), selection=[], log=False)
    buffer = core.Scene._Buffer(host, core.Scene._Virtual(host), None)
    Joint, Bucket = core.Scene._Buffer.DataJoint, core.Scene._Buffer.DataBucket
    buffer.add([Bucket(Joint("9000000000000001", f"grp_{n}", f"|grp_{n}", "group", [
        Joint("9000000000000002", f"mesh_{n}", f"|grp_{n}|mesh_{n}", "mesh")]))
        for n in range(size)])
    buffer.update()
    return buffer


def measure_sized(size):
    buffer = sized(size)
    bucket = buffer.get()[0]
    # Few calls of the costly ones, so that a loop stays short at 50,000 buckets.
    few = max(3, min(CALLS, 2_000_000 // size))
    whole = max(3, min(CALLS, 200_000 // size))

    def rotate_clear():
        first = buffer._data[0]
        buffer._clear([first])
        buffer.add([first])

    def rotate_remove():
        first = buffer._data[0]
        buffer.remove(first)
        buffer.add([first])

    def erase_and_fill():
        items = buffer.get()
        buffer.erase()
        buffer.add(items)

    calls = [
        ("get()", buffer.get, few),
        ("bucket in buffer", lambda: bucket in buffer, few),
        ("exists()", buffer.exists, CALLS),
        ("get_checked()", buffer.get_checked, few),
        ("_clear() of one bucket and add() back", rotate_clear, few),
        ("remove() of one bucket and add() back", rotate_remove, few),
        ("rename() of every bucket and back",
         lambda: (buffer.rename("grp_", "grp-"), buffer.rename("grp-", "grp_")), whole),
        ("set() of its own buckets", lambda: buffer.set(buffer.get()), whole),
        ("load()", buffer.load, whole),
        ("erase() and add() back", erase_and_fill, whole),
    ]
    print(f"a buffer of {size:,} buckets, median of {LOOPS} loops")
    for name, call, count in calls:
        seconds = per_call(call, count)
        figure(f"{name} at {size}", seconds)
        print(f"  {name:<40} {seconds * 1e6:10.2f} us")


def main():
    import tempfile

    logging.basicConfig(handlers=[logging.NullHandler()], force=True)
    api, host = make_api(tempfile.mkdtemp())
    buffer = api.scene.buffer
    bucket = buffer.get()[0]
    calls = {
        "get()": buffer.get,
        "bucket in buffer": lambda: bucket in buffer,
        "exists()": buffer.exists,
        "rename() to the same text": lambda: buffer.rename("grp_", "grp_"),
    }
    print(f"one call of the buffer, {CALLS:,} calls a loop, median of {LOOPS} loops")
    for name, call in calls.items():
        seconds = per_call(call)
        figure(name, seconds)
        print(f"  {name:<28} {seconds * 1e9:8.0f} ns")

    inside = []
    original = host.get_children

    def get_children(path):                     # the scan's host method reads the buffer
        if not inside:
            inside.append(per_call(buffer.get))
        return original(path)
    host.get_children = get_children
    assert api.scene.scanner.upload_buffer() is True
    figure("get() inside a scan", inside[0])
    print(f"  {'get() inside a scan':<28} {inside[0] * 1e9:8.0f} ns")
    for size in SIZES:
        measure_sized(size)


if __name__ == "__main__":
    main()
