"""_Statistics upload: the request the plug-in sends and the answer it hands back."""
import json
import sys
import types
from collections import Counter

import pytest

import core
from core import _Statistics
from support.depth import lists
from support.statistics_files import (CATEGORIES, Record, check, file_form, odd_records, read_json,
                                     records_in, store_at, write_json)

Type = _Statistics.Type
Request, Response = _Statistics.HttpRequest, _Statistics.HttpResponse


class Answer:
    def __init__(self, status):
        self.status = status


OK = Answer(200)


@pytest.fixture
def path(tmp_path):
    return tmp_path / "statistics.json"


def add_check(store, name, timestamp=1.0):
    store.add(Type.Checks(timestamp, 0.5, name, "pass"))


def names(records):
    return [r["name"] for r in records]


# --- the request ---------------------------------------------------------------------------------


def test_the_body_of_a_fresh_store(path):
    request = store_at(path).create_http_request("")
    assert str(request) == ('{"username": "", "contents": {"validate": [], "checks": [], '
                            '"exported": [], "feedback_sent": [], "version": 1}}')
    assert type(str(request)).__name__ == "_Str"
    assert request.username == "" and request.headers == {"Content-type": "application/json"}


def test_non_ascii_is_kept_in_text_and_utf8_in_bytes(path):
    s = store_at(path)
    s.add(Type.Checks(1.0, 0.5, "Проверка имён", "fail"))
    request = s.create_http_request("Jürgen")
    text = str(request)
    assert "Проверка имён" in text and '"username": "Jürgen"' in text
    assert bytes(request) == text.encode("utf-8")
    assert json.loads(bytes(request)) == {
        "username": "Jürgen",
        "contents": {"validate": [], "checks": [check("Проверка имён", "fail", 1.0, 0.5)],
                     "exported": [], "feedback_sent": [], "version": 1}}


@pytest.mark.parametrize("written", [False, True], ids=["in memory", "read back"])
def test_a_text_without_utf8_form_is_sent_as_its_escape(path, written):
    # A project's file name read from disk in another encoding holds a lone surrogate.
    s = store_at(path)
    s.add(Type.Validate(1.0, 0.5, "caf\udce9.json"))
    s.add(Type.Checks(2.0, 0.5, "Проверка \udc80", "pass"))
    if written:
        s.write()
        s = store_at(path)
    request = s.create_http_request("j\udcfcrgen")
    text = str(request)
    assert type(text).__name__ == "_Str" and bytes(request) == text.encode("utf-8")
    assert '"username": "j\\udcfcrgen"' in text and '"project": "caf\\udce9.json"' in text
    assert '"name": "Проверка \\udc80"' in text
    assert json.loads(bytes(request)) == {
        "username": "j\udcfcrgen",
        "contents": {"validate": [{"project": "caf\udce9.json", "timestamp": 1.0, "speed": 0.5}],
                     "checks": [check("Проверка \udc80", "pass", 2.0, 0.5)],
                     "exported": [], "feedback_sent": [], "version": 1}}
    assert request.contents["validate"][0]["project"] == "caf\udce9.json"
    s.write()
    s.accept_http_response(OK)          # erases the sent records, read back from the file too
    assert read_json(path) == {} and s._data["validate"] == s._data["checks"] == []


def test_a_record_that_no_file_can_hold_leaves_the_others_erased(path):
    s = store_at(path)
    add_check(s, "sent")
    s.write()
    s._data["checks"].append(object())      # a record a plug-in added, never written
    s.create_http_request("u")
    s.accept_http_response(OK)
    assert read_json(path) == {} and len(s._data["checks"]) == 0


def no_file_form(kind):
    """A value that no file can hold in a record, of the given kind."""
    if kind == "itself":
        loop = {"name": "loop"}
        loop["self"] = loop
        return loop
    return {"no JSON form": {1, 2}, "deep": lists(999), "too long for text": 10 ** 5000}[kind]


TOO_DEEP = "RecursionError: nested too deeply: a statistics record holds at most 998 levels"


@pytest.mark.parametrize("kind, why", [
    ("no JSON form", "TypeError: Object of type set is not JSON serializable"),
    ("itself", TOO_DEEP),
    ("deep", TOO_DEEP),
    ("too long for text", "ValueError: Exceeds the limit (%d digits) for integer string "
     "conversion; use sys.set_int_max_str_digits() to increase the limit"
     % sys.get_int_max_str_digits()),
], ids=["no JSON form", "itself", "deep", "too long for text"])
def test_an_upload_leaves_out_a_record_changed_since_its_add_that_no_file_can_hold(
        path, kind, why, root_records):
    s = store_at(path)
    add_check(s, "before")
    held = {"name": "fine so far"}
    s.add(Record(held))
    add_check(s, "after", 2.0)
    held["value"] = no_file_form(kind)          # the upload meets it before any write
    request = s.create_http_request("u")
    assert names(json.loads(bytes(request))["contents"]["checks"]) == ["before", "after"]
    line, = root_records.settle()
    assert line.startswith("Statistics Record Not Written - checks: {'name': 'fine so far', ")
    assert line.endswith(": " + why)
    assert names(s._data["checks"]) == ["before", "after"]      # memory let it go
    s.write()
    assert names(read_json(path)["checks"]) == ["before", "after"]
    s.accept_http_response(OK)                  # erases what the upload carried
    assert read_json(path) == {} and s._data["checks"] == []
    assert [m for m in root_records.settle() if "Not Written" in m] == [line]


def test_the_request_holds_a_deep_copy_taken_when_it_was_made(path):
    write_json(path, {"version": 0, "extra": [{"a": [1]}]})
    s = store_at(path)
    add_check(s, "before")
    request = s.create_http_request("u")
    add_check(s, "after")
    s._data["extra"][0]["a"].append(2)
    contents = request.contents
    assert names(contents["checks"]) == ["before"] and contents["extra"] == [{"a": [1]}]
    assert list(contents) == ["version", "extra", "validate", "checks", "exported",
                              "feedback_sent"]
    assert "after" not in str(request) and contents["version"] == 0
    assert s._data["checks"][0] is not contents["checks"][0]


class Mapping(dict):
    def items(self):
        raise AssertionError("the upload is made from the mapping's storage")


@pytest.mark.parametrize("record, in_file", [
    ({7: "a", "7": "b"}, [("7", "b")]),
    ({"\ud83d\ude00": "pair", "\U0001f600": "character"}, [("\U0001f600", "character")]),
    ({"n": "\ud83d\ude00\udc80", "t": ("a", (1.5,)), None: 1},
     [("n", "\U0001f600\udc80"), ("t", ["a", [1.5]]), ("null", 1)]),
    (Mapping({1: "x", "1": "y"}), [("1", "y")]),
], ids=["int and text key", "pair and character keys", "values", "subclass"])
def test_the_upload_carries_each_record_as_the_file_holds_it(path, record, in_file):
    s = store_at(path)
    s.add(Record(record))
    s.write()
    request = s.create_http_request("u")
    sent = json.loads(bytes(request), object_pairs_hook=list)   # every key as sent, repeats too
    assert dict(sent)["contents"][1] == ("checks", [in_file])
    with open(path, encoding="utf-8") as file:
        assert json.load(file, object_pairs_hook=list)[1] == ("checks", [in_file])
    assert request.contents["checks"] == [dict(in_file)]


def test_odd_records_go_in_the_upload_as_in_the_file(path):
    s = store_at(path)
    for record in odd_records(1.0):
        s.add(record)
    s.write()
    sent = json.loads(bytes(s.create_http_request("u")))["contents"]
    assert Counter((key, file_form(r)) for key in CATEGORIES for r in sent[key]) == \
        records_in(path)


def test_a_request_kept_by_hand():
    request = Request("name", {"k": ["v"]})
    assert (request.username, request.contents) == ("name", {"k": ["v"]})
    assert str(request) == str(request) == '{"username": "name", "contents": {"k": ["v"]}}'


# --- the answer ----------------------------------------------------------------------------------


class Raising:
    def __eq__(self, other):
        raise ValueError("no comparing")


class NoStatus:
    pass


@pytest.mark.parametrize("answer, accepted, logged", [
    (Answer(200), True, []),
    (Answer(200.0), True, []),
    (Answer("200"), False, []),
    (Answer(404), False, []),
    (Answer(500), False, []),
    (Answer(None), False, []),
    (NoStatus(), False, ["AttributeError: 'NoStatus' object has no attribute 'status'"]),
    (None, False, ["AttributeError: 'NoneType' object has no attribute 'status'"]),
    (Answer(Raising()), False, ["ValueError: no comparing"]),
])
def test_check_of_an_answer(answer, accepted, logged, root_records):
    assert Response(answer).accepted is accepted
    assert Response._check(answer) is accepted
    assert root_records.settle() == logged * 2


@pytest.mark.parametrize("answer", [Answer(404), Answer("200"), NoStatus()])
def test_a_refused_answer_changes_nothing(path, answer, root_records):
    s = store_at(path)
    add_check(s, "a")
    s.write()
    before = path.read_bytes()
    s.create_http_request("u")
    s.accept_http_response(answer)
    assert names(s._data["checks"]) == ["a"] and path.read_bytes() == before
    assert "Statistics Sent" not in root_records.settle()


def test_accepted_without_erasing(path, root_records):
    s = store_at(path)
    add_check(s, "a")
    s.write()
    s.create_http_request("u")
    s.accept_http_response(OK, clear=False)
    assert names(s._data["checks"]) == ["a"] and names(read_json(path)["checks"]) == ["a"]
    assert root_records.settle() == ["Statistics Sent"]


def test_accepted_and_erased(path, root_records):
    write_json(path, {"version": 1, "checks": [check("old")], "note": "x"})
    s = store_at(path)
    add_check(s, "new")
    s.write()
    s.create_http_request("u")
    s.accept_http_response(OK)
    assert s._data == {"version": 1, "checks": [], "note": "x", "validate": [], "exported": [],
                       "feedback_sent": []}
    assert path.read_text() == "{}"
    assert root_records.settle() == ["Statistics Sent", "Clear Local Statistics"]


def test_erasing_spares_the_records_the_request_did_not_carry(path):
    s = store_at(path)
    add_check(s, "sent, written", 1.0)
    s.write()
    add_check(s, "sent, not written", 2.0)
    s.create_http_request("u")
    add_check(s, "added after the request", 3.0)
    other = store_at(path)  # another process merges a record of its own
    add_check(other, "another process", 4.0)
    other.write()
    s.accept_http_response(OK)
    assert names(s._data["checks"]) == ["added after the request"]
    assert names(read_json(path)["checks"]) == ["another process"]
    s.write()
    assert names(read_json(path)["checks"]) == ["another process", "added after the request"]


def test_each_answer_erases_what_its_request_carried(path):
    s = store_at(path)
    add_check(s, "first")
    s.create_http_request("u")
    add_check(s, "second")
    s.create_http_request("u")
    add_check(s, "third")
    s.write()
    s.accept_http_response(OK)
    assert names(s._data["checks"]) == ["second", "third"]
    assert names(read_json(path)["checks"]) == ["second", "third"]
    s.accept_http_response(OK)
    assert names(s._data["checks"]) == ["third"]
    assert names(read_json(path)["checks"]) == ["third"]
    s.accept_http_response(OK)  # no request is waiting: nothing left to erase
    assert names(s._data["checks"]) == ["third"]


def test_a_refused_answer_never_lets_another_erase_unsent_records(path):
    s = store_at(path)
    add_check(s, "in both")
    s.create_http_request("u")
    add_check(s, "only in the second")
    s.create_http_request("u")
    # Whichever of the two was refused, the accepted answer erases only what both carried.
    s.accept_http_response(Answer(503))
    s.accept_http_response(OK)
    assert names(s._data["checks"]) == ["only in the second"]


def test_records_equal_to_a_sent_one_stay(path):
    s = store_at(path)
    add_check(s, "same", 5.0)
    s.create_http_request("u")
    add_check(s, "same", 5.0)  # a second run, equal as a whole
    s.write()
    s.accept_http_response(OK)
    assert names(s._data["checks"]) == ["same"]
    assert names(read_json(path)["checks"]) == ["same"]


def test_an_erase_that_meets_a_damaged_file_keeps_it_and_writes_what_memory_holds(
        path, root_records):
    s = store_at(path)
    add_check(s, "a")
    s.write()
    s.create_http_request("u")
    add_check(s, "b", 2.0)  # made after the upload: it stays
    path.write_bytes(b"{damaged")
    s.accept_http_response(OK)
    assert names(s._data["checks"]) == ["b"]
    assert names(read_json(path)["checks"]) == ["b"]
    [moved] = (path.parent / ".corrupted").iterdir()
    assert moved.read_bytes() == b"{damaged"
    assert root_records.settle() == ["Statistics Sent", "Read Corrupted Statistics: %s" % path,
                                     "Clear Local Statistics"]


def test_an_erase_that_meets_a_file_that_is_not_an_object(path, root_records):
    s = store_at(path)
    add_check(s, "a")
    s.create_http_request("u")
    write_json(path, [1, 2])
    s.accept_http_response(OK)
    assert path.read_text() == "{}"
    assert len(list((path.parent / ".corrupted").iterdir())) == 1
    assert "Incompatible Statistics File - %s" % path in root_records.settle()


# --- uploads waiting for their answer, through the server exchange ------------------------------


class Exchange:
    """The server exchange over a real store with `erase_sent` on, driven by steps: "req"
    asks for an upload, "ok" and "refused" hand over an answer, "none" reports that no
    answer came, and any other word adds a check record of that name and writes the file."""

    def __init__(self, path):
        self.path, self.store, self.stamp = path, store_at(path), 0.0
        self.callbacks = core._CallBacks()
        server = types.SimpleNamespace(erase_sent=True)
        self.http = core.Api._Http(types.SimpleNamespace(
            statistics=self.store, callbacks=self.callbacks,
            settings=types.SimpleNamespace(server=server)))

    def run(self, steps):
        act = {"req": self.http.statistics_request, "ok": lambda: self.http.statistics_response(OK),
               "refused": lambda: self.http.statistics_response(Answer(503)),
               "none": self.http.no_response}
        for step in steps.split():
            if step in act:
                act[step]()
            else:
                self.stamp += 1.0
                add_check(self.store, step, self.stamp)
                self.store.write()

    def left(self):
        """The names left in memory and in the file."""
        return names(self.store._data["checks"]), names(read_json(self.path).get("checks", []))


@pytest.mark.parametrize("steps, left", [
    # Which exchange brought no answer is not said: every upload still waits, and a late
    # answer is taken for the oldest, never for an upload that carried more.
    ("a req none b req c ok", "b c"),
    ("a req none b req c ok ok", "c"),
    pytest.param("a" + " req none" * 50 + " b req c ok", "a b c", id="after fifty missing answers"),
    ("a req b req none c ok", "b c"),
    ("a req refused b req c ok", "c"),
    # Two uploads waiting: each answer erases what its own request carried.
    ("a req b req c ok", "b c"),
    ("a req b req c ok ok", "c"),
    # A third one waiting: the oldest lets its records go, and the answer taken for it
    # erases nothing; those after it erase what theirs carried, nothing added later.
    ("a req b req c req d ok", "a b c d"),
    ("a req b req c req d ok ok", "c d"),
    ("a req b req c req d ok ok ok", "d"),
    ("a req b req c req d ok ok ok ok", "d"),
    # Missing answers let no upload go.
    ("a req b req c req none none d req e ok", "a b c d e"),
    ("a req b req c req none none d req e ok ok", "a b c d e"),
    ("a req b req c req none none none d req e ok ok ok", "d e"),
    ("a req b req c req none none none d req e ok ok ok ok", "e"),
])
def test_an_accepted_answer_erases_what_its_upload_carried(path, steps, left):
    exchange = Exchange(path)
    exchange.run(steps)
    assert exchange.left() == (left.split(), left.split())


@pytest.mark.parametrize("steps, kept, left", [
    # The server out of reach for the whole session, then back: the uploads that never
    # had an answer keep the records they carried, and the answers that come erase none.
    pytest.param("req none " * 200, 2, "a b c", id="reported"),
    # A plug-in that never reports the missing answers: the first answer after them is
    # taken for the oldest upload, whose records are no longer known.
    pytest.param("req " * 200, 2, "a b c", id="never reported"),
])
def test_uploads_without_answers_keep_a_bounded_number_of_copies(path, steps, kept, left):
    exchange = Exchange(path)
    exchange.run("a")
    record = exchange.store._data["checks"][0]
    before = sys.getrefcount(record)  # every upload waiting holds the record once
    exchange.run(steps)
    assert sys.getrefcount(record) == before + kept
    exchange.run("b req c ok")
    assert exchange.left() == (left.split(), left.split())


def test_an_upload_made_when_no_answer_came_stays_waiting(path):
    exchange = Exchange(path)
    fired = []
    exchange.callbacks.http_no_response.register(
        lambda: fired.append(exchange.http.statistics_request()))
    exchange.run("a req b none c ok")
    assert len(fired) == 1 and names(fired[0].contents["checks"]) == ["a", "b"]
    assert exchange.left() == (["b", "c"], ["b", "c"])
