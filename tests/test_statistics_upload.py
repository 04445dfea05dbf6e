"""_Statistics upload: the request the plug-in sends and the answer it hands back."""
import json

import pytest

from core import _Statistics
from support.statistics_files import check, read_json, store_at, write_json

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


def test_an_erase_whose_write_fails(path, root_records):
    s = store_at(path)
    add_check(s, "a")
    s.write()
    s.create_http_request("u")
    path.write_bytes(b"{damaged")
    s.accept_http_response(OK)
    assert s._data["checks"] == [] and path.read_bytes() == b"{damaged"
    logged = root_records.settle()
    assert logged[0] == "Statistics Sent" and logged[-1] == "Clear Local Statistics"
    assert logged[1].startswith("JSONDecodeError: ") and len(logged) == 3


def test_an_erase_that_meets_a_file_that_is_not_an_object(path, root_records):
    s = store_at(path)
    add_check(s, "a")
    s.create_http_request("u")
    write_json(path, [1, 2])
    s.accept_http_response(OK)
    assert path.read_text() == "{}"
    assert len(list((path.parent / ".corrupted").iterdir())) == 1
    assert "Incompatible Statistics File - %s" % path in root_records.settle()
