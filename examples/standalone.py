"""The standalone host: validates a scene file against a project, end to end.

Usage: standalone.py [--scene FILE] [--out DIR]

It builds the Api over a standalone operator (examples/scene_file.py) and an
environment whose settings, projects and statistics live in DIR/env (made afresh on
every run from the shipped examples/settings.json, which asks for the project check
mode and a chosen export folder, and the project of examples/projects), hands it the
studio's checks (examples/studio_checks) as its built-in check set, and then:

  1. scans the selection into hierarchies that the project's pattern describes,
  2. validates them and prints the results per hierarchy and check,
  3. applies the fixes that the checks offer,
  4. validates again,
  5. exports the hierarchies that now pass into DIR/export, with versioned names.

DIR defaults to build/example in the repository. The exit status is 0 when every step
ran and 1 when one failed; failing checks are results, not failed steps.
"""
import argparse
import logging
import os
import shutil
import sys
import time

import core
import studio_checks
from scene_file import SceneFile, SceneFileOperator

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MODE = core.Constants.Check.Mode
RESULT = core.Constants.Check.Result
BLOCKING = (RESULT.Fail, RESULT.Error)


class StepFailed(Exception):
    pass


class ExampleEnvironment(core.Environment):
    """Settings, projects and statistics in one folder of the example's output."""

    def __init__(self, folder):
        self.folder = folder
        super().__init__()

    @property
    def target(self):
        return core.Constants.Plugin.Target.Standalone

    @property
    def scope(self):
        return "1.0"

    def get_settings_file(self):
        return os.path.join(self.folder, "settings.json")

    def get_settings_directory(self):
        return self.folder

    def get_projects_directory(self):
        return os.path.join(self.folder, "projects")

    def get_statistics_file(self):
        return os.path.join(self.folder, "statistics.json")


class Events:
    """Records the events the Api fires, by name."""

    NAMES = ("used_scan_selection", "empty_scan_selection", "empty_scan_result",
             "lost_export_directory", "empty_export_selection", "export_skipped",
             "export_success")

    def __init__(self, callbacks):
        self.fired = {}
        for name in self.NAMES:
            getattr(callbacks, name).register(self._handler(name))

    def _handler(self, name):
        def handle(*args):
            self.fired.setdefault(name, []).append(args)
        return handle

    def take(self, name):
        return self.fired.pop(name, None)


class HeldLog(logging.Handler):
    """Keeps the records that reach the root logger (the core module logs from threads of
    its own) and prints them between the steps, so they never cut into a printed line."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.lines = []

    def emit(self, record):
        self.lines.append(f"   [log {record.levelname.lower()}] {record.getMessage()}")

    def flush_lines(self):
        time.sleep(0.05)   # lets the records of the step just ended arrive
        while self.lines:
            print(self.lines.pop(0))


LOG = HeldLog()


def heading(number, text):
    LOG.flush_lines()
    print(f"\n== {number}. {text}")


def prepare_environment(out):
    folder = os.path.join(out, "env")
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(os.path.join(HERE, "projects"), os.path.join(folder, "projects"))
    shutil.copy(os.path.join(HERE, "settings.json"), os.path.join(folder, "settings.json"))
    return ExampleEnvironment(folder)


def results_by_hierarchy(api):
    """[(title, [(task, result), ...])]: the scene task first, then one entry per
    hierarchy of the buffer, holding the results of its objects."""
    owner = {}
    groups = [("The Entire Scene", [])]
    for bucket in api.scene.buffer.get():
        groups.append((bucket.name, []))
        for joint in bucket.get_joints():
            owner.setdefault(joint.path, groups[-1][1])
    for task in api.validator.queue:
        group = groups[0][1] if task.name == "The Entire Scene" else owner.get(task.path)
        if group is None:
            continue
        group.extend((task, result) for result in task.results)
    return [(title, pairs) for title, pairs in groups if pairs]


def print_results(api, only_problems=False):
    """One block per hierarchy: the checks that passed on all its objects on one line,
    then each check with another outcome and the objects it reported. Hierarchies where
    every check passed are summed up at the end. Returns the count of each status."""
    counts = dict.fromkeys(ORDER, 0)
    clean = []
    for title, pairs in results_by_hierarchy(api):
        by_check = {}
        for task, result in pairs:
            by_check.setdefault(result.name, []).append((task, result))
            counts[result.status] += 1
        worst = {check: max((r.status for _, r in runs), key=ORDER.index)
                 for check, runs in by_check.items()}
        if all(status == RESULT.Pass for status in worst.values()):
            clean.append(title)
            continue
        print(f"{title}  [{max(worst.values(), key=ORDER.index)}]")
        passed = [check for check, status in worst.items() if status == RESULT.Pass]
        if passed and not only_problems:
            print(f"  pass   {', '.join(passed)}")
        for check, runs in by_check.items():
            for task, result in runs:
                if result.status == RESULT.Pass:
                    continue
                what = result.result_message() or "(no details; see the log)"
                if task.name != "The Entire Scene":
                    what = f"{core.Scene.Operator.name_from_path(task.path)}: {what}"
                print(f"  {result.status:<6} {check}: {shorten(what)}")
    if clean and not only_problems:
        print(f"Every check passed on {len(clean)} hierarchies: {shorten(', '.join(clean), 400)}")
    print(f"-- {sum(counts.values())} results: " + ", ".join(f"{n} {s}" for s, n in counts.items()))
    return counts


ORDER = [RESULT.Pass, RESULT.Info, RESULT.Fail, RESULT.Error]


def shorten(text, limit=110):
    return text if len(text) <= limit else text[: limit - 3] + "..."


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scene", default=os.path.join(HERE, "assets_scene.json"))
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "example"))
    args = parser.parse_args(argv[1:])
    out = os.path.abspath(args.out)
    logging.getLogger().addHandler(LOG)
    logging.getLogger().setLevel(logging.INFO)

    print("core", ".".join(str(part) for part in core.version))
    step = "set-up"
    try:
        heading(0, "Api over the standalone host")
        scene = SceneFile(args.scene)
        export_folder = os.path.join(out, "export")
        operator = SceneFileOperator(scene, chosen_directory=export_folder)
        exporter = core.Parameters.Options(
            "json", "JSON (stand-in exporter)", "Writes the exported objects as JSON",
            [core.Parameters.Switch("pretty", enabled=True, label="Indented")])
        api = core.Api(operator, prepare_environment(out), export_options=[exporter],
                       checks=studio_checks)
        events = Events(api.callbacks)
        project = api.project.get_current()
        if not project.filename:
            raise StepFailed("no project was applied")
        if api.settings.check.mode != MODE.Project:
            raise StepFailed("the settings do not ask for the project check mode")
        classes = [c.check.short_name for c in api.validator.checklist.workspace]
        print(f"scene {os.path.relpath(scene.path, ROOT)}: {len(scene.types)} objects, "
              f"{len(scene.selection)} selected")
        print(f"project \"{project.name}\" ({project.filename}); checks: {', '.join(classes)}")

        step = "scan"
        heading(1, "Scan the selection")
        if not api.scene.scanner.upload_buffer():
            raise StepFailed(f"the scan failed ({', '.join(events.fired) or 'no event'})")
        buckets = api.scene.buffer.get()
        matched = {b.joint.path for b in buckets}
        left = [r for r in operator.get_selection_roots() if r not in matched]
        print(f"{len(buckets)} hierarchies match the project's pattern"
              + (f"; not matching: {', '.join(left)}" if left else ""))
        if not buckets:
            raise StepFailed("nothing matched the project's pattern")

        step = "validate"
        heading(2, "Validate")
        api.validator.start()
        first = print_results(api)

        step = "fix"
        heading(3, "Fix")
        fixable = [r for t in api.validator.queue for r in t.results
                   if r.could_be_fixed and r.status in BLOCKING]
        api.validator.queue.fix_all()
        fixed = [r for r in fixable if r.status not in BLOCKING]
        print(f"{len(fixed)} of {len(fixable)} fixable results fixed")

        step = "validate again"
        heading(4, "Validate again (problems only)")
        api.validator.start()
        second = print_results(api, only_problems=True)
        if second[RESULT.Fail] + second[RESULT.Error] > first[RESULT.Fail] + first[RESULT.Error]:
            raise StepFailed("the fixes made things worse")

        step = "export"
        heading(5, "Export the passing hierarchies")
        failing = {title for title, pairs in results_by_hierarchy(api)
                   if any(r.status in BLOCKING for _, r in pairs)}
        for bucket in api.scene.buffer.get():
            bucket.checked = bucket.name not in failing
        held = sorted(failing - {"The Entire Scene"})
        print(f"held back: {', '.join(held) or 'none'}")
        if len(held) == len(api.scene.buffer.get()):
            raise StepFailed("no hierarchy passes")
        api.export.start()
        for name in ("lost_export_directory", "empty_export_selection", "export_skipped"):
            if events.take(name) is not None:
                raise StepFailed(f"the export reported {name}")
        if not events.take("export_success"):
            raise StepFailed("the export did not report success")
        exported = [b.name for b in api.scene.buffer.get() if b.checked]
        newest = sorted(f for f in os.listdir(export_folder) if f.startswith(exported[0] + "."))
        print(f"{len(exported)} hierarchies exported into {export_folder}, e.g. {newest[-1]}")
        api.shutdown()
    except Exception as error:  # a failed step ends the run with its reason
        LOG.flush_lines()
        print(f"\nstep \"{step}\" failed: {type(error).__name__}: {error}", file=sys.stderr)
        return 1
    LOG.flush_lines()
    print("\nall steps done")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
