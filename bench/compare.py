"""Runs benchmarks against two builds of the module in alternating processes and prints,
for each figure, the median ratio NEW/OLD with its smallest and largest.

    /usr/bin/python3 bench/compare.py OLD_BUILD NEW_BUILD PAIRS BENCH[:ARG,...] ...

`bench/compare.sh` builds the two folders and calls this; see there. Each pair runs the
benchmark once on OLD, then once on NEW (ABAB...), each in a new process that loads the
module of its build (CORE_MODULE_DIR and PYTHONPATH both name it, so every benchmark
finds it, and the test-only module beside it). The benchmarks are this checkout's, for
both builds. A figure is what a benchmark records through `bench/figures.py`; the ratio
is taken within each pair, so a slow moment of the machine touches both sides of a pair.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent


def script_of(spec):
    """('bench_x.py' path, [args]) of a spec like 'snapshot', 'bench_snapshot.py:10000'."""
    name, _, args = spec.partition(":")
    name = name[:-3] if name.endswith(".py") else name
    name = name if name.startswith("bench_") else "bench_" + name
    path = BENCH / (name + ".py")
    if not path.is_file():
        sys.exit("compare: no benchmark %s" % path)
    return path, [a for a in args.split(",") if a]


def run(build, script, args, log):
    """The figures of one run of `script` on `build`: {name: (value, unit)}."""
    with tempfile.NamedTemporaryFile("r", suffix=".jsonl", delete=False) as out:
        figures_file = out.name
    env = dict(os.environ,
               CORE_MODULE_DIR=str(build / "python"),
               PYTHONPATH=os.pathsep.join([str(build / "python"), str(build / "testing")]),
               CORE_BENCH_FIGURES=figures_file)
    try:
        done = subprocess.run([sys.executable, str(script), *args], env=env, cwd=str(BENCH.parent),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        log.write("$ %s %s  [%s]\n%s\n" % (script.name, " ".join(args), build, done.stdout))
        log.flush()
        if done.returncode != 0:
            sys.exit("compare: %s failed on %s (exit %d); its output is in %s"
                     % (script.name, build, done.returncode, log.name))
        figures = {}
        with open(figures_file, encoding="utf-8") as f:
            for line in f:
                item = json.loads(line)
                figures[item["name"]] = (item["value"], item["unit"])
        return figures
    finally:
        os.unlink(figures_file)


def shown(value, unit):
    if unit != "s":
        return "%.3g%s" % (value, "" if unit == "x" else " " + unit)
    for scale, name in ((1, "s"), (1e-3, "ms"), (1e-6, "us")):
        if abs(value) >= scale:
            return "%.4g %s" % (value / scale, name)
    return "%.4g ns" % (value / 1e-9)


def main():
    old, new, pairs, specs = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
    log_path = new / "compare.log"
    print("old: %s\nnew: %s\n%d pairs, each OLD then NEW in new processes; raw output in %s"
          % (old, new, pairs, log_path))
    with open(log_path, "w", encoding="utf-8") as log:
        for spec in specs:
            script, args = script_of(spec)
            runs = []
            for pair in range(pairs):
                print("  %s %s: pair %d of %d" % (script.name, " ".join(args), pair + 1, pairs),
                      end="\r", file=sys.stderr, flush=True)
                runs.append((run(old, script, args, log), run(new, script, args, log)))
            print(" " * 60, end="\r", file=sys.stderr)
            report(script.name + (" " + " ".join(args) if args else ""), runs)


def report(title, runs):
    names = [n for n in runs[0][1] if all(n in o and n in w for o, w in runs)]
    print("\n%s" % title)
    if not names:
        print("  (no figures in common: does it record them through bench/figures.py?)")
        return
    width = max(len(n) for n in names)
    print("  %-*s %12s %12s   %s" % (width, "figure (medians)", "old", "new", "new/old (min-max)"))
    for name in names:
        unit = runs[0][1][name][1]
        olds = [o[name][0] for o, _ in runs]
        news = [w[name][0] for _, w in runs]
        ratios = [w / o for o, w in zip(olds, news) if o]
        ratio = ("%.2f (%.2f-%.2f)" % (statistics.median(ratios), min(ratios), max(ratios))
                 if ratios else "-")
        print("  %-*s %12s %12s   %s" % (width, name, shown(statistics.median(olds), unit),
                                          shown(statistics.median(news), unit), ratio))


if __name__ == "__main__":
    main()
