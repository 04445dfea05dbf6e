"""The figures a benchmark prints, by name, for `bench/compare.sh`.

A benchmark calls `figure(name, value)` for each figure it prints (a time in seconds, or
a ratio with `unit="x"`); when CORE_BENCH_FIGURES names a file, each figure is appended
to it as one JSON line, and otherwise nothing happens. `clock()` is the benchmarks'
timer: the wall clock, or the process's processor time when CORE_BENCH_CLOCK=cpu (which
`bench/compare.sh` sets, so that other work on the machine shows less in the figures).
"""
import json
import os
import time

clock = time.process_time if os.environ.get("CORE_BENCH_CLOCK") == "cpu" else time.perf_counter


def figure(name, value, unit="s"):
    """Records the figure `name` (unique within the benchmark run)."""
    path = os.environ.get("CORE_BENCH_FIGURES")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"name": name, "value": value, "unit": unit}) + "\n")
