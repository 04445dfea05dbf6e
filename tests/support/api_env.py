"""An environment over a temporary folder, and project files written into it.

    env = TempEnvironment(tmp_path)                # target "standalone"
    write_project(env, "Alpha", edit=5.0)          # -> its file name, e.g. "alpha_0000a001.json"
    write_project(env, "Old", version=2)           # listed, not compatible
    write_project(env, "Gone", deleted=True)       # not listed

Project files follow the stored project form (name, records, version, file name, target,
edit time); `record()` builds one record with rules and a pattern tree.
"""
import itertools
import json
import os

import core

_codes = itertools.count(0xA001)


class TempEnvironment(core.Environment):
    """Settings, projects and statistics in one folder; target and scope as given."""

    def __init__(self, folder, target="standalone", scope="1.0"):
        self.folder = str(folder)
        self._target = target
        self._scope = scope
        os.makedirs(os.path.join(self.folder, "projects"), exist_ok=True)
        super().__init__()

    @property
    def target(self):
        return self._target

    @property
    def scope(self):
        return self._scope

    def get_settings_file(self):
        return os.path.join(self.folder, "settings.json")

    def get_settings_directory(self):
        return self.folder

    def get_projects_directory(self):
        return os.path.join(self.folder, "projects")

    def get_statistics_file(self):
        return os.path.join(self.folder, "statistics.json")


def rule(stamp, name, regex="", types=(), checks=None, range=(1, 1), icon=""):
    """A rule form; `checks` maps class ids to their parameter sets (a list, or None for
    the default set): each named check is enabled."""
    checklist = {cid: {"enabled": True, "opened": False, "parameters": params or []}
                 for cid, params in (checks or {}).items()}
    return {"stamp": stamp, "name": name, "regex": regex, "types": list(types),
            "checklist": checklist, "range": list(range), "color": "#808080", "icon": icon}


def node(stamp, *children):
    return {"stamp": stamp, "children": list(children)}


def record(rules=(), pattern=(), directory="~", options=None, flags=None, author=""):
    return {"export": {"directory": directory, "options": options or {}, "flags": flags or {}},
            "rules": list(rules), "pattern": list(pattern), "author": author, "comment": ""}


def project_form(name, filename, target="standalone", version=3, edit=1.0, deleted=False,
                 records=None, selected=0):
    return {"name": name, "description": "", "records": records or {},
            "selected_record": selected, "deleted": deleted, "version": version,
            "filename": filename, "target": target, "edit_timestamp": edit}


def write_project(env, name, filename=None, records=None, **fields):
    """Writes a project file into the environment's projects folder; returns its file
    name. `records` maps whole-second keys to record forms."""
    if filename is None:
        filename = "%s_%08x.json" % (name.lower() or "x", next(_codes))
    form = project_form(name, filename, target=fields.pop("target", env.target),
                        records={str(k): v for k, v in (records or {}).items()}, **fields)
    if records and "selected" not in fields:
        form["selected_record"] = int(max(records))
    with open(os.path.join(env.get_projects_directory(), filename), "w", encoding="utf-8") as f:
        json.dump(form, f, indent=2)
    return filename


def read_project(env, filename):
    with open(os.path.join(env.get_projects_directory(), filename), encoding="utf-8") as f:
        return json.load(f)


EXPORT_EVENTS = ("lost_export_directory", "empty_export_selection", "export_success",
                 "export_skipped")


def record_events(api, names=EXPORT_EVENTS):
    """A list that receives the name of each of these events of `api` as it fires."""
    fired = []
    for name in names:
        getattr(api.callbacks, name).register(lambda *a, name=name: fired.append(name))
    return fired
