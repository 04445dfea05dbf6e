"""_File: the stored form of JSON files, reading, writing, text files and moving damaged files aside."""
import inspect
import json
import math
import os
import pathlib
import signal
import stat
import time

import pytest

from core import _File
from support.subproc import run_python, spawn_python

Json = _File.Json


@pytest.fixture
def clock(monkeypatch):
    def at(seconds):
        monkeypatch.setattr(time, "time", lambda: seconds)

    return at


def stored(tmp_path, data):
    path = tmp_path / "f.json"
    Json.write(str(path), data)
    return path.read_bytes().decode("utf-8")


# --- declarations -------------------------------------------------------------------------------


def test_class_tree_and_member_order():
    assert [k for k in vars(_File) if not k.startswith("__")] == [
        "Json", "Text", "move_corrupted", "timed_filename"]
    assert [k for k in vars(Json) if not k.startswith("__")] == ["read", "write", "AccessQueue"]
    queue = Json.AccessQueue
    assert [k for k in vars(queue) if not k.startswith("__") or k in ("__init__", "__enter__", "__exit__")] == [
        "__init__", "__enter__", "__exit__", "_assert_access", "_is_free", "_is_next",
        "_release_access", "_get_editors_sequence", "_delete_outdated"]
    for cls, qualname in [(_File, "_File"), (Json, "_File.Json"), (queue, "_File.Json.AccessQueue"),
                          (_File.Text, "_File.Text")]:
        assert cls.__qualname__ == qualname and cls.__module__ == "core"
        assert cls.__bases__ == (object,) and cls.__doc__ is None
    for owner, name in [(Json, "read"), (Json, "write"), (_File.Text, "read"),
                        (_File, "move_corrupted"), (_File, "timed_filename")]:
        assert isinstance(vars(owner)[name], staticmethod)


def test_signatures_and_docstrings():
    sig = inspect.signature(Json.AccessQueue.__init__)
    assert str(sig) == ("(self, json_path, write=False, access_timeout=30.0, "
                        "life_duration_threshold=35.0)")
    assert str(inspect.signature(Json.AccessQueue.__exit__)) == "(self, exc_type, exc_val, exc_tb)"
    assert str(inspect.signature(Json.AccessQueue._delete_outdated)) == "(self, path)"
    assert str(inspect.signature(Json.write)) == "(path, data)"
    assert str(inspect.signature(_File.timed_filename)) == "(filename)"
    tail = "\n            "
    assert Json.read.__doc__ == ("Load a JSON file from disk\n\n            Arguments:\n"
                                 "                path: The fully qualified file path\n"
                                 "            Returns:\n                The JSON data" + tail)
    assert Json.write.__doc__ == ("Save a data as a JSON file\n\n            Arguments:\n"
                                  "                path: The fully qualified file path\n"
                                  "                data: The JSON data" + tail)
    assert _File.Text.read.__doc__ == ("Read the file as a text data\n\n            Arguments:\n"
                                       "                path: The fully qualified file path\n"
                                       "            Returns:\n                The text data" + tail)
    assert _File.move_corrupted.__doc__ is None and Json.AccessQueue.__enter__.__doc__ is None


# --- the stored form ------------------------------------------------------------------------------


def test_stored_form_of_a_settings_like_mapping(tmp_path):
    data = {"version": 4, "list": {}, "enabled": True, "parameters": [0.5, 30]}
    assert stored(tmp_path, data) == (
        '{\n  "version": 4,\n  "list": {},\n  "enabled": true,\n  "parameters": [\n'
        '    0.5,\n    30\n  ]\n}')


@pytest.mark.parametrize("data, text", [
    ({}, "{}"),
    ({"k": []}, '{\n  "k": []\n}'),
    ({"t": "a\nb\tcé\u0001\u001b\"\\\r\b\f/"},
     '{\n  "t": "a\\nb\\tcé\\u0001\\u001b\\"\\\\\\r\\b\\f/"\n}'),
    ({"ключ": "日本"}, '{\n  "ключ": "日本"\n}'),
    ({5: 1, 1.5: 2, True: 3, None: 4}, '{\n  "5": 1,\n  "1.5": 2,\n  "true": 3,\n  "null": 4\n}'),
    ({"n": [30.0, 0.1, 1e-05, 1e16, -0.0]}, '{\n  "n": [\n    30.0,\n    0.1,\n    1e-05,\n'
                                              '    1e+16,\n    -0.0\n  ]\n}'),
    ({"x": [math.nan, math.inf, -math.inf]}, '{\n  "x": [\n    NaN,\n    Infinity,\n'
                                              '    -Infinity\n  ]\n}'),
    ({"z": 2, "a": (True, False, None)}, '{\n  "z": 2,\n  "a": [\n    true,\n    false,\n'
                                          '    null\n  ]\n}'),
])
def test_stored_form(tmp_path, data, text):
    assert stored(tmp_path, data) == text


def test_round_trip_keeps_order_and_gives_text_keys(tmp_path):
    path = str(tmp_path / "f.json")
    Json.write(path, {"b": {"é": [1, 2.5, None]}, 7: "seven", "a": True})
    assert list(Json.read(path).items()) == [("b", {"é": [1, 2.5, None]}), ("7", "seven"),
                                             ("a", True)]


# --- reading ------------------------------------------------------------------------------------


@pytest.mark.parametrize("content", [
    b"\xef\xbb\xbf{}", b"", b"{", b'{"a": "\xff"}', b'{"a": "x\ny"}', b"{} x", b"{'a': 1}",
])
def test_undecodable_content_fails_with_value_error(tmp_path, content):
    path = tmp_path / "f.json"
    path.write_bytes(content)
    with pytest.raises(ValueError):
        Json.read(str(path))


def test_read_values(tmp_path):
    path = tmp_path / "f.json"
    path.write_bytes(b"[]")
    assert Json.read(path) == []
    path.write_bytes(b'{"a": 1, "b": NaN, "a": 2, "c": 1e2, "d": -Infinity, "e": "\xc3\xa9"}\r\n')
    data = Json.read(str(path))
    assert list(data) == ["a", "b", "c", "d", "e"] and data["a"] == 2
    assert math.isnan(data["b"]) and data["c"] == 100.0 and isinstance(data["c"], float)
    assert data["d"] == -math.inf and data["e"] == "é"


def test_read_failures_of_the_file_system(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        Json.read(str(tmp_path / "nothing.json"))
    assert missing.value.filename == str(tmp_path / "nothing.json")
    with pytest.raises(IsADirectoryError):
        Json.read(str(tmp_path))


# --- writing ------------------------------------------------------------------------------------


@pytest.mark.parametrize("bad, error", [
    ({"x": object()}, TypeError),
    ({(1, 2): 1}, TypeError),
])
def test_value_without_json_form_leaves_the_file_as_it_was(tmp_path, bad, error):
    path = tmp_path / "f.json"
    path.write_bytes(b'{"old": 1}')
    with pytest.raises(error):
        Json.write(str(path), bad)
    assert path.read_bytes() == b'{"old": 1}'
    assert os.listdir(tmp_path) == ["f.json"]


def test_a_text_without_utf8_form_is_written_as_its_escape(tmp_path):
    # A file name read from disk in another encoding holds lone surrogates: the file is
    # still UTF-8 JSON, with every other character kept, and reads back the same.
    path = str(tmp_path / "f.json")
    value = {"filename": "caf\udce9.json", "name": "вода \udfff \ud800"}
    Json.write(path, value)
    with open(path, "rb") as f:
        raw = f.read()
    assert raw.decode("utf-8") == json.dumps(value, indent=2, ensure_ascii=False).replace(
        "\udce9", "\\udce9").replace("\ud800", "\\ud800").replace("\udfff", "\\udfff")
    assert Json.read(path) == value


def test_write_replaces_the_whole_file_and_keeps_its_mode(tmp_path):
    path = tmp_path / "f.json"
    path.write_text('{"long": "' + "x" * 1000 + '"}')
    path.chmod(0o640)
    Json.write(pathlib.Path(path), {"short": 1})
    assert path.read_text() == '{\n  "short": 1\n}'
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert os.listdir(tmp_path) == ["f.json"]


def test_write_through_a_symbolic_link_replaces_the_file_it_points_to(tmp_path):
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "f.json"
    real.write_text("{}")
    link = tmp_path / "f.json"
    link.symlink_to(real)
    Json.write(str(link), {"a": 1})
    assert link.is_symlink() and real.read_text() == '{\n  "a": 1\n}'
    assert sorted(os.listdir(tmp_path / "real")) == ["f.json"]


def test_write_into_a_missing_directory(tmp_path):
    path = str(tmp_path / "nope" / "f.json")
    with pytest.raises(FileNotFoundError) as caught:
        Json.write(path, {})
    assert caught.value.filename == path


def test_a_writer_killed_mid_write_never_leaves_half_a_file(tmp_path):
    path = tmp_path / "f.json"
    Json.write(str(path), {"n": 0, "pad": ["x" * 100] * 20000})
    writer = spawn_python(f"""
        import sys
        from core import _File
        print("go", flush=True)
        n = 0
        while True:
            n += 1
            _File.Json.write({str(path)!r}, {{"n": n, "pad": ["y" * 100] * (20000 + n % 7)}})
    """)
    assert writer.stdout.readline() == "go\n"
    time.sleep(0.3)
    writer.send_signal(signal.SIGKILL)
    writer.communicate()
    data = Json.read(str(path))
    assert len(data["pad"]) >= 20000
    assert [p for p in os.listdir(tmp_path) if p != "f.json" and not p.startswith("f.json.tmp.")] == []


# --- text files ---------------------------------------------------------------------------------


def test_text_read_turns_line_ends_into_line_feeds(tmp_path):
    path = tmp_path / "t.txt"
    path.write_bytes(b"a\r\nb\rc\nd")
    assert _File.Text.read(str(path)) == "a\nb\nc\nd"
    with pytest.raises(FileNotFoundError):
        _File.Text.read(str(tmp_path / "none.txt"))


# --- timed names and moving aside ---------------------------------------------------------------


@pytest.mark.parametrize("now, name, timed", [
    (17.0, "archive.tar.gz", "archive.tar-17.gz"),
    (17.0, ".varno", ".varno-17"),
    (17.0, "plain", "plain-17"),
    (16.5, "settings.json", "settings-16.json"),
    (17.5, "settings.json", "settings-18.json"),
    (17.4, "settings.json", "settings-17.json"),
])
def test_timed_filename(clock, now, name, timed):
    clock(now)
    assert _File.timed_filename(name) == timed


def test_damaged_file_is_moved_into_the_corrupted_folder(tmp_path, clock):
    clock(17.6)
    path = tmp_path / "settings.json"
    path.write_bytes(b"{damaged")
    _File.move_corrupted(str(path))
    assert sorted(os.listdir(tmp_path)) == [".corrupted"]
    assert os.listdir(tmp_path / ".corrupted") == ["settings-18.json"]
    assert (tmp_path / ".corrupted" / "settings-18.json").read_bytes() == b"{damaged"


def test_a_taken_name_gets_a_counter(tmp_path, clock):
    clock(17.0)
    path = tmp_path / "settings.json"
    for n in range(3):
        path.write_bytes(b"{%d" % n)
        _File.move_corrupted(str(path))
    folder = tmp_path / ".corrupted"
    assert sorted(os.listdir(folder)) == ["settings-17-1.json", "settings-17-2.json",
                                          "settings-17.json"]
    assert (folder / "settings-17.json").read_bytes() == b"{0"
    assert (folder / "settings-17-2.json").read_bytes() == b"{2"


def test_a_file_written_whole_meanwhile_is_not_moved(tmp_path):
    path = tmp_path / "settings.json"
    path.write_bytes(b"{damaged")
    with pytest.raises(ValueError):
        with Json.AccessQueue(str(path)):
            pass
    Json.write(str(path), {"version": 4})  # another process wins the next turn
    _File.move_corrupted(str(path))
    assert sorted(os.listdir(tmp_path)) == ["settings.json"]
    assert Json.read(str(path)) == {"version": 4}


@pytest.mark.parametrize("setup, logged", [
    (lambda d: None, "FileNotFoundError: "),
    (lambda d: ((d / "settings.json").write_bytes(b"{"), (d / ".corrupted").write_bytes(b"")),
     "NotADirectoryError: "),
])
def test_failures_are_logged_and_swallowed(tmp_path, root_records, setup, logged):
    setup(tmp_path)
    assert _File.move_corrupted(str(tmp_path / "settings.json")) is None
    messages = root_records.settle()
    assert len(messages) == 1 and messages[0].startswith(logged)
    assert not [n for n in os.listdir(tmp_path) if ".id." in n or n.endswith(".lock")]


def test_a_damaged_file_is_moved_aside_and_the_defaults_are_used(tmp_path):
    path = tmp_path / "settings.json"
    path.write_bytes(b'{"version": 4, "list": ')
    out = run_python(f"""
        from core import _File, Logger
        path = {str(path)!r}
        defaults = {{"version": 4, "list": {{}}}}
        try:
            with _File.Json.AccessQueue(path) as data:
                settings = dict(data)
        except ValueError:
            _File.move_corrupted(path)
            settings = defaults
        with _File.Json.AccessQueue(path, write=True) as data:
            data.clear()
            data.update(settings)
        print(sorted(data))
    """).stdout
    assert out == "['list', 'version']\n"
    assert Json.read(str(path)) == {"version": 4, "list": {}}
    [moved] = os.listdir(tmp_path / ".corrupted")
    assert moved.startswith("settings-") and moved.endswith(".json")
    assert (tmp_path / ".corrupted" / moved).read_bytes() == b'{"version": 4, "list": '
    assert sorted(os.listdir(tmp_path)) == [".corrupted", "settings.json"]
