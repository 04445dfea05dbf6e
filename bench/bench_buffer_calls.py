"""The cost of one call of the scene buffer, which holds the buffer for the call against scans
of other threads.

    CORE_MODULE_DIR=build/default/python /usr/bin/python3 bench/bench_buffer_calls.py [calls]

Over a buffer of 4 hierarchies, the time per call (median of several loops of `calls` calls,
100,000 by default) of calls that read it (`get()`, `bucket in buffer`, `exists()`) and one
that changes it (`rename()` to the same text), from a thread that holds nothing, and of
`get()` made from inside a scan of the buffer (a host method of the scan), where the call
goes on inside the scan's turn.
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


def per_call(call):
    times = []
    for _ in range(LOOPS):
        start = clock()
        for _ in range(CALLS):
            call()
        times.append((clock() - start) / CALLS)
    return statistics.median(times)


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


if __name__ == "__main__":
    main()
