"""Helpers for tests of projects: a stand-in of the `Api` that a collection is
built for, project files in a temporary folder and a server's answer object.

    api = FakeApi(tmp_path)                     # projects in tmp_path / "projects"
    write_project(api.folder, "a.json", name="A", target="maya")
    collection = core._Project.Collection(api, "maya")
    answer = Answer([{...}])                    # "application/json", UTF-8 JSON body
"""
import json
import os
import types

import core


class FakeEnv:
    def __init__(self, root):
        self.root = str(root)
        self.projects = os.path.join(self.root, "projects")
        os.makedirs(self.projects, exist_ok=True)

    def get_projects_directory(self):
        return self.projects

    def get_settings_file(self):
        return os.path.join(self.projects, "settings.json")

    def get_statistics_file(self):
        return os.path.join(self.projects, "statistics.json")


class FakeApi:
    """What a collection reaches of the `Api`: `env` and `callbacks`."""

    def __init__(self, root):
        self.env = FakeEnv(root)
        self.callbacks = core._CallBacks()
        self.saved = []
        self.callbacks.projects_saved.register(lambda *args: self.saved.append(args))

    @property
    def folder(self):
        return self.env.projects


def listed(collection):
    """The file names a collection lists, sorted."""
    return sorted(os.path.basename(k) for k in collection._table)


def project_form(name="P", target="maya", version=3, filename=None, records=None, **members):
    form = {"name": name, "description": "", "records": records or {}, "selected_record": 0,
            "deleted": False, "version": version, "target": target}
    if filename is not None:
        form["filename"] = filename
    form.update(members)
    return form


def write_project(folder, filename, stored_name=True, **form_members):
    """Writes a project file; its stored "filename" is its own name unless given."""
    form = project_form(**form_members)
    if stored_name is True:
        form.setdefault("filename", filename)
    elif stored_name is not None:
        form["filename"] = stored_name
    path = os.path.join(str(folder), filename)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(form, f, ensure_ascii=False, indent=2)
    return path


def same_size_edit(path, **members):
    """Saves an edit the way another host process might on a coarse clock (a network
    share): the file keeps its size and its modification time."""
    before = os.stat(path)
    data = read(path)
    data.update(members)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, indent=2)
    assert os.path.getsize(path) == before.st_size
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def read(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def rule_form(name="R", stamp="aaaaaaaaaaaaaaaa", **members):
    form = {"stamp": stamp, "name": name, "regex": ".+", "types": [], "checklist": {},
            "range": [1, 1], "color": "#000000", "icon": ""}
    form.update(members)
    return form


def record_form(rules=(), pattern=(), author="", comment="", export=None):
    return {"export": export or {}, "rules": list(rules), "pattern": list(pattern),
            "author": author, "comment": comment}


class Answer:
    """A server's answer as the plug-in hands it over."""

    def __init__(self, body, content_type="application/json"):
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
        self.content_type = content_type

    def getheader(self, name, default=None):
        return self.content_type if name == "Content-type" else default

    def read(self):
        return self.body


def make_options(attr="fbx", selected=True):
    """An `_Export.Options` over one exporter with a switch and a number."""
    P = core.Parameters
    exporter = P.Options(attr_name=attr, label=attr.upper(), help_text="",
                         contents=(P.Switch("smooth", enabled=False), P.IntRange("lod", value=1)))
    return core._Export.Options(exporter)
