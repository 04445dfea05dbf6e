"""Time to list and load a projects folder of 200 project files (each with a few records
of rules, a pattern tree and export settings) into a `_Project.Collection`, and the
time of the headers list, a synchronisation request and a record save over it.

Run: PYTHONPATH=build/default/python /usr/bin/python3 bench/bench_projects.py [folder]
(the folder defaults to a new temporary one; give one on the file system to measure)
"""
import json
import os
import statistics
import sys
import tempfile
import time
import types

import core
from figures import clock, figure

COUNT = 200
RECORDS = 3
RULES = 6


class Env:
    def __init__(self, folder):
        self.folder = folder

    def get_projects_directory(self):
        return self.folder

    def get_settings_file(self):
        return os.path.join(self.folder, "settings.json")

    def get_statistics_file(self):
        return os.path.join(self.folder, "statistics.json")


def record(i):
    rules = [{"stamp": f"{i:08x}{r:08x}", "name": f"rule{r}", "regex": "^[a-z]+_\\d+$",
              "types": ["mesh", "transform"],
              "checklist": {f"checks.c{c}.C{c}": {"enabled": True, "opened": False,
                                                  "parameters": [{"as_info": False,
                                                                  "state": {"value": 5}}]}
                            for c in range(3)},
              "range": [1, 5], "color": "#4390ea", "icon": "Render"} for r in range(RULES)]
    pattern = [{"stamp": rules[0]["stamp"],
                "children": [{"stamp": r["stamp"], "children": []} for r in rules[1:]]}]
    return {"export": {"directory": "~/export", "options": {"selected": "fbx",
                                                            "formats": {"fbx": {"scale": 1.0}}},
                       "flags": {"triangulate": True}},
            "rules": rules, "pattern": pattern, "author": "me", "comment": "note"}


def fill(folder):
    for i in range(COUNT):
        name = f"project_{i:04d}_{i:08x}.json"
        data = {"name": f"Project {i}", "description": "", "selected_record": 1000 + RECORDS - 1,
                "records": {str(1000 + k): record(i) for k in range(RECORDS)},
                "deleted": False, "version": 3, "filename": name, "target": "maya",
                "edit_timestamp": 1000.5 + i}
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            json.dump(data, f, indent=2)


def timed(function, repeat):
    times = []
    result = None
    for _ in range(repeat):
        start = clock()
        result = function()
        times.append(clock() - start)
    return statistics.median(times), result


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="bench-projects-")
    projects = os.path.join(folder, "projects")
    os.makedirs(projects, exist_ok=True)
    fill(projects)
    size = sum(os.path.getsize(os.path.join(projects, n)) for n in os.listdir(projects))
    api = types.SimpleNamespace(env=Env(projects), callbacks=core._CallBacks())
    seconds, collection = timed(lambda: core._Project.Collection(api, "maya"), 5)
    print(f"list and load {COUNT} project files ({size / 1e6:.1f} MB): {seconds * 1000:.1f} ms "
          f"(goal < 500 ms)")
    figure("list and load %d project files" % COUNT, seconds)
    seconds, headers = timed(lambda: collection.headers, 20)
    print(f"headers of {len(headers)} projects: {seconds * 1000:.2f} ms")
    figure("headers", seconds)
    seconds, _ = timed(collection.create_http_request, 5)
    print(f"synchronisation request: {seconds * 1000:.1f} ms")
    figure("synchronisation request", seconds)
    doc = collection.get(headers[0].filename)
    def save():
        r = doc.history.get_record()
        r.comment = str(time.time())
        r.save()
    seconds, _ = timed(save, 5)
    print(f"record save (copy, store, write the file): {seconds * 1000:.2f} ms")
    figure("record save", seconds)


if __name__ == "__main__":
    main()
