"""Cost of the statistics store: adding check-run records and writing them into a new file, and
merging memory into a file of many records written by another process (best of a few runs, at
several sizes, so that the growth with the record count shows).

Run: PYTHONPATH=build/default/python /usr/bin/python3 bench/bench_statistics.py [folder]
(the folder defaults to a new temporary one)
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from core import _Statistics

Checks = _Statistics.Type.Checks

WRITER = """
import json, sys
count, path = int(sys.argv[1]), sys.argv[2]
records = [{"name": "Check %d (Task 01)" % (i % 40), "result": ("pass", "fail")[i % 2],
            "timestamp": 1700000000.0 + i * 0.001, "speed": 0.000123 * (i % 97)}
           for i in range(count)]
data = {"validate": [], "checks": records, "exported": [], "feedback_sent": []}
with open(path, "w", encoding="utf-8") as f:
    json.dump(data, f, indent=2, ensure_ascii=False)
"""


class Env:
    def __init__(self, path):
        self.path = path

    def get_statistics_file(self):
        return self.path


def best(times):
    return min(times) * 1e3


def add_and_write(folder, count, rounds=5):
    adds, writes = [], []
    for r in range(rounds):
        path = os.path.join(folder, "fresh-%d-%d.json" % (count, r))
        store = _Statistics(Env(path))
        records = [Checks(1700000000.0 + i, 0.01, "Check %d" % (i % 40), "pass")
                   for i in range(count)]
        start = time.perf_counter()
        for record in records:
            store.add(record)
        adds.append(time.perf_counter() - start)
        start = time.perf_counter()
        store.write()
        writes.append(time.perf_counter() - start)
        os.remove(path)
    return best(adds), best(writes)


def merge_other_process(folder, count, own, rounds=3):
    path = os.path.join(folder, "shared-%d.json" % count)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    times, reads = [], []
    for _ in range(rounds):
        if os.path.exists(path):
            os.remove(path)
        store = _Statistics(Env(path))  # constructed before the other process wrote
        for i in range(own):
            store.add(Checks(1800000000.0 + i, 0.02, "Own %d" % i, "fail"))
        subprocess.run([sys.executable, "-c", WRITER, str(count), path], env=env, check=True)
        start = time.perf_counter()
        with open(path, encoding="utf-8") as f:
            json.load(f)
        reads.append(time.perf_counter() - start)
        start = time.perf_counter()
        store.write()
        times.append(time.perf_counter() - start)
    with open(path, encoding="utf-8") as f:
        assert len(json.load(f)["checks"]) == count + own
    return best(times), best(reads), os.path.getsize(path)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="bench-statistics-")
    print("add N check records, then write them into a new file (best of 5):")
    for count in (2_500, 5_000, 10_000):
        add_ms, write_ms = add_and_write(folder, count)
        print("  N=%6d  add %7.2f ms (%.2f us/record)   write %7.2f ms (%.2f us/record)"
              % (count, add_ms, add_ms * 1e3 / count, write_ms, write_ms * 1e3 / count))
    print("merge 1,000 records of memory into a file of N records another process wrote "
          "(best of 3; json.load of the file alone for reference):")
    for count in (25_000, 50_000, 100_000):
        write_ms, read_ms, size = merge_other_process(folder, count, 1_000)
        print("  N=%6d  write %7.1f ms (%.2f us/record)   json.load %6.1f ms   file %.1f MB"
              % (count, write_ms, write_ms * 1e3 / count, read_ms, size / 1e6))


if __name__ == "__main__":
    main()
