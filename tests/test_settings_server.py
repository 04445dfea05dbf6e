"""The server section with its published address, and the service URLs."""
import os

import pytest

import core

Server = core._Settings.Server
URLs = core._Settings.URLs
Path = core._Settings.URLs.Path


@pytest.fixture
def published(monkeypatch):
    monkeypatch.setenv("VARNO-SERVER", "before")
    return lambda: os.environ["VARNO-SERVER"]


def test_defaults_and_record(published):
    server = Server({})
    assert (server.enabled, server.host, server.port, server.erase_sent) == (
        False, "localhost", 8080, False)
    assert published() == "localhost:8080"
    assert list(server.data.items()) == [("enabled", False), ("host", "localhost"), ("port", 8080),
                                         ("erase_sent", False)]


def test_stored_values_are_held_unconverted(published):
    server = Server({"enabled": True, "host": "srv", "port": "9000", "erase_sent": True, "x": 1})
    assert server.port == "9000" and server.data == {"enabled": True, "host": "srv",
                                                     "port": "9000", "erase_sent": True}
    assert published() == "srv:9000"


@pytest.mark.parametrize("value", ["true", "false", 1, 0, None, [], {"a": 1}])
def test_switches_count_only_as_json_booleans(published, value):
    server = Server({"enabled": value, "erase_sent": value})
    assert server.enabled is False and server.erase_sent is False


@pytest.mark.parametrize("stored, expected", [
    ({"host": "bad\0host", "port": 9000}, "localhost:9000"),
    ({"host": "h", "port": "80\0"}, "h:8080"),
    ({"host": "\ud800"}, "localhost:8080"),
])
def test_a_stored_value_that_cannot_be_published_is_ignored(published, root_records, stored,
                                                            expected):
    server = Server(stored)
    assert published() == expected
    assert "{}:{}".format(server.host, server.port) == expected
    assert any("cannot be published" in m for m in root_records.settle())


def test_setters_publish_and_switches_do_not(published):
    server = Server({})
    server.enabled = True
    server.erase_sent = True
    os.environ["VARNO-SERVER"] = "untouched"
    assert published() == "untouched"
    server.host = None
    assert published() == "None:8080" and server.host is None
    server.port = 81
    assert published() == "None:81" and server.data["port"] == 81


@pytest.mark.parametrize("data", [None, [], "text"])
def test_construction_needs_a_mapping(published, data):
    with pytest.raises(AttributeError):
        Server(data)
    assert published() == "before"


@pytest.mark.parametrize("scope, expected", [
    ("2.83.5", "2.83"), ("2.83", "2.83"), ("2023", "2023"), ("", ""), (".5", ".5"), ("1..2", "1."),
])
def test_format_scope(scope, expected):
    assert Path.format_scope(scope) == expected


def test_urls_are_formed_on_the_build_time_host():
    urls = URLs("blender", "2.83.5")
    host = urls.host
    assert host and "/" not in host and ":" not in host and urls.port == 443
    assert urls.home == "https://" + host
    assert urls.latest == urls.home + "/validator/downloads/blender/2.83/latest/"
    assert urls.documentation == urls.home + "/validator"
    assert urls.documentation_editor == urls.home + "/validator/#project-editor"
    assert urls.feedback == urls.home + "/feedback"
    assert urls.path is not urls.path and urls.path.latest == urls.path.latest
    assert URLs("maya", "").path.latest == "/validator/downloads/maya//latest/"


@pytest.mark.parametrize("target, scope, latest", [
    ("3dsmax", "2023", "/validator/downloads/3dsmax/2023/latest/"),
    ("standalone", "Linux-6.1", "/validator/downloads/standalone/Linux-6.1/latest/"),
    ("a/b", "1.2", "/validator/downloads/a%2Fb/1.2/latest/"),
    ("..", "../x", "/validator/downloads/%2E%2E/%2E/latest/"),
    ("maya?x=1#f", "2.83?q#h", "/validator/downloads/maya%3Fx%3D1%23f/2.83%3Fq%23h/latest/"),
    ("%2F", "1", "/validator/downloads/%252F/1/latest/"),
    (5, "1", "/validator/downloads/5/1/latest/"),
])
def test_release_path_segments_cannot_change_the_path(target, scope, latest):
    assert Path(target, scope).latest == latest


def test_a_scope_that_is_not_text_fails_only_the_release_path():
    urls = URLs("maya", 2023)
    with pytest.raises(AttributeError):
        urls.latest
    assert urls.home and urls.documentation and urls.documentation_editor and urls.feedback
