"""The server exchange component with simulated server answers: which projects answers
are applied, the events they fire, and the statistics exchange handed to the store.

The project side is real (the collection of a temporary projects folder and the project
component); the statistics store and the settings are small recording stand-ins.
"""
import json
import types

import pytest

import core
from support.api_env import TempEnvironment, node, project_form, record, rule, write_project

EVENTS = ("projects_synchronized", "projects_response_closed", "http_no_response", "projects_saved")


class Answer:
    """What the plug-in's HTTP client hands over: headers, a body, a status."""

    def __init__(self, body=b"[]", content_type="application/json", status=200):
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.headers = {"Content-type": content_type}
        self.status = status
        self.reads = 0

    def getheader(self, name, default=None):
        return self.headers.get(name, default)

    def read(self):
        self.reads += 1
        return self.body


class Statistics:
    def __init__(self):
        self.requests, self.answers = [], []

    def create_http_request(self, username):
        self.requests.append(username)
        return ("request", username)

    def accept_http_response(self, response, clear=False):
        self.answers.append((response, clear))


class Pattern:
    def __init__(self):
        self.applied = []

    def set(self, record):
        self.applied.append([r["name"] for r in record.data["rules"]])


def server_project(name, filename, edit=50.0):
    form = project_form(name, filename, edit=edit, records={
        "100": record(rules=[rule("00000000000000a1", name)], pattern=[node("00000000000000a1")])},
        selected=100)
    return form


@pytest.fixture
def setup(tmp_path):
    env = TempEnvironment(tmp_path)
    fired = []
    settings = types.SimpleNamespace(
        workspace=types.SimpleNamespace(project=""), check=types.SimpleNamespace(mode=1),
        server=types.SimpleNamespace(erase_sent=False), write=lambda: None)
    api = types.SimpleNamespace(
        env=env, callbacks=core._CallBacks(), settings=settings, statistics=Statistics(),
        export=types.SimpleNamespace(options=core._Export.Options(), flags=core._Export.Flags()))
    for name in EVENTS:
        getattr(api.callbacks, name).register(lambda *a, name=name: fired.append(name))
    pattern = Pattern()

    def start():
        api.project = core.Api._Project(api, types.SimpleNamespace(pattern=pattern))
        api.http = core.Api._Http(api)
        return api

    return types.SimpleNamespace(env=env, api=api, fired=fired, pattern=pattern, start=start)


def test_first_accepted_answer_is_applied_even_when_empty(setup):
    local = write_project(setup.env, "Local", records={1: record()})
    api = setup.start()
    api.project.load(local)
    api.http.projects_request()   # the answer erases only what the request carried
    api.http.projects_response(Answer([]))
    assert setup.fired == ["projects_synchronized", "projects_response_closed"]
    assert api.project.get_headers() == []
    # The current project was erased: the empty project is applied in its place.
    assert setup.pattern.applied[-1] == [] and api.settings.workspace.project == ""


def test_the_same_answer_twice_is_applied_once(setup):
    api = setup.start()
    answer = [server_project("Remote", "remote_00000001.json")]
    api.http.projects_response(Answer(answer))
    assert [h.filename for h in api.project.get_headers()] == ["remote_00000001.json"]
    assert setup.pattern.applied == [["Remote"]]
    del setup.fired[:]
    api.http.projects_response(Answer(answer))
    assert setup.fired == ["projects_response_closed"]


def test_an_answer_is_compared_with_the_last_accepted_one(setup):
    api = setup.start()
    a = [server_project("Remote", "remote_00000001.json")]
    b = [server_project("Remote", "remote_00000001.json", edit=60.0)]
    for answer in (Answer(a), Answer(a, content_type="text/html"), Answer(a), Answer(b)):
        api.http.projects_response(answer)
    assert setup.fired.count("projects_synchronized") == 2      # the first a, then b
    assert setup.fired.count("projects_response_closed") == 4


REFUSED = {
    "an error page with status 200": (Answer(b"<html>", content_type="text/html"),
                                      "ValueError: Projects Answer With Another Content Type: "
                                      "'text/html'"),
    "an error status": (Answer(b"[]", status=502),
                        "ValueError: Projects Answer With Error Status: 502"),
    "a body that does not decode": (Answer(b"\xff not json"), "UnicodeDecodeError: "),
}


@pytest.mark.parametrize("refused", sorted(REFUSED))
def test_a_refused_answer_never_makes_the_next_one_a_repeat(setup, refused, root_records):
    local = write_project(setup.env, "Local", records={1: record()})
    api = setup.start()
    answer, line = REFUSED[refused]
    api.http.projects_request()
    api.http.projects_response(answer)
    assert setup.fired == ["projects_response_closed"]
    if answer.headers["Content-type"] != "application/json" or answer.status != 200:
        assert answer.reads == 0
    logged = [m for m in root_records.settle() if ": " in m]
    assert len(logged) == 1 and logged[0].startswith(line)
    assert [h.filename for h in api.project.get_headers()] == [local]
    # Every project was deleted on the server: the genuine empty list is applied once.
    api.http.projects_request()
    api.http.projects_response(Answer([]))
    assert "projects_synchronized" in setup.fired and api.project.get_headers() == []
    del setup.fired[:]
    api.http.projects_response(Answer([]))
    assert setup.fired == ["projects_response_closed"]


def test_newer_server_projects_replace_local_files(setup):
    shared = write_project(setup.env, "Shared", edit=10.0, records={1: record()})
    api = setup.start()
    api.http.projects_response(Answer([server_project("Shared", shared, edit=20.0)]))
    assert api.project.collection.get(shared).edit_timestamp == 20.0
    assert setup.fired == ["projects_saved", "projects_synchronized", "projects_response_closed"]


def test_no_response_fires_its_event_only(setup):
    api = setup.start()
    a = [server_project("Remote", "remote_00000001.json")]
    api.http.projects_response(Answer(a))
    del setup.fired[:]
    api.http.no_response()
    assert setup.fired == ["http_no_response"]
    api.http.projects_response(Answer(a))   # still the same as the answer before the gap
    assert setup.fired == ["http_no_response", "projects_response_closed"]


def test_the_answer_to_an_earlier_request_keeps_a_project_created_after_it(setup):
    write_project(setup.env, "Local", records={1: record()})
    api = setup.start()
    api.http.projects_request()                 # on the plug-in's timer
    fresh = api.project.collection.get_empty()
    fresh.name = "Fresh"
    fresh.save()
    api.http.projects_request()                 # and on the user's "sync now"
    api.http.projects_response(Answer([]))      # the first request's answer
    assert [h.name for h in api.project.get_headers()] == ["Fresh"]
    assert "projects_synchronized" in setup.fired


def test_a_late_answer_after_no_response_is_judged_against_its_own_request(setup):
    # A statistics upload fails while a projects request is on its way; the plug-in says
    # so. The user then saves a project, the timer asks again, and the first request's
    # answer (made before the server knew of the new project) comes late.
    write_project(setup.env, "Local", records={1: record()})
    api = setup.start()
    api.http.projects_request()
    api.http.no_response()
    fresh = api.project.collection.get_empty()
    fresh.name = "Fresh"
    fresh.save()
    api.http.projects_request()
    remote = server_project("Remote", "remote_00000001.json")
    api.http.projects_response(Answer([remote]))    # the server had deleted "Local"
    assert [h.name for h in api.project.get_headers()] == ["Fresh", "Remote"]


def test_a_refused_answer_ends_a_wait_and_a_late_one_then_erases_nothing(setup):
    write_project(setup.env, "Local", records={1: record()})
    api = setup.start()
    api.http.projects_request()
    api.http.projects_response(Answer(b"<html>", content_type="text/html"))
    remote = server_project("Remote", "remote_00000001.json")
    api.http.projects_response(Answer([remote]))  # late: no request waits for it
    assert [h.name for h in api.project.get_headers()] == ["Local", "Remote"]
    api.http.projects_request()
    api.http.projects_response(Answer([dict(remote, edit_timestamp=60.0)]))
    assert [h.name for h in api.project.get_headers()] == ["Remote"]


@pytest.mark.parametrize("status", [500, 503, 404])
def test_an_answer_with_an_error_status_erases_nothing(setup, status, root_records):
    local = write_project(setup.env, "Local", records={1: record()})
    api = setup.start()
    api.http.projects_request()
    error_page = Answer([], status=status)
    api.http.projects_response(error_page)
    assert setup.fired == ["projects_response_closed"] and error_page.reads == 0
    assert [h.filename for h in api.project.get_headers()] == [local]
    assert "ValueError: Projects Answer With Error Status: %d" % status in root_records.settle()
    api.http.projects_request()
    api.http.projects_response(Answer([]))  # a good empty list after it is applied
    assert api.project.get_headers() == [] and "projects_synchronized" in setup.fired


@pytest.mark.parametrize("body", [{"not": "an array"}, "text", [1]])
def test_a_body_of_the_wrong_shape_is_refused_every_time_and_never_compared_with(setup, body):
    local = write_project(setup.env, "Local", records={1: record()})
    api = setup.start()
    for _ in range(3):                    # the same answer again is refused again
        api.http.projects_request()
        with pytest.raises(TypeError):
            api.http.projects_response(Answer(body))
        assert setup.fired == []
    assert [h.filename for h in api.project.get_headers()] == [local]
    # It is not the answer the next one is compared with: an empty list after it is applied.
    api.http.projects_request()
    api.http.projects_response(Answer([]))
    assert setup.fired == ["projects_synchronized", "projects_response_closed"]
    assert api.project.get_headers() == []


@pytest.mark.parametrize("body", [["Internal Server Error"], [None]])
def test_a_malformed_answer_reaches_the_plug_in_and_erases_nothing(setup, body):
    local = write_project(setup.env, "Local", records={1: record()})
    api = setup.start()
    api.http.projects_request()
    with pytest.raises(TypeError):
        api.http.projects_response(Answer(body))
    assert setup.fired == []
    assert [h.filename for h in api.project.get_headers()] == [local]
    assert api.project.collection.get(local).name == "Local"


def test_projects_request_covers_the_collection(setup):
    write_project(setup.env, "Local", records={1: record()})
    api = setup.start()
    request = api.http.projects_request()
    assert request.headers == {"Content-type": "application/json"}
    body = json.loads(str(request))
    assert body["target"] == "standalone" and [p["name"] for p in body["projects"]] == ["Local"]


@pytest.mark.parametrize("username, expected", [(None, ""), ("artist", "artist")])
def test_statistics_request_names_the_user(setup, monkeypatch, username, expected):
    if username is None:
        monkeypatch.delenv("USERNAME", raising=False)
    else:
        monkeypatch.setenv("USERNAME", username)
    api = setup.start()
    assert api.http.statistics_request() == ("request", expected)


@pytest.mark.parametrize("erase_sent", [False, True])
def test_statistics_response_goes_to_the_store(setup, erase_sent):
    api = setup.start()
    api.settings.server.erase_sent = erase_sent
    answer = Answer(status=200)
    api.http.statistics_response(answer)
    assert api.statistics.answers == [(answer, erase_sent)]


def test_the_current_project_saved_over_by_another_host_kind_gives_way(setup, root_records):
    # This host lists and has loaded b.json; a host of another kind saves its own project
    # over it in the shared folder; then an answer brings a newer b.json.
    alpha = write_project(setup.env, "Alpha", records={100: record(
        rules=[rule("00000000000000a1", "Alpha")], pattern=[node("00000000000000a1")])})
    write_project(setup.env, "Beta", filename="b.json", records={100: record(
        rules=[rule("00000000000000b1", "Beta")], pattern=[node("00000000000000b1")])})
    api = setup.start()
    api.project.load("b.json")
    held = api.project.get_current()
    assert setup.pattern.applied == [["Beta"]] and held.filename == "b.json"
    api.http.projects_request()
    path = setup.env.get_projects_directory() + "/b.json"
    with open(path, "w", encoding="utf-8") as f:
        json.dump(project_form("Theirs", "b.json", target="blender", edit=70.0), f)
    theirs = open(path, "rb").read()

    api.http.projects_response(Answer([server_project("Beta", "b.json", edit=100.0),
                                       server_project("Alpha", alpha, edit=1.0)]))
    assert open(path, "rb").read() == theirs
    current = api.project.get_current()
    assert current.filename == alpha and setup.pattern.applied[-1] == ["Alpha"]
    assert api.settings.workspace.project == alpha
    assert [h.filename for h in api.project.get_headers()] == [alpha]
    held.save()
    current.save()
    assert open(path, "rb").read() == theirs
    assert "Received Project Not Written Over Another File: %s" % path in root_records.settle()
