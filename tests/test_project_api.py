"""Projects as the `Api` meets them: malformed project files never stop its construction,
and a server's answer relayed by the plug-in keeps what changed after the request."""
import json
import os

import pytest

import core
from support.fake_operator import FakeOperator
from support.projects import Answer, project_form, read, write_project

MISSING = [n for n in ("_Settings", "_Statistics", "Check", "_Hierarchy", "_Project", "_Export")
           if not hasattr(core, n)]
pytestmark = pytest.mark.skipif(bool(MISSING), reason=f"this build lacks {MISSING}")


class HostEnv(core.Environment):
    def __init__(self, root):
        self.folder = str(root)
        os.makedirs(os.path.join(self.folder, "projects"), exist_ok=True)
        super().__init__()

    target = property(lambda self: "maya")
    scope = property(lambda self: "2024")

    def get_settings_file(self):
        return os.path.join(self.folder, "settings.json")

    def get_settings_directory(self):
        return self.folder

    def get_projects_directory(self):
        return os.path.join(self.folder, "projects")

    def get_statistics_file(self):
        return os.path.join(self.folder, "statistics.json")


@pytest.fixture
def env(tmp_path, monkeypatch):
    monkeypatch.setenv("USERPROFILE", str(tmp_path))
    return HostEnv(tmp_path)


MALFORMED = [
    '{"name": "m1", "version": "3", "target": "maya"}',
    '{"name": "m2", "version": null, "target": "maya"}',
    '{"name": ["x"], "version": 3, "target": "maya"}',
    '{"name": "m4", "version": 3, "target": "maya", "records": {"inf": {}}}',
    '{"name": "m5", "version": 3, "target": "maya", "records": {"1": {"export": {"flags": 1}}}}',
    '{"name": "m6", "version": 3, "target": "maya", "records": {"1": {"rules": [{"checklist": 1}]}}}',
]


def test_malformed_project_files_never_stop_the_api(env, root_records):
    folder = env.get_projects_directory()
    stored = {"1": {"rules": [{"stamp": "a" * 16, "name": "R", "checklist": {
        "x.X": {"enabled": True, "opened": False, "parameters": "wrong"}}}],
        "pattern": [{"stamp": "a" * 16, "children": []}]}}
    write_project(folder, "good.json", name="Good", records=stored, selected_record=1)
    for i, content in enumerate(MALFORMED):
        with open(os.path.join(folder, f"bad{i}.json"), "w") as f:
            f.write(content)
    api = core.Api(FakeOperator(), env)
    # Export flags of the wrong shape fall back to their defaults: m5 stays listed.
    assert [h.name for h in api.project.get_headers()] == ["Good", "m5"]
    assert api.project.get_current().name == "Good"
    assert api.settings.workspace.project == "good.json"
    assert sum(m.startswith(("TypeError: ", "ValueError: ", "OverflowError: "))
               for m in root_records.settle()) >= len(MALFORMED)


def test_synchronisation_through_the_api(env):
    folder = env.get_projects_directory()
    write_project(folder, "a.json", name="a", edit_timestamp=5.0)
    write_project(folder, "b.json", name="b", edit_timestamp=5.0)
    api = core.Api(FakeOperator(), env)
    synchronized = []
    api.callbacks.projects_synchronized.register(lambda: synchronized.append(1))
    request = api.http.projects_request()
    assert json.loads(str(request))["target"] == "maya"
    b = api.project.collection.get("b.json")
    record = b.history.get_record()
    record.comment = "edited after the request"
    assert record.save() is True
    api.http.projects_response(Answer([project_form(name="a2", filename="a.json",
                                                    edit_timestamp=9.0)]))
    assert synchronized == [1]
    assert read(os.path.join(folder, "a.json"))["name"] == "a2"
    assert read(os.path.join(folder, "b.json"))["records"]
