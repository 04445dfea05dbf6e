"""Cost of the statistics store: adding check-run records and writing them into a new file, and
merging memory into a file of many records written by another process (best of a few runs, at
several sizes, so that the growth with the record count shows).

The write of the records held in memory is set against `json.dumps` of the same records (the
standard library's encoder in C, without indentation), which the write should not exceed: at
100,000 records that is the memory a long session holds, written again at every validation.

The memory a held record costs is measured in new processes that add 100,000 records as
validations add them (the check's name and result shared, the times new floats): the Python
objects that stay (tracemalloc) and the growth of the process's resident memory, each per
record; and the growth when the file is written after every 1,000 records, as validations do
(each write reads the whole file into objects, merges and writes it, and the process keeps
what that took).

Run: PYTHONPATH=build/default/python /usr/bin/python3 bench/bench_statistics.py [folder]
     [--no-memory]
(the folder defaults to a new temporary one; --no-memory leaves the memory figures out)
"""
import json
import os
import subprocess
import sys
import tempfile

from core import _Statistics
from figures import clock, figure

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
    adds, writes, dumps = [], [], []
    for r in range(rounds):
        path = os.path.join(folder, "fresh-%d-%d.json" % (count, r))
        store = _Statistics(Env(path))
        records = [Checks(1700000000.0 + i, 0.01 * (i % 97), "Check %d" % (i % 40),
                          ("pass", "fail")[i % 2]) for i in range(count)]
        start = clock()
        for record in records:
            store.add(record)
        adds.append(clock() - start)
        start = clock()
        store.write()
        writes.append(clock() - start)
        start = clock()
        json.dumps(store._data, ensure_ascii=False)
        dumps.append(clock() - start)
        os.remove(path)
    return best(adds), best(writes), best(dumps)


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
        start = clock()
        with open(path, encoding="utf-8") as f:
            json.load(f)
        reads.append(clock() - start)
        start = clock()
        store.write()
        times.append(clock() - start)
    with open(path, encoding="utf-8") as f:
        assert len(json.load(f)["checks"]) == count + own
    return best(times), best(reads), os.path.getsize(path)


MEMORY = """
import os, sys, tracemalloc
from core import _Statistics
Checks = _Statistics.Type.Checks


class Env:
    def get_statistics_file(self):
        return sys.argv[1]


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


names = ["Check %d (Task 01)" % i for i in range(40)]
count, mode = 100_000, sys.argv[2]
writes = mode == "written"
store = _Statistics(Env())
store.write()
if mode == "objects":
    tracemalloc.start()
rss = resident()
for i in range(count):
    store.add(Checks(1700000000.0 + i * 0.001, 0.000123 * (i % 97), names[i % 40],
                     ("pass", "fail")[i % 2]))
    if writes and i % 1000 == 999:
        store.write()
if mode == "objects":
    print(tracemalloc.get_traced_memory()[0] / count)
else:
    print((resident() - rss) / count)
"""


def memory_per_record(folder):
    """Per record held: the Python objects, the resident memory without writes, and the
    resident memory when the file is written after every 1,000 records (as validations do)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return [float(subprocess.run([sys.executable, "-c", MEMORY,
                                  os.path.join(folder, "memory-%s.json" % mode), mode],
                                 env=env, check=True, stdout=subprocess.PIPE, text=True).stdout)
            for mode in ("objects", "resident", "written")]


def main():
    args = [a for a in sys.argv[1:] if a != "--no-memory"]
    folder = args[0] if args else tempfile.mkdtemp(prefix="bench-statistics-")
    print("add N check records, then write them into a new file (best of 5, of 3 at 100,000;"
          " json.dumps of the records held for reference):")
    for count in (2_500, 5_000, 10_000, 100_000):
        add_ms, write_ms, dumps_ms = add_and_write(folder, count, 3 if count > 10_000 else 5)
        print("  N=%6d  add %7.2f ms (%.2f us/record)   write %7.2f ms (%.2f us/record)"
              "   json.dumps %7.2f ms (write / json.dumps %.2f)"
              % (count, add_ms, add_ms * 1e3 / count, write_ms, write_ms * 1e3 / count,
                 dumps_ms, write_ms / dumps_ms))
        figure("add %d records" % count, add_ms / 1e3)
        figure("write %d held records" % count, write_ms / 1e3)
        figure("write %d / json.dumps" % count, write_ms / dumps_ms, "x")
    print("merge 1,000 records of memory into a file of N records another process wrote "
          "(best of 3; json.load of the file alone for reference):")
    for count in (25_000, 50_000, 100_000):
        write_ms, read_ms, size = merge_other_process(folder, count, 1_000)
        print("  N=%6d  write %7.1f ms (%.2f us/record)   json.load %6.1f ms   file %.1f MB"
              % (count, write_ms, write_ms * 1e3 / count, read_ms, size / 1e6))
        figure("merge 1000 into a file of %d" % count, write_ms / 1e3)
    if "--no-memory" in sys.argv:
        return
    objects, resident, written = memory_per_record(folder)
    print("memory per record held (100,000 added): Python objects %.0f bytes (tracemalloc), "
          "resident memory %.0f bytes; %.0f bytes when the file is written after each 1,000"
          % (objects, resident, written))
    figure("Python objects per record held", objects, "B")
    figure("resident memory per record held", resident, "B")
    figure("resident memory per record held, written after each 1000", written, "B")


if __name__ == "__main__":
    main()
