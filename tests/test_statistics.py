"""_Statistics: records, the in-memory statistics and the shared statistics file."""
import inspect
import json
import os
import random
import reprlib
import subprocess
import sys
import time
from collections import Counter

import pytest

import core
from core import _Statistics
from support.depth import lists
from support.subproc import PYTHON, python_env, run_python, spawn_python

from support.statistics_files import (CATEGORIES, Record, check, corrupted, file_form,
                                     forms_of, odd_records, read_json, records_in, store_at,
                                     write_json)

Type = _Statistics.Type


@pytest.fixture
def path(tmp_path):
    return tmp_path / "statistics.json"


# --- declarations -----------------------------------------------------------------------------


@pytest.mark.parametrize("owner, name, kind, signature", [
    (_Statistics, "__init__", "function", "(self, environment)"),
    (_Statistics, "_ensure_attributes", "function", "(self)"),
    (_Statistics, "_read", "function", "(self)"),
    (_Statistics, "write", "function", "(self, clear=False)"),
    (_Statistics, "_extend", "function", "(self, json_data)"),
    (_Statistics, "_timed_table", "staticmethod", "(json_data)"),
    (_Statistics, "_timed_bucket", "staticmethod", "(records, category)"),
    (_Statistics, "_flat_records", "staticmethod", "(timed_table)"),
    (_Statistics, "add", "function", "(self, record)"),
    (_Statistics, "create_http_request", "function", "(self, username)"),
    (_Statistics, "accept_http_response", "function", "(self, response, clear=True)"),
    (_Statistics, "_clear", "function", "(self)"),
    (Type._Record, "data", "property", None),
    (Type.Validate, "__init__", "function", "(self, timestamp, speed, project=None)"),
    (Type.Validate, "data", "property", None),
    (Type.Checks, "__init__", "function", "(self, timestamp, speed, name, result)"),
    (Type.Checks, "data", "property", None),
    (_Statistics.HttpRequest, "__init__", "function", "(self, username, contents)"),
    (_Statistics.HttpRequest, "username", "property", None),
    (_Statistics.HttpRequest, "contents", "property", None),
    (_Statistics.HttpRequest, "__str__", "function", "(self)"),
    (_Statistics.HttpRequest, "__bytes__", "function", "(self)"),
    (_Statistics.HttpResponse, "__init__", "function", "(self, response)"),
    (_Statistics.HttpResponse, "accepted", "property", None),
    (_Statistics.HttpResponse, "_check", "staticmethod", "(response)"),
])
def test_members(owner, name, kind, signature):
    member = owner.__dict__[name]
    if kind == "staticmethod":
        assert isinstance(member, staticmethod)
        member = member.__func__
    elif kind == "property":
        assert isinstance(member, property) and member.fset is None
        return
    assert str(inspect.signature(member)) == signature


def members(cls):
    return [n for n in vars(cls) if n not in ("__module__", "__dict__", "__weakref__", "__doc__")]


def test_class_tree():
    assert members(_Statistics) == [
        "version", "Type", "__init__", "_ensure_attributes", "_read", "write", "_extend",
        "_timed_table", "_timed_bucket", "_flat_records", "add", "create_http_request",
        "accept_http_response", "_clear", "HttpRequest", "HttpResponse"]
    assert _Statistics.version == 1 and _Statistics.__doc__ is None
    assert members(Type) == ["_Record", "Validate", "Checks", "Exported", "FeedbackSent"]
    assert members(Type._Record) == ["data", "key"]
    assert members(Type.Validate) == members(Type.Checks) == ["__init__", "key", "data"]
    assert members(Type.Exported) == members(Type.FeedbackSent) == ["key"]
    for cls, key in [(Type._Record, ""), (Type.Validate, "validate"), (Type.Checks, "checks"),
                     (Type.Exported, "exported"), (Type.FeedbackSent, "feedback_sent")]:
        assert cls.key == key and type(cls.key) is str and cls.__doc__ is None
        assert cls.__bases__ == ((object,) if cls is Type._Record else (Type._Record,))
    assert _Statistics.HttpRequest.__qualname__ == "_Statistics.HttpRequest"
    assert not hasattr(_Statistics.HttpResponse, "headers")


def test_request_headers_are_one_shared_dict_of_system_texts():
    headers = _Statistics.HttpRequest.headers
    assert headers == {"Content-type": "application/json"}
    [(key, value)] = headers.items()
    assert type(key) is core._Str and type(value) is core._Str
    a, b = _Statistics.HttpRequest("a", {}), _Statistics.HttpRequest("b", {})
    assert a.headers is b.headers is headers


# --- records --------------------------------------------------------------------------------------


def test_record_forms():
    v = Type.Validate(1.5, 0.25)
    assert (v.timestamp, v.speed, v.project) == (1.5, 0.25, None)
    assert list(v.data.items()) == [("project", None), ("timestamp", 1.5), ("speed", 0.25)]
    c = Type.Checks(2.0, 0.5, "Name", "fail")
    assert list(c.data.items()) == [("name", "Name"), ("result", "fail"), ("timestamp", 2.0),
                                    ("speed", 0.5)]
    c.result = "error"  # the members are plain and `data` reads them
    assert c.data["result"] == "error" and c.data is not c.data
    before = time.time()
    first = Type.Exported().data
    assert list(first) == ["timestamp"] and before <= first["timestamp"] <= time.time()
    r = Type._Record()
    assert r.data["timestamp"] <= r.data["timestamp"]  # taken anew at each read


def test_an_exported_record_carries_the_time_it_was_added(path):
    s = store_at(path)
    record = Type.Exported()
    time.sleep(0.05)
    before = time.time()
    s.add(record)
    [added] = s._data["exported"]
    assert added["timestamp"] >= before


@pytest.mark.parametrize("record", [
    Type._Record(),
    Type.FeedbackSent(),
], ids=["empty key", "feedback"])
def test_add_appends_by_key(path, record):
    s = store_at(path)
    s.add(record)
    expected = {"validate": [], "checks": [], "exported": [], "feedback_sent": [], "version": 1}
    if record.key:
        expected[record.key] = [s._data[record.key][0]]
    assert s._data == expected


class Odd:
    """A record whose key names something that is not a record list."""

    def __init__(self, key):
        self.key = key

    @property
    def data(self):
        raise AssertionError("a dropped record's data is never read")


@pytest.mark.parametrize("key", ["version", "unknown", "Checks"])
def test_add_drops_a_record_without_a_record_list(path, key):
    s = store_at(path)
    s.add(Odd(key))
    assert s._data == {"validate": [], "checks": [], "exported": [], "feedback_sent": [],
                       "version": 1}


# --- reading ------------------------------------------------------------------------------------


def test_no_file(path, root_records):
    s = store_at(path)
    assert list(s._data.items()) == [(k, []) for k in CATEGORIES] + [("version", 1)]
    assert vars(s)["_path"] == str(path) and list(vars(s))[:3] == ["_mutex_edit", "_path", "_data"]
    assert not s._mutex_edit.locked() and not path.exists()
    s.write()
    assert path.read_text() == json.dumps({k: [] for k in CATEGORIES}, indent=2)
    assert root_records.settle() == []


def test_members_of_the_file_come_first_and_stay(path):
    write_json(path, {"extra": [1], "checks": [check()], "Version": "x", "version": 0})
    s = store_at(path)
    assert list(s._data) == ["extra", "checks", "Version", "version", "validate", "exported",
                             "feedback_sent"]
    assert s._data["version"] == 0 and s._data["checks"] == [check()]


@pytest.mark.parametrize("content", [
    b'{"checks": [{"name": "a"',
    b"",
    b'{"checks": []}\xff',
    b"\xef\xbb\xbf{}",
], ids=["cut off", "empty", "bad utf-8", "byte order mark"])
def test_a_damaged_file_is_moved_aside(path, content, root_records):
    path.write_bytes(content)
    s = store_at(path)
    assert s._data["checks"] == [] and s._data["version"] == 1
    assert not path.exists() and len(corrupted(path.parent)) == 1
    assert root_records.settle() == ["Read Corrupted Statistics: %s" % path]
    s.add(Type.Checks(1.0, 0.1, "a", "pass"))
    s.write()
    assert read_json(path)["checks"] == [check("a", "pass", 1.0, 0.1)]


@pytest.mark.parametrize("value", [[check()], 3, "text", None], ids=["array", "number", "text",
                                                                       "null"])
def test_a_file_that_is_not_an_object_is_moved_aside(path, value, root_records):
    write_json(path, value)
    s = store_at(path)
    assert s._data == {"validate": [], "checks": [], "exported": [], "feedback_sent": [],
                       "version": 1}
    assert root_records.settle() == ["Incompatible Statistics File - %s" % path]
    [moved] = corrupted(path.parent)
    assert moved.startswith("statistics-") and moved.endswith(".json")
    assert read_json(path.parent / ".corrupted" / moved) == value and not path.exists()


@pytest.mark.parametrize("version", [2, 1.5, "1", [1], None, float("inf")])
def test_a_newer_or_unknown_version_is_refused_and_left_alone(path, version, root_records):
    write_json(path, {"version": version, "checks": [check()]})
    before = path.read_bytes()
    s = store_at(path)
    assert s._data["checks"] == [] and s._data["version"] == 1
    assert root_records.settle() == ["Incompatible Statistics Version - %s" % path]
    assert path.read_bytes() == before
    s.add(Type.Checks(5.0, 0.5, "new", "fail"))
    s.write()  # merges into the refused file and keeps its version
    after = read_json(path)
    assert after["version"] == version
    assert after["checks"] == [check(), check("new", "fail", 5.0, 0.5)]


@pytest.mark.parametrize("version", [0, 1, -3, True])
def test_versions_read(path, version):
    write_json(path, {"version": version, "checks": [check()]})
    s = store_at(path)
    assert s._data["checks"] == [check()] and s._data["version"] is version


def test_a_file_that_cannot_be_read_stays(path, root_records):
    path.mkdir()
    s = store_at(path)
    assert s._data["checks"] == []
    [logged] = root_records.settle()
    assert logged.startswith("IsADirectoryError: ")
    assert path.is_dir() and corrupted(path.parent) == []


def test_odd_record_lists_of_a_hand_edited_file(path):
    write_json(path, {"checks": {"a": 1}, "validate": "none", "notes": "kept", "other": [1, "x"]})
    s = store_at(path)
    assert s._data["checks"] == [] and s._data["validate"] == [] and s._data["notes"] == "kept"
    s.add(Type.Checks(1.0, 0.5, "a", "pass"))
    s.write()
    assert read_json(path) == {"checks": [check("a", "pass", 1.0, 0.5)], "validate": [],
                               "notes": "kept", "other": [1, "x"], "exported": [],
                               "feedback_sent": []}


# --- merging ------------------------------------------------------------------------------------


def test_merge_keeps_the_files_records_first(path):
    a, b, c = check("A", timestamp=1.0), check("B", timestamp=2.0), check("C", timestamp=3.0)
    write_json(path, {"version": 1, "checks": [a]})
    s = store_at(path)
    s.add(Type.Checks(2.0, 0.25, "B", "pass"))
    write_json(path, {"version": 1, "checks": [a, c]})  # another process wrote C meanwhile
    s.write()
    assert list(read_json(path).items()) == [("version", 1), ("checks", [a, c, b]),
                                             ("validate", []), ("exported", []),
                                             ("feedback_sent", [])]
    s.write()  # a record written before is not written again
    assert read_json(path)["checks"] == [a, c, b]


def test_records_with_one_timestamp_are_distinct_records(path):
    s = store_at(path)
    for name in ("first", "second", "second"):
        s.add(Type.Checks(7.0, 0.5, name, "pass"))
    s.write()
    s.write()
    names = [r["name"] for r in read_json(path)["checks"]]
    assert names == ["first", "second", "second"]
    other = store_at(path)  # reads all three, adds one more equal to them
    other.add(Type.Checks(7.0, 0.5, "first", "pass"))
    other.write()
    assert [r["name"] for r in read_json(path)["checks"]] == ["first", "second", "second", "first"]


def test_version_members_take_no_part(path):
    write_json(path, {"Version": [1], "VERSION": "x", "version": 1, "mine": [check("M")]})
    s = store_at(path)
    s._data["Version"].append("memory only")
    s._data["VERSION"] = "changed"
    s._data["version"] = 5
    s.add(Type.Checks(1.0, 1.0, "n", "pass"))
    s.write()
    after = read_json(path)
    assert (after["Version"], after["VERSION"], after["version"]) == ([1], "x", 1)
    assert after["mine"] == [check("M")] and len(after["checks"]) == 1


def test_a_write_that_meets_a_file_that_is_not_an_object_goes_ahead(path, root_records):
    s = store_at(path)
    s.add(Type.Checks(1.0, 0.5, "a", "pass"))
    write_json(path, ["written by hand"])
    s.write()
    assert read_json(path)["checks"] == [check("a", "pass", 1.0, 0.5)]
    [moved] = corrupted(path.parent)
    assert read_json(path.parent / ".corrupted" / moved) == ["written by hand"]
    assert root_records.settle() == ["Incompatible Statistics File - %s" % path]


def test_a_failed_write_is_logged_and_leaves_the_file(path, root_records):
    write_json(path, {"checks": [check()]})
    s = store_at(path)
    s._data = []                                    # memory replaced by something else
    before = path.read_bytes()
    assert s.write() is None
    assert root_records.settle() == ["TypeError: the statistics in memory must be a dict"]
    assert path.read_bytes() == before and corrupted(path.parent) == []
    assert [n for n in os.listdir(path.parent) if n != ".corrupted"] == ["statistics.json"]


def trailing_comma(path):
    """The bytes a hand edit leaves that puts a comma after the last member of the file."""
    text = path.read_text(encoding="utf-8").rstrip()
    assert text.endswith("}")
    return (text[:-1].rstrip() + ",\n}\n").encode()


def kept(path):
    """The bytes of the files in the ".corrupted" folder beside `path`, by name."""
    return [(path.parent / ".corrupted" / name).read_bytes() for name in corrupted(path.parent)]


@pytest.mark.parametrize("damage", [trailing_comma, lambda path: b"", lambda path: b"{}\xff"],
                         ids=["trailing comma", "emptied", "not utf-8"])
def test_a_file_damaged_while_the_host_runs_is_kept_aside_and_replaced(path, damage,
                                                                       root_records):
    write_json(path, {"version": 1, "checks": [check("old")], "notes": [1]})
    s = store_at(path)
    s.add(Type.Checks(2.0, 0.5, "before", "pass"))
    s.write()
    damaged = damage(path)
    path.write_bytes(damaged)
    s.add(Type.Validate(3.0, 1.5))
    s.add(Type.Checks(3.5, 0.5, "after", "fail"))
    s.write()
    assert read_json(path) == {
        "checks": [check("old"), check("before", "pass", 2.0, 0.5),
                   check("after", "fail", 3.5, 0.5)],
        "notes": [1], "validate": [{"project": None, "timestamp": 3.0, "speed": 1.5}],
        "exported": [], "feedback_sent": []}
    assert kept(path) == [damaged]
    assert root_records.settle() == ["Read Corrupted Statistics: %s" % path]
    # the same damage met again is kept once; another one is kept beside it
    for again in (damaged, b"{", damaged):
        path.write_bytes(again)
        s.write()
        assert read_json(path)["checks"][-1]["name"] == "after"
    assert sorted(kept(path)) == sorted([damaged, b"{"])


def test_a_write_that_fails_after_keeping_a_damaged_file_keeps_it_once(path, root_records):
    s = store_at(path)
    s._data = []                                    # the merge fails, after the copy aside
    path.write_bytes(b"{broken")
    s.write()
    s.write()
    assert path.read_bytes() == b"{broken" and kept(path) == [b"{broken"]
    assert root_records.settle() == ["Read Corrupted Statistics: %s" % path,
                                     "TypeError: the statistics in memory must be a dict"] * 2


def test_a_damaged_file_met_by_a_clearing_write_is_kept_and_emptied(path):
    s = store_at(path)
    s.add(Type.Checks(1.0, 0.5, "a", "pass"))
    path.write_bytes(b"{broken")
    s.write(clear=True)
    assert path.read_text() == "{}" and kept(path) == [b"{broken"]
    assert s._data["checks"] == [check("a", "pass", 1.0, 0.5)]


def test_write_clear_empties_the_file(path):
    write_json(path, {"version": 1, "checks": [check()], "other": 3})
    s = store_at(path)
    s.write(clear=True)
    assert path.read_text() == "{}"
    assert s._data["checks"] == [check()]  # memory unchanged


def test_clear_empties_every_list_in_place(path):
    write_json(path, {"checks": [check()], "note": "x", "Version": [1, 2]})
    s = store_at(path)
    lists = {k: v for k, v in s._data.items() if isinstance(v, list)}
    s._clear()
    assert s._data == {"checks": [], "note": "x", "Version": [], "validate": [], "exported": [],
                       "feedback_sent": [], "version": 1}
    assert all(s._data[k] is v for k, v in lists.items())
    assert read_json(path)["checks"] == [check()]


def test_timed_helpers():
    data = {"checks": [check("a", timestamp=1.0), "odd"], "version": 1, "x": 3}
    table = _Statistics._timed_table(data)
    assert table == {"checks": [(1.0, check("a", timestamp=1.0)), (None, "odd")], "x": []}
    bucket = _Statistics._timed_bucket(table, "validate")
    assert bucket == [] and list(table)[-1] == "validate" and table["validate"] is bucket
    assert _Statistics._timed_bucket(table, "checks") is table["checks"]
    assert _Statistics._flat_records(table) == {"checks": [check("a", timestamp=1.0), "odd"],
                                                "x": [], "validate": []}


def test_extend_merges_memory_into_a_mapping(path):
    s = store_at(path)
    s.add(Type.Checks(1.0, 0.5, "a", "pass"))
    target = {"checks": [check("old")], "extra": [1]}
    assert s._extend(target) is None
    assert target == {"checks": [check("old"), check("a", "pass", 1.0, 0.5)], "extra": [1],
                      "validate": [], "exported": [], "feedback_sent": []}


# --- records whose file form reads back otherwise ------------------------------------------------
#
# The file holds a tuple as a list, a key that is not a text as its text, and a NaN as a NaN that
# equals no other value: each such record still meets its own copy in the file.


class Accepted:
    status = 200


def test_records_that_read_back_otherwise_are_in_the_file_once(path):
    s = store_at(path)
    mine = odd_records(1.0)
    for record in mine:
        s.add(record)
    for _ in range(4):
        s.write()
    assert records_in(path) == forms_of(mine)
    # Another process adds its own, and both go on writing.
    run_python(f"""
        from support.statistics_files import odd_records, store_at
        s = store_at({str(path)!r})
        for record in odd_records(2.0):
            s.add(record)
        for _ in range(3):
            s.write()
        """)
    s.write()
    s.write()
    theirs = odd_records(2.0)
    assert records_in(path) == forms_of(mine) + forms_of(theirs)
    # An accepted upload that erases what it sent: first this process's, then those of a
    # process that read the others back from the file.
    s.create_http_request("u")
    s.accept_http_response(Accepted())
    assert records_in(path) == forms_of(theirs)
    later = store_at(path)
    later.create_http_request("u")
    later.accept_http_response(Accepted())
    assert records_in(path) == {} and path.read_text() == "{}"


@pytest.mark.parametrize("memory, in_file", [
    ({"n": 1}, {"n": 1.0}),
    ({"n": 1}, {"n": True}),
    ({"n": 0.0}, {"n": -0.0}),
    ({"n": [1, 2]}, {"n": [1.0, 2]}),
], ids=["int and float", "int and true", "zero and minus zero", "in a list"])
def test_records_that_python_finds_equal_but_the_file_writes_apart_are_both_kept(
        path, memory, in_file):
    write_json(path, {"checks": [in_file]})
    s = store_at(path)
    s._data["checks"].clear()
    s.add(Record(memory))
    s.write()
    s.write()
    assert read_json(path)["checks"] == [in_file, memory]
    assert [type(v) for r in read_json(path)["checks"] for v in r.values()] == [
        type(in_file["n"]), type(memory["n"])]


# Each surrogate is written as its escape, and the reader joins a high surrogate's escape that a
# low one's follows into the one character they encode: "\ud83d\ude00" reads back as "\U0001f600".
SURROGATE_TEXTS = [
    "\udc80",
    "\ud83d",
    "\ud83d\ude00",
    "\ude00\ud83d",
    "\ud83d\ud83d\ude00",
    "\ud83d\ude00\ude00",
    "\ud83d\ude00\ud83d\ude00",
    "\U0001f600 \ud83d\ude00 \ud83d",
    "\ud83d\\ude00",
    "é \ud83d\ude00 漢 \udbff\udfff \ud800\udc00",
    "\ud83d\ude00" * 40 + "\ud83d",
]


class PairText(str):
    pass


@pytest.mark.parametrize("text", SURROGATE_TEXTS + [PairText("\ud83d\ude00\udc80")],
                         ids=["lone low", "lone high", "pair", "reversed", "high then pair",
                              "pair then low", "two pairs", "beside a real one",
                              "before a typed escape", "mixed", "many", "subclass"])
def test_a_record_is_in_the_file_once_whatever_surrogates_its_texts_hold(path, text):
    records = [Record({"name": text, "timestamp": 1.0}),
               Record({text: text, "timestamp": 2.0}),
               Record({"names": [text, (text,), {text: [text]}], text + "x": 1})]
    s = store_at(path)
    for record in records:
        s.add(record)
    for _ in range(4):
        s.write()
    assert records_in(path) == forms_of(records)
    later = store_at(path)       # another session reads them back and writes
    later.write()
    s.write()
    assert records_in(path) == forms_of(records)
    s.create_http_request("u")
    s.accept_http_response(Accepted())
    assert records_in(path) == {}
    later.create_http_request("u")
    later.accept_http_response(Accepted())
    assert path.read_text() == "{}"


def test_a_pair_and_the_character_it_reads_back_as_are_one_record_and_one_key(path):
    write_json(path, {"checks": [{"name": "\U0001f600"}]})
    s = store_at(path)
    s._data["checks"].clear()
    s.add(Record({"name": "\ud83d\ude00"}))        # meets the file's record
    s.add(Record({"\ud83d\ude00": "pair", "\U0001f600": "character"}))
    for _ in range(3):
        s.write()
    assert read_json(path)["checks"] == [{"name": "\U0001f600"}, {"\U0001f600": "character"}]


def test_a_record_list_named_by_a_pair_is_the_files_list_of_that_character(path):
    s = store_at(path)
    s._data["\ud83d\ude00"] = [{"n": 1}]
    for _ in range(3):
        s.write()
    assert read_json(path)["\U0001f600"] == [{"n": 1}]
    with open(path, encoding="utf-8") as file:
        keys = [key for key, _ in json.load(file, object_pairs_hook=list)]
    assert keys.count("\U0001f600") == 1          # one key, however often read back
    s.create_http_request("u")
    s.accept_http_response(Accepted())
    assert path.read_text() == "{}"


ERASING_PROCESS = """
import random, sys
from support.statistics_files import odd_records, store_at


class Accepted:
    status = 200


rng = random.Random(int(sys.argv[1]))
s = store_at(sys.argv[2])
for _ in range(40):
    for record in rng.sample(odd_records(rng.choice([1.0, 2.0, 3.0])), 3):
        s.add(record)
    s.write()
    if rng.random() < 0.3:
        s.create_http_request("u")
        s.accept_http_response(Accepted())
s.create_http_request("u")
s.accept_http_response(Accepted())
"""


def test_processes_that_write_and_erase_at_once_leave_no_copies(path):
    # Three processes write such records, each upload erasing what it carried, the last one
    # all each holds: the file never holds more copies of a record than a process holds, so
    # it ends with none.
    processes = [subprocess.Popen([PYTHON, "-c", ERASING_PROCESS, str(seed), str(path)],
                                  env=python_env(), stderr=subprocess.PIPE, text=True)
                 for seed in range(3)]
    for process in processes:
        _, err = process.communicate(timeout=120)
        assert process.returncode == 0, err
    assert records_in(path) == {}


ODD_VALUES_OF_A_RECORD = [float("nan"), ("a", 3), [(), (float("nan"),)], {"k": (1,)},
                          {1: "x"}, {None: 1, True: 2}, {2.5: 3, float("inf"): 4}, 5, 5.0, True,
                          -0.0, "text", None, "\ud83d\ude00", {"\ud83d\ude00\ud83d": [1]}]


@pytest.mark.parametrize("seed", range(16))
def test_random_histories_keep_each_record_as_often_as_a_store_holds_it(path, seed):
    # Stores standing for host processes add, write, upload and erase, and change records they
    # hold, in a random order. The file holds each record (by its file form) as often as the
    # store holding it most often held it at its last write, less what accepted uploads erased.
    rng = random.Random(seed)
    stores = [store_at(path) for _ in range(3)]
    model = Counter()

    def held(store):
        return Counter((key, file_form(r)) for key in CATEGORIES for r in store._data[key])

    for _ in range(80):
        i = rng.randrange(len(stores))
        s = stores[i]
        step = rng.choice(["add", "add", "add", "write", "write", "upload", "change", "start"])
        if step == "add":
            record = rng.choice(odd_records(rng.choice([1.0, 2.0])) +
                                [Type.Checks(1.0, 0.5, "Plain", "pass")])
            s.add(record)
        elif step == "write":
            s.write()
            for form, count in held(s).items():
                model[form] = max(model[form], count)
        elif step == "upload":
            sent = held(s)
            s.create_http_request("u")
            s.accept_http_response(Accepted())
            for form, count in sent.items():
                model[form] -= min(model[form], count)
        elif step == "change":
            records = [r for key in CATEGORIES for r in s._data[key] if isinstance(r, dict)]
            if records:
                record = rng.choice(records)
                record[rng.choice(["speed", 1, None, "extra"])] = rng.choice(
                    ODD_VALUES_OF_A_RECORD)
        else:
            stores[i] = store_at(path)  # a new process reads the file
        assert records_in(path) == +model, (seed, step)


# --- the file's text ----------------------------------------------------------------------------


class Text(str):
    pass


class Number(int):
    pass


class Mapping(dict):
    pass


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


ODD_VALUES = [
    "plain",
    "quote \" backslash \\ slash / tab \t newline \n return \r",
    "controls \x00\x01\x08\x0c\x1f\x7f",
    "Ünïcödé тест 漢字 \U0001f600 \u2028",
    Text("a text subclass"),
    0, -1, 2 ** 63, -(2 ** 70), True, False, None, Number(7),
    0.0, -0.0, 1e16, 1.5e-7, 0.1, 123456789.125, float("nan"), float("inf"), float("-inf"),
    [], {}, (1, "two"), [[], {}, [{}]],
    {"k": {"nested": [1, {"deeper": []}]}},
    {1: "int key", 2.5: "float key", True: "bool key", None: "null key", "s": "text key"},
    Mapping(a=1),
    nested(80),
]


@pytest.mark.parametrize("value", ODD_VALUES, ids=[repr(v)[:30] for v in ODD_VALUES])
def test_the_file_is_json_with_an_indent_of_2(path, value):
    s = store_at(path)
    s._data["extra"] = [value]
    s.write()
    expected = json.dumps({k: [] for k in CATEGORIES} | {"extra": [value]}, indent=2,
                          ensure_ascii=False)
    assert path.read_bytes() == expected.encode("utf-8")


# Texts without a UTF-8 form: a file name read from disk in another encoding holds a lone
# surrogate, and so does its escape read back from the file.
LONE_SURROGATES = [
    "caf\udce9.json",
    "\udc80 high \ud800, kept é 漢 힣 \U0001f600, quoted \" and \\udce9 typed out, low \udfff",
    {"caf\udce9.json": "a key"},
    Mapping(project="caf\udce9.json"),    # a subclass: the whole file is left to `json`
    [nested(70), "caf\udce9.json"],        # deeper than the C++ writer walks: `json` again
]


@pytest.mark.parametrize("value", LONE_SURROGATES, ids=["value", "several", "key", "json",
                                                         "deep"])
def test_a_text_without_utf8_form_is_written_as_its_escape(path, value, root_records):
    s = store_at(path)
    s._data["extra"] = [value]
    s.write()
    expected = json.dumps({k: [] for k in CATEGORIES} | {"extra": [value]}, indent=2,
                          ensure_ascii=False).encode("utf-8", "backslashreplace")
    assert path.read_bytes() == expected
    assert read_json(path)["extra"] == [value]
    s.write()                    # the record read back is the record in memory
    store_at(path).write()       # and so it is at the next start
    assert path.read_bytes() == expected and root_records.settle() == []


REENTERING_VALUES = r"""
import json
import core
from support.statistics_files import store_at

store = store_at(FOLDER + "/reentered.json")
ran = []


def write_again(name):
    # The plug-in's own code writes the statistics (it waited on its own turn before).
    if not ran:
        ran.append(name)
        store.write()


class Name(str):
    def __hash__(self):
        write_again("__hash__")
        return str.__hash__(self)

    def __eq__(self, other):
        write_again("__eq__")
        return str.__eq__(self, other)


class Count(int):
    def __eq__(self, other):
        write_again("__eq__")
        return int.__eq__(self, other)

    __hash__ = int.__hash__


class Fields(dict):
    pass


for s, (name, count) in ((store, (Name("Props"), Count(3))),
                         (store_at(FOLDER + "/plain.json"), ("Props", 3))):
    s.add(core._Statistics.Type.Validate(1.0, 2.0, name))
    s.add(core._Statistics.Type.Checks(1.0, 2.0, name, "pass"))
    s._data["extra"] = [Fields(count=count, names=[name, (name,)])]
    s.write()
    s.write()       # the records meet their own copies in the file
    s.create_http_request("user")
    s.add(core._Statistics.Type.Checks(5.0, 2.0, name, "fail"))
    s.write()


class Accepted:
    status = 200


def content(name):
    with open(FOLDER + name, "rb") as f:
        return f.read()


same_form = content("/reentered.json") == content("/plain.json")
store.accept_http_response(Accepted())    # erases the records sent from the file
print(json.dumps({"ran": ran, "same form": same_form}))
"""


def test_no_code_of_a_record_value_runs_in_the_files_turn(tmp_path):
    # Before, the merge ran the values' own `__hash__` and `__eq__` in the turn: the
    # write they made waited for the turn that its own thread held, until it timed out.
    out = run_python(f"FOLDER = {str(tmp_path)!r}\n" + REENTERING_VALUES, timeout=20)
    assert json.loads(out.stdout) == {"ran": [], "same form": True}
    reentered = (tmp_path / "reentered.json").read_bytes()
    assert json.loads((tmp_path / "plain.json").read_bytes())["validate"] == [
        {"project": "Props", "timestamp": 1.0, "speed": 2.0}]
    assert json.loads(reentered)["checks"] == [
        {"name": "Props", "result": "fail", "timestamp": 5.0, "speed": 2.0}]


CHANGED_VALUES = r"""
import json
import threading
import core
from support.statistics_files import store_at

store = store_at(FOLDER + "/changed.json")
ran = []


class Name(str):
    def __hash__(self):
        ran.append("__hash__")
        return str.__hash__(self)

    def __eq__(self, other):
        ran.append("__eq__")
        return str.__eq__(self, other)


class Lock:
    # The store's lock, taken in the file's turn: a plug-in's code can run there
    # and change a record held since its add.
    def __init__(self, change):
        self.lock, self.change = threading.Lock(), change

    def acquire(self):
        self.change()
        return self.lock.acquire()

    def release(self):
        self.lock.release()


store.add(core._Statistics.Type.Checks(1.0, 2.0, "Props", "pass"))
store.add(core._Statistics.Type.Validate(1.0, 2.0, "Props"))
store.write()                                  # the file holds equal records now
held = store._data["checks"][0]
store._mutex_edit = Lock(lambda: held.__setitem__("name", Name("Props")))
store.write()
store._mutex_edit = Lock(lambda: None)
store.create_http_request("user")
store._data["validate"][0]["project"] = Name("Props")   # a record that went with it


class Accepted:
    status = 200


store.accept_http_response(Accepted())
with open(FOLDER + "/changed.json", encoding="utf-8") as f:
    print(json.dumps({"ran": ran, "file": json.load(f)}))
"""


def test_a_record_changed_after_its_add_runs_no_code_in_the_files_turn(tmp_path):
    # Records that hold only values of the built-in types are written as they are held;
    # the check is made in the turn, so a value swapped in after the add is copied too.
    out = run_python(f"FOLDER = {str(tmp_path)!r}\n" + CHANGED_VALUES, timeout=20)
    # Each record is taken for its value: the file held each once, and the erase took both.
    assert json.loads(out.stdout) == {"ran": [], "file": {}}


# --- deep records and the caller's depth ----------------------------------------------------------
#
# Every file nests at most 1,000 levels, which the interpreter's own `json` never passes under
# its default recursion limit: a record of up to 998 (inside the file's object and its list) is
# written, read back and sent whatever the depth of the caller's stack. A record that could never
# be written (deeper, holding itself, or without JSON form) is refused alone, when added or by
# the write that meets it, with a log line naming it; the records around it are written. A file
# that nests deeper than 1,000 levels is one the store cannot read, logged as nested too deeply.


SESSION_AT_DEPTH = r"""
import json, logging, sys
import core
from support.depth import at_depth, deepest, lists
from support.logs import RootRecords
from support.statistics_files import Record, store_at

path, frames, levels = ARGS
records = RootRecords()
logging.getLogger().addHandler(records)


def session():
    s = store_at(path)
    held = len(s._data["checks"])
    s.add(core._Statistics.Type.Checks(float(frames), 0.5, "before %d" % frames, "pass"))
    if levels:
        s.add(Record(lists(levels)))
    s.add(core._Statistics.Type.Checks(float(frames), 0.5, "after %d" % frames, "pass"))
    s.write()
    s.write()
    return held, bytes(s.create_http_request("u"))


budget = deepest()
held, body = at_depth(frames, session)
kept = deepest() == budget
sys.setrecursionlimit(5000)       # the test's own reading of the body
sent = len(json.loads(body)["contents"]["checks"])
print(json.dumps({"held": held, "sent": sent, "logged": records.settle(), "budget": kept}))
"""


def run_session(path, frames, levels=0):
    """A host session whose calls come `frames` deeper than a new interpreter's: it reads the
    file, adds a check record, a record nested `levels` lists deep (none for 0) and another
    check record, writes twice and makes an upload. What it held at the start and sent, and
    what it logged."""
    args = f"ARGS = {str(path)!r}, {frames}, {levels}\n"
    return json.loads(run_python(args + SESSION_AT_DEPTH, timeout=60).stdout)


def checks_in(path):
    """The file's check records, read as the store reads them, whatever the test's depth."""
    return core._File.Json.read(str(path))["checks"]


def levels_of(value):
    """How many lists nest in `value`, each the first item of the one around it."""
    count = 0
    while isinstance(value, list):
        count += 1
        value = value[0] if value else None
    return count


def nested_text(levels):
    return "[" * levels + "]" * levels


def refused(value, why):
    """The line that names `value` as a record left out, and why."""
    return "Statistics Record Not Written - checks: %s: %s" % (reprlib.repr(value), why)


REASONS = {
    "deep": "RecursionError: nested too deeply: a statistics record holds at most 998 levels",
    "itself": "RecursionError: nested too deeply: a statistics record holds at most 998 levels",
    "no JSON form": "TypeError: Object of type set is not JSON serializable",
}


@pytest.mark.parametrize("levels", [961, 989, 998])
def test_a_deep_record_is_read_back_written_and_sent_whatever_the_callers_depth(path, levels):
    first = run_session(path, 0, levels)             # a shallow session writes it
    assert first == {"held": 0, "sent": 3, "logged": [], "budget": True}
    for frames in (30, 950):                         # deeper sessions read it back
        later = run_session(path, frames)
        assert later["held"] == later["sent"] - 2 and later["logged"] == [] and later["budget"]
    file = checks_in(path)
    deep, = [record for record in file if isinstance(record, list)]
    assert len(file) == 7 and levels_of(deep) == levels


@pytest.mark.parametrize("levels", [999, 1200, 5000])
@pytest.mark.parametrize("frames", [0, 950])
def test_a_record_deeper_than_the_file_holds_is_refused_alone(path, levels, frames):
    out = run_session(path, frames, levels)
    # Refused when added: logged once, never in memory, the file or the upload.
    assert out == {"held": 0, "sent": 2, "logged": [refused(lists(levels), REASONS["deep"])],
                   "budget": True}
    assert [r["name"] for r in checks_in(path)] == ["before %d" % frames, "after %d" % frames]
    later = run_session(path, frames)                # and nothing of it is left for later
    assert later == {"held": 2, "sent": 4, "logged": [], "budget": True}


def spoiled(kind):
    """A value that no file can hold as a record, of the given kind."""
    if kind == "deep":
        return lists(999)
    if kind == "itself":
        loop = {"name": "loop"}
        loop["self"] = loop
        return loop
    return {"name": {1, 2}}                          # no JSON form


@pytest.fixture
def json_of_any_depth():
    """The test's own `json` reads and writes the deep records it compares, whatever its depth
    (the module needs no such help)."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(5000)
    yield
    sys.setrecursionlimit(limit)


@pytest.mark.parametrize("kind", list(REASONS))
@pytest.mark.parametrize("when", ["added", "changed after its add"])
def test_a_record_that_cannot_be_written_never_blocks_the_others(path, kind, when,
                                                                  root_records):
    s = store_at(path)
    s.add(Type.Checks(1.0, 0.5, "before", "pass"))
    if when == "added":
        value = spoiled(kind)
        s.add(Record(value))
    else:
        value = {"name": "fine so far"}
        s.add(Record(value))
        value["value"] = spoiled(kind)               # the write meets it
    s.add(Type.Checks(2.0, 0.5, "after", "pass"))
    for _ in range(3):
        assert s.write() is None
    assert [r["name"] for r in read_json(path)["checks"]] == ["before", "after"]
    assert root_records.settle() == [refused(value, REASONS[kind])]   # once: memory let it go
    assert [r["name"] for r in s._data["checks"]] == ["before", "after"]
    sent = json.loads(bytes(s.create_http_request("u")))["contents"]["checks"]
    assert [r["name"] for r in sent] == ["before", "after"]


def test_a_write_that_meets_a_spoiled_record_in_a_damaged_file_keeps_the_others(path,
                                                                                root_records):
    s = store_at(path)
    held = {"name": "fine so far"}
    s.add(Record(held))
    s.add(Type.Checks(1.0, 0.5, "kept", "pass"))
    held["deep"] = lists(998)
    path.write_bytes(b"{broken")
    s.write()
    assert [r["name"] for r in read_json(path)["checks"]] == ["kept"]
    assert kept(path) == [b"{broken"]
    assert root_records.settle() == ["Read Corrupted Statistics: %s" % path,
                                     refused(held, REASONS["deep"])]


@pytest.mark.parametrize("seed", range(6))
def test_random_histories_of_records_that_cannot_be_written(path, seed, root_records,
                                                            json_of_any_depth):
    """Adds of records that can and cannot be written, records spoiled after their add, and
    writes, in a random order: after each write the file holds each record that could be
    written at a write, once (one spoiled later keeps the form it was written in), and each
    record refused is named once."""
    rng = random.Random(seed)
    s = store_at(path)
    model = Counter()          # the file: forms of the records written
    fine = []                  # the values held that can be written, not in the file yet
    written = []               # those written, which a step may still spoil
    refusals = 0
    for step in range(60):
        action = rng.choice(["add", "add", "add", "refused", "spoil", "write"])
        if action == "add":
            fine.append({"name": "step %d" % step, "timestamp": float(step),
                         "nested": lists(rng.choice([1, 50, 997]))})
            s.add(Record(fine[-1]))
        elif action == "refused":
            s.add(Record(spoiled(rng.choice(list(REASONS)))))
            refusals += 1
        elif action == "spoil" and fine + written:
            held = fine if rng.random() < 0.5 and fine or not written else written
            value = held.pop(rng.randrange(len(held)))
            value["nested"] = spoiled(rng.choice(list(REASONS)))
            refusals += 1
        elif action == "write":
            s.write()
            model.update(("checks", file_form(value)) for value in fine)
            written += fine
            fine = []
            assert records_in(path) == model, step
    s.write()                  # meets the records spoiled since the last one
    logged = root_records.settle()
    assert len(logged) == refusals
    assert all(m.startswith("Statistics Record Not Written - checks: ") for m in logged)


# An int of more digits than the interpreter turns into text (`sys.get_int_max_str_digits()`,
# 4,300 unless the host sets another limit) has no place in the file's text either: its record
# is refused alone, by `add` or, when the host lowers the limit after the add, by the write or
# the upload that meets it first, with a line that shows the int by its size.

LONG = 10 ** 5000                       # 5,001 digits


class Count(int):
    def __repr__(self):
        return "a count"


def exceeds(limit):
    """Why an int's text is refused under `limit`, as the interpreter tells it."""
    held = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(limit)
    try:
        repr(10 ** limit)
    except ValueError as e:
        return "ValueError: %s" % e
    finally:
        sys.set_int_max_str_digits(held)


@pytest.fixture
def int_digits_limit():
    """Gives the interpreter back its limit on an int's digits that a test changes."""
    held = sys.get_int_max_str_digits()
    yield
    sys.set_int_max_str_digits(held)


# Why a record is refused where the host's limit would write its int but one at the
# interpreter's default could not read it back.
BEYOND_DEFAULT = ("ValueError: Exceeds the limit (%d digits) for integer string conversion; "
                  "a process at the interpreter's default limit could not read it"
                  % sys.int_info.default_max_str_digits)


@pytest.mark.parametrize("at_add, at_write, value, shown", [
    (None, None, LONG, "<int of about 5001 digits>"),
    (None, None, {"name": "x", "count": LONG},
     "{'count': <int of about 5001 digits>, 'name': 'x'}"),
    (None, None, {"counts": [7, (LONG,)]}, "{'counts': [7, (<int of about 5001 digits>,)]}"),
    (None, None, {LONG: "x"}, "{<int of about 5001 digits>: 'x'}"),
    (None, None, {"count": Count(LONG)}, "{'count': a count}"),
    (None, 640, {"count": 10 ** 1000}, "{'count': <int of about 1001 digits>}"),
    (None, 640, [[10 ** 1000]], "[[<int of about 1001 digits>]]"),
    (None, 640, {10 ** 1000: "x"}, "{<int of about 1001 digits>: 'x'}"),
    (0, None, {"count": LONG}, "{'count': <int of about 5001 digits>}"),
], ids=["the record", "a value", "in a list", "a key", "an int subclass",
        "limit lowered after the add", "limit lowered, in a list", "limit lowered, a key",
        "limit lifted at the add only"])
@pytest.mark.parametrize("first", ["write", "upload"], ids=["written first", "sent first"])
def test_a_record_holding_an_int_too_long_for_text_is_refused_alone(
        path, at_add, at_write, value, shown, first, root_records, int_digits_limit):
    default = sys.get_int_max_str_digits()
    s = store_at(path)
    s.add(Type.Checks(1.0, 0.5, "before", "pass"))
    if at_add is not None:
        sys.set_int_max_str_digits(at_add)
    s.add(Record(value))
    sys.set_int_max_str_digits(default if at_write is None else at_write)
    s.add(Type.Checks(2.0, 0.5, "after", "pass"))
    for step in [first, "write" if first == "upload" else "upload"] * 2:
        if step == "write":
            assert s.write() is None
            assert [r["name"] for r in read_json(path)["checks"]] == ["before", "after"]
        else:
            sent = json.loads(bytes(s.create_http_request("u")))["contents"]["checks"]
            assert [r["name"] for r in sent] == ["before", "after"]
    why = BEYOND_DEFAULT if at_add == 0 else exceeds(at_write or default)
    line = "Statistics Record Not Written - checks: %s: %s" % (shown, why)
    assert root_records.settle() == [line]       # once: memory let it go
    assert [r["name"] for r in s._data["checks"]] == ["before", "after"]


INTERRUPTED_TEXT = r"""
import ctypes, functools, json, logging, signal
import core
from support.logs import RootRecords
from support.statistics_files import Record, store_at

records = RootRecords()
logging.getLogger().addHandler(records)


class Lock:
    # The store's lock, taken by C code in the file's turn (a write) or before the records
    # are copied (an upload): taking it leaves an interrupt pending, which the interpreter
    # raises in the next long C work that looks for signals, the text of a long int.
    def __init__(self):
        self.acquire = functools.partial(getattr(ctypes.CDLL(None), "raise"), signal.SIGINT)
        self.release = object


store = store_at(PATH)
store.add(core._Statistics.Type.Checks(1.0, 0.5, "before", "pass"))
store.write()                                   # a write's one-time set-up is behind it
store.add(Record({"count": 10 ** 4000}))        # under the limit: written
held, store._mutex_edit = store._mutex_edit, Lock()
out = {}
for step in ("write", "upload"):
    try:
        store.write() if step == "write" else store.create_http_request("u")
        out[step] = "done"
    except KeyboardInterrupt:
        out[step] = "interrupted"
store._mutex_edit = held
out["held"] = len(store._data["checks"])
store.write()
with open(PATH, encoding="utf-8") as file:
    out["written"] = len(json.load(file)["checks"])
out["logged"] = records.settle()
print(json.dumps(out))
"""


def test_an_interrupt_while_an_int_is_made_text_goes_on_and_refuses_nothing(path):
    out = run_python(f"PATH = {str(path)!r}\n" + INTERRUPTED_TEXT, timeout=60)
    assert json.loads(out.stdout) == {"write": "interrupted", "upload": "interrupted",
                                      "held": 2, "written": 2, "logged": []}


# A host that lifts the limit (or raises it) turns such an int into text, but the file is shared
# with host processes at the interpreter's default, which could not read it back: its record is
# refused alone all the same, at add, at a write and from the upload, and another process at the
# default reads the file and keeps the records around it.
LIFTED_HOST = r"""
import json, logging, sys
import core
from support.logs import RootRecords
from support.statistics_files import Record, store_at

records = RootRecords()
logging.getLogger().addHandler(records)
sys.set_int_max_str_digits(LIMIT)
Checks = core._Statistics.Type.Checks
s = store_at(PATH)
s.add(Checks(1.0, 0.5, "before", "pass"))
s.add(Record({"name": "long at add", "count": 10 ** 5000}))
changed = {"name": "long later", "count": 1}
s.add(Record(changed))
s.add(Record({"name": "long key", 10 ** 5000: "x"}))    # a text in the file
s.add(Checks(2.0, 0.5, "after", "pass"))
changed["count"] = -10 ** 5000                         # met first by FIRST
sent = []
for step in [FIRST, "upload" if FIRST == "write" else "write"] * 2:
    if step == "write":
        s.write()
    else:
        sent.append([r["name"] for r in json.loads(bytes(s.create_http_request("u")))
                     ["contents"]["checks"]])
print(json.dumps({"sent": sent, "held": [r["name"] for r in s._data["checks"]],
                  "logged": records.settle()}))
"""

DEFAULT_HOST = r"""
import json, logging
import core
from support.logs import RootRecords
from support.statistics_files import store_at

records = RootRecords()
logging.getLogger().addHandler(records)
s = store_at(PATH)
held = [r["name"] for r in s._data["checks"]]
s.add(core._Statistics.Type.Checks(3.0, 0.5, "default", "pass"))
s.write()
print(json.dumps({"held": held, "logged": records.settle()}))
"""


@pytest.mark.parametrize("limit", [0, 5001], ids=["lifted", "raised to the int's digits"])
@pytest.mark.parametrize("first", ["write", "upload"], ids=["written first", "sent first"])
def test_a_record_that_only_a_raised_limit_writes_is_refused_alone(path, limit, first):
    assert sys.int_info.default_max_str_digits < 5001
    head = "PATH = %r\nLIMIT = %d\nFIRST = %r\n" % (str(path), limit, first)
    lifted = json.loads(run_python(head + LIFTED_HOST, timeout=60).stdout)
    kept = ["before", "long key", "after"]
    line = "Statistics Record Not Written - checks: {'count': %s, 'name': '%s'}: " + BEYOND_DEFAULT
    assert lifted == {"sent": [kept, kept], "held": kept, "logged": [
        line % ("<int of about 5001 digits>", "long at add"),
        line % ("<int of about 5001 digits>", "long later")]}
    assert [r["name"] for r in checks_in(path)] == kept
    default = json.loads(run_python(head + DEFAULT_HOST, timeout=60).stdout)
    assert default == {"held": kept, "logged": []}
    assert [r["name"] for r in checks_in(path)] == kept + ["default"]
    assert corrupted(path.parent) == []


@pytest.mark.parametrize("levels", [1001, 1500, 3000])
@pytest.mark.parametrize("frames", [0, 950])
def test_a_file_nested_deeper_than_that_is_one_it_cannot_read(path, levels, frames,
                                                              root_records):
    damaged = ('{"checks": [%s]}' % nested_text(levels - 2)).encode()
    path.write_bytes(damaged)
    out = run_session(path, frames)                  # at the start: moved aside
    too_deep = "Read Corrupted Statistics, Nested Too Deeply: %s" % path
    assert out["held"] == 0 and out["logged"] == [too_deep]
    assert out["budget"] and kept(path) == [damaged] and len(checks_in(path)) == 2
    running = store_at(path)
    path.write_bytes(damaged)                        # while a host runs: kept aside, replaced
    assert running.write() is None
    assert kept(path) == [damaged] and len(checks_in(path)) == 2
    assert root_records.settle() == [too_deep]
    out = run_session(path, frames)                  # and never blocks the writes after it
    assert out["held"] == 2 and out["logged"] == [] and len(checks_in(path)) == 4


def test_a_file_of_1000_levels_is_read_whatever_the_callers_depth(path):
    path.write_bytes(('{"checks": [%s]}' % nested_text(998)).encode())
    for frames in (0, 950):
        out = run_session(path, frames)
        assert out["held"] == out["sent"] - 2 and out["logged"] == [] and out["budget"]
    assert corrupted(path.parent) == [] and len(checks_in(path)) == 5


PLAIN_JSON_AT_ITS_DEEPEST = r"""
import json, sys
from support.statistics_files import check

path = sys.argv[1]
for levels in range(1000, 900, -1):                  # as deep as `json` writes here
    value = []
    for _ in range(levels - 1):
        value = [value]
    try:
        text = json.dumps({"checks": [check("plain"), value]}, indent=2)
        break
    except RecursionError:
        pass
with open(path, "w", encoding="utf-8") as file:
    file.write(text)
print(levels + 2)
"""


def test_a_file_that_plain_json_writes_at_its_deepest_is_kept_and_written_back_whole(path):
    file_levels = int(run_python(PLAIN_JSON_AT_ITS_DEEPEST.replace("sys.argv[1]",
                                                                   repr(str(path)))).stdout)
    assert 990 <= file_levels <= 1000                # the interpreter's own limit
    deep = levels_of(checks_in(path)[1])
    for frames in (0, 950):
        out = run_session(path, frames)
        assert out["held"] == out["sent"] - 2 and out["logged"] == [] and out["budget"]
    records = checks_in(path)
    assert records[0] == check("plain") and levels_of(records[1]) == deep
    assert len(records) == 6 and corrupted(path.parent) == []


# --- several processes --------------------------------------------------------------------------


def test_processes_merge_into_one_file(path):
    s = store_at(path)
    children = [spawn_python(f"""
        import core
        class Env:
            def get_statistics_file(self):
                return {str(path)!r}
        for round in range(5):
            s = core._Statistics(Env())
            for i in range(20):
                s.add(core._Statistics.Type.Checks(float(i), 0.5, "child {n} %d" % round, "pass"))
            s.write()
        """) for n in range(3)]
    for i in range(100):
        s.add(Type.Checks(float(i), 0.25, "parent", "fail"))
        if i % 10 == 9:
            s.write()
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
    s.write()
    records = read_json(path)["checks"]
    assert len(records) == 100 + 3 * 5 * 20
    assert sorted(r["timestamp"] for r in records if r["name"] == "parent") == \
        [float(i) for i in range(100)]
    assert [n for n in os.listdir(path.parent)] == ["statistics.json"]


def test_a_new_process_reads_what_another_wrote(path):
    s = store_at(path)
    s.add(Type.Validate(3.0, 1.5, "project_0000abcd.json"))
    s.write()
    out = run_python(f"""
        import core
        class Env:
            def get_statistics_file(self):
                return {str(path)!r}
        print(core._Statistics(Env())._data["validate"])
        """)
    assert out.stdout.strip() == "[{'project': 'project_0000abcd.json', 'timestamp': 3.0, " \
                                 "'speed': 1.5}]"


def test_host_sessions_in_a_project_named_without_utf8_form(tmp_path):
    # A project file named in Latin-1 on disk is listed as "caf\udce9.json" and applied, and
    # every validation records that name. Each session is a host process of its own.
    from support.api_env import TempEnvironment, node, project_form, record, rule
    from support.checks import PASSING_CHECK
    env = TempEnvironment(tmp_path / "env")
    package = tmp_path / "session_checks"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "session_passing.py").write_text(PASSING_CHECK)
    mesh = "9000000000000002"
    form = project_form("Café", "caf\udce9.json", selected=100, records={"100": record(
        rules=[rule(mesh, "mesh", types=["mesh"], checks={"passing": None})],
        pattern=[node(mesh)])})
    with open(os.path.join(os.fsencode(env.get_projects_directory()), b"caf\xe9.json"), "w") as f:
        json.dump(form, f)
    with open(env.get_settings_file(), "w") as f:
        json.dump({"version": 4, "check": {"mode": core.Constants.Check.Mode.Project}}, f)
    session = f"""
        import sys, types
        import core
        from support.api_env import TempEnvironment
        from support.fake_operator import FakeOperator, scene_from_text
        checks = types.ModuleType("session_checks")
        checks.__file__ = {str(package / "__init__.py")!r}
        op = FakeOperator(scene_from_text("m1 : mesh"), selection=["|m1"], log=False)
        api = core.Api(op, TempEnvironment({env.folder!r}), checks=checks)
        assert api.settings.workspace.project == "caf\\udce9.json"
        assert api.scene.scanner.upload_buffer()
        for run in range(2):
            api.validator.start()
            assert [task.name for task in api.validator.queue] == ["|m1"]
        request = api.http.statistics_request()
        assert str(request).encode("utf-8") == bytes(request)
        sys.stdout.write(str(request))
        """
    path = tmp_path / "env" / "statistics.json"
    sent, written = [], []
    for _ in range(2):
        sent.append(run_python(session, timeout=120).stdout)
        raw = path.read_bytes()
        written.append(json.loads(raw.decode("utf-8")))
        assert raw == json.dumps(written[-1], indent=2, ensure_ascii=False).encode(
            "utf-8", "backslashreplace")
        assert raw.count(b'"project": "caf\\udce9.json"') == 2 * len(written)
    first, second = written
    assert [r["project"] for r in second["validate"]] == ["caf\udce9.json"] * 4
    assert second["validate"][:2] == first["validate"] and second["checks"][:2] == first["checks"]
    assert len({r["timestamp"] for r in second["validate"]}) == 4 and len(second["checks"]) == 4
    for body, records in zip(sent, written):
        assert body.count('"project": "caf\\udce9.json"') == len(records["validate"])
        assert json.loads(body)["contents"]["validate"] == records["validate"]


# --- hostile callers ----------------------------------------------------------------------------


class Failing:
    key = "checks"

    @property
    def data(self):
        raise RuntimeError("no data")


class Unhashable:
    key = ["checks"]
    data = {}


def test_a_record_that_fails_changes_nothing(path):
    s = store_at(path)
    with pytest.raises(RuntimeError):
        s.add(Failing())
    with pytest.raises(TypeError):
        s.add(Unhashable())
    with pytest.raises(AttributeError):
        s.add(object())
    assert s._data["checks"] == [] and not s._mutex_edit.locked()


def test_a_record_that_holds_itself(path, root_records):
    s = store_at(path)
    s.add(Record(spoiled("itself")))                # refused, alone
    s._data["checks"].append(spoiled("itself"))     # put in memory past `add`
    s.write()
    assert root_records.settle() == [refused(spoiled("itself"), REASONS["itself"])] * 2
    assert read_json(path)["checks"] == [] and s._data["checks"] == []
    assert json.loads(str(s.create_http_request("u")))["contents"]["checks"] == []


def test_threads_adding_while_others_write_and_upload(path):
    import threading

    s = store_at(path)
    errors = []

    def adder(n):
        try:
            for i in range(500):
                s.add(Type.Checks(float(i), 0.1, "thread %d" % n, "pass"))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    def writer():
        try:
            for _ in range(10):
                s.write()
                str(s.create_http_request("u"))
        except BaseException as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=adder, args=(n,)) for n in range(4)]
    threads.append(threading.Thread(target=writer))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    s.write()
    assert errors == []
    assert len(read_json(path)["checks"]) == len(s._data["checks"]) == 2000
    assert type(s._mutex_edit) is type(threading.Lock()) and not s._mutex_edit.locked()


def test_a_signal_handler_adds_while_a_write_waits_for_its_turn(path):
    import signal

    s = store_at(path)
    holder = spawn_python(f"""
        import sys, time
        from core import _File
        with _File.Json.AccessQueue({str(path)!r}):
            print("holding", flush=True)
            time.sleep(1.0)
        """)
    assert holder.stdout.readline().strip() == "holding"

    def handler(signum, frame):
        s.add(Type.Checks(9.0, 0.5, "from the handler", "pass"))

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        s.write()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    holder.communicate(timeout=30)
    assert [r["name"] for r in read_json(path)["checks"]] == ["from the handler"]
