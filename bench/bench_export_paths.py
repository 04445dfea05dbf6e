"""Cost of naming an exported file with version control: the export folder is listed
and every entry is compared with the task's name and the format key. Figures for
folders of growing size, half of whose entries count (versions of the task's name in
both extension cases) and half of which do not (other names and formats), then the same
with a tenth of the entries markers of exports that no process holds any more, against a
plain Python version of the same rules.

Run: PYTHONPATH=build/default/python /usr/bin/python3 bench/bench_export_paths.py
"""
import os
import re
import tempfile
import timeit

import core
from figures import clock, figure

create_path = core.Api._Export._create_path


def python_path(directory, filename, type, version_control=False):
    name = filename
    if version_control:
        version = 1
        ends = (("." + type.lower()), ("." + type.upper()))
        for entry in os.listdir(directory):
            for end in ends:
                if entry.startswith(filename) and entry.endswith(end) and \
                        len(entry) >= len(filename) + len(end):
                    digits = re.search(r"(\d+)$", entry[: -len(end)])
                    if digits:
                        version = max(version, int(digits.group(1)) + 1)
                    break
        name += ".v%02d" % version
    return os.path.normpath(os.path.join(directory, name + "." + type.lower()))


def fill(folder, count, markers=False):
    for i in range(count):
        if markers and i % 10 == 0:
            # markers that no running export holds: full ones, and the short ones of names
            # too long for a full marker (none of them counts)
            name = "Car.v%02d.fbx.Exporting" % i if i % 20 else \
                "Car.v%02d~%016x.Exporting" % (i, i)
        elif i % 2:
            name = "Car.v%02d.%s" % (i, "fbx" if i % 4 == 1 else "FBX")
        else:
            name = "Prop%d.v%02d.obj" % (i, i)
        open(os.path.join(folder, name), "w").close()


def main(repeat=7):
    print(f"{'entries':>8}{'markers':>9}{'core us':>10}{'python us':>11}{'ratio':>8}")
    for markers in (False, True):
        for count in (10, 1_000, 10_000):
            with tempfile.TemporaryDirectory() as folder:
                fill(folder, count, markers)
                assert create_path(folder, "Car", "fbx", True) == \
                    python_path(folder, "Car", "fbx", True)
                number = max(3, 20_000 // count)
                best = {}
                for kind, fn in (("core", create_path), ("python", python_path)):
                    timer = timeit.Timer(lambda: fn(folder, "Car", "fbx", True), timer=clock)
                    best[kind] = min(timer.repeat(repeat, number)) / number
                print(f"{count:>8}{'10%' if markers else '-':>9}{best['core'] * 1e6:>10.1f}"
                      f"{best['python'] * 1e6:>11.1f}{best['core'] / best['python']:>8.2f}")
                figure("%d entries%s" % (count, ", 10%% markers" if markers else ""),
                       best["core"])


if __name__ == "__main__":
    main()
