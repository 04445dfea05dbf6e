"""Cost of one access to a shared JSON file through _File.Json.AccessQueue: an uncontended
read and an uncontended read-modify-write (median and best of many), the hand-over wait, and
sustained contention: 8 processes in a loop on one file for a minute with the default
time-outs, showing the accesses of each process and the time-outs met (there should be none).

A process that has just released a file waits a moment (about 3 ms) before it takes the same
file again, so that other processes already waiting go first. The uncontended figures leave
that wait out: the accesses go round several files, and a file is taken again only when at
least SPACING has passed since this process released it (the pause is not timed). The
hand-over wait is shown on its own line: back-to-back accesses to one file, less the spaced
access.

Its times are wall-clock times whatever the benchmarks' clock (an access waits for the others).

Run: PYTHONPATH=build/default/python /usr/bin/python3 bench/bench_access_queue.py [folder]
     [--processes 8] [--seconds 60]
(the folder defaults to a new temporary one; give one on the file system to measure)
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from core import _File
from figures import figure

SETTINGS = {
    "version": 4,
    "list": {f"check_{i}": {"enabled": True, "parameters": [0.5, 30, "name"]} for i in range(40)},
    "workspace": {"check_updates": True, "mode": 0},
}

CONTENDER = """
import sys, time
from core import Error, _File
path, seconds = sys.argv[1], float(sys.argv[2])
while time.time() < float(sys.argv[3]):
    time.sleep(0.001)
end, done, timeouts, longest = time.monotonic() + seconds, 0, 0, 0.0
while time.monotonic() < end:
    start = time.monotonic()
    try:
        with _File.Json.AccessQueue(path, write=True) as data:
            data["n"] = data.get("n", 0) + 1
        done += 1
    except Error.AccessQueueTimeout:
        timeouts += 1
    longest = max(longest, time.monotonic() - start)
print(done, timeouts, longest)
"""


SPACING = 0.005  # seconds between this process's release of a file and its next access
FILES = 16


def one_access(path, write):
    start = time.perf_counter()
    with _File.Json.AccessQueue(path, write=write) as data:
        data["n"] = data.get("n", 0) + 1
    return time.perf_counter() - start


def spaced_ms(paths, write, count):
    """Median and best ms of `count` accesses going round `paths`, each file taken again no
    sooner than SPACING after its release."""
    times, released = [], {}
    for i in range(count):
        path = paths[i % len(paths)]
        wait = released.get(path, 0.0) + SPACING - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        times.append(one_access(path, write))
        released[path] = time.monotonic()
    return statistics.median(times) * 1e3, min(times) * 1e3


def back_to_back_ms(path, write, count):
    """Median and best ms of `count` accesses to one file, one right after the other."""
    times = [one_access(path, write) for _ in range(count)]
    return statistics.median(times) * 1e3, min(times) * 1e3


def contended(path, processes, seconds):
    _File.Json.write(path, dict(SETTINGS, n=0))
    start_at = time.time() + 1.0  # every process has started by then
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", CONTENDER, path, str(seconds), str(start_at)],
                              stdout=subprocess.PIPE, text=True, env=env)
             for _ in range(processes)]
    results = [p.communicate()[0].split() for p in procs]
    counts = [int(r[0]) for r in results]
    timeouts = sum(int(r[1]) for r in results)
    longest = max(float(r[2]) for r in results)
    final = _File.Json.read(path)["n"]
    return counts, timeouts, longest, final


def main(count=2000):
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", nargs="?")
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=60.0)
    options = parser.parse_args()
    processes, seconds = options.processes, options.seconds
    folder = options.folder or tempfile.mkdtemp(prefix="bench-queue-")
    paths = [os.path.join(folder, f"settings_{i:02d}.json") for i in range(FILES)]
    for path in paths:
        _File.Json.write(path, SETTINGS)
    path = paths[0]
    spaced_ms(paths, False, 50)  # warm up
    print(f"file: {path} ({os.path.getsize(path)} bytes), {FILES} such files")
    spaced = {}
    for name, write in (("uncontended read", False), ("uncontended write", True)):
        median, best = spaced[write] = spaced_ms(paths, write, count)
        figure(name, median / 1e3)
        print(f"{name:<20} median {median:7.3f} ms   best {best:7.3f} ms   ({count} accesses "
              f"over {FILES} files, each file again no sooner than {SPACING * 1e3:.0f} ms after "
              f"its release)")
    back_count = count // 4
    for name, write in (("read", False), ("write", True)):
        median, best = back_to_back_ms(path, write, back_count)
        figure("back-to-back " + name, median / 1e3)
        print(f"hand-over wait ({name}): back-to-back on one file median {median:7.3f} ms, of "
              f"which waiting {median - spaced[write][0]:6.3f} ms ({back_count} accesses)")
    _File.Json.write(path, SETTINGS)
    counts, timeouts, longest, final = contended(path, processes, seconds)
    total = sum(counts)
    figure("contended accesses per second", total / seconds, "/s")
    print(f"{processes} processes contending for {seconds:.0f} s: {total} accesses, "
          f"{total / seconds:.0f} per second")
    print(f"  accesses per process: {', '.join(map(str, counts))} "
          f"(fewest {min(counts)}, most {max(counts)})")
    print(f"  time-outs: {timeouts}; longest access {longest * 1e3:.0f} ms; "
          f"counter {'matches' if final == total else 'DIFFERS: %d' % final}")


if __name__ == "__main__":
    main()
