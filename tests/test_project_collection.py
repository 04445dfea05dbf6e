"""The project collection: listing the projects folder, headers, saving and erasing,
and the synchronisation messages exchanged with the server through the plug-in."""
import json
import os
import pathlib

import pytest

import core
from support.projects import (Answer, FakeApi, listed, project_form, read, same_size_edit,
                              write_project)
from support.subproc import run_python

Collection = core._Project.Collection
Settings = core._Project.Settings


@pytest.fixture
def api(tmp_path):
    return FakeApi(tmp_path)


def test_empty_folder(api):
    c = Collection(api, "maya")
    assert (c.headers, c.names, list(c), c.get_file("x")) == ([], [], [], None)
    empty = c.get("nothing.json")
    assert (empty.version, empty.filename, empty.target, empty.compatible) == (3, "", "maya", True)
    assert c._table == {}
    assert str(core._Project.Header(empty)) == \
        'Project.Header(name="", filename="", edit_timestamp="0.0", compatible=True)'


def test_only_exact_json_files_of_the_target_with_a_version_are_listed(api, root_records):
    folder = api.folder
    write_project(folder, "ok.json", name="ok")
    write_project(folder, "zero.json", name="zero", version=0)
    write_project(folder, "other.json", name="other", target="blender")
    write_project(folder, "noversion.json", name="nov", version=None)
    write_project(folder, "minus.json", name="minus", version=-1)
    write_project(folder, "CAPS.JSON", name="caps")
    write_project(folder, "x.json.bak", name="bak")
    write_project(folder, ".json", name="dot")
    for marker in ("ok.json.lock", "ok.json.id.123"):  # markers left behind long ago
        open(os.path.join(folder, marker), "w").close()
        os.utime(os.path.join(folder, marker), (1000, 1000))
    os.mkdir(os.path.join(folder, ".corrupted"))
    with open(os.path.join(folder, "noversion.json"), "w") as f:
        json.dump({k: v for k, v in project_form(name="nov").items() if k != "version"}, f)
    c = Collection(api, "maya")
    assert listed(c) == ["ok.json", "zero.json"]
    headers = {h.name: h for h in c.headers}
    assert headers["zero"].compatible is False and headers["ok"].compatible is True


@pytest.mark.parametrize("content", [
    '{"name": 5, "version": 3, "target": "maya"}',
    '{"name": "a", "version": "3", "target": "maya"}',
    '{"name": "a", "version": null, "target": "maya"}',
    '{"name": "a", "version": 3, "target": "maya", "records": {"nan": {}}}',
    '{"name": "a", "version": 3, "target": "maya", "records": {"10": {"rules": [{"range": 1}]}}}',
    '{"name": "a", "version": 3, "target": "maya", "records": {"10": {"pattern": 4}}}',
    '{"name": "a", "version": 3, "target": "maya", "records": []}',
    '{"name": "a", "version": 3, "target": "maya", "edit_timestamp": "x"}',
])
def test_a_malformed_project_file_is_skipped_and_logged(api, content, root_records):
    write_project(api.folder, "good.json", name="good")
    with open(os.path.join(api.folder, "bad.json"), "w") as f:
        f.write(content)
    c = Collection(api, "maya")
    assert listed(c) == ["good.json"]
    assert [h.name for h in c.headers] == ["good"]
    messages = root_records.settle()
    assert any(m.startswith(("TypeError: ", "ValueError: ", "AttributeError: ", "OverflowError"))
               for m in messages)


def test_an_unreadable_file_goes_to_corrupted(api, root_records):
    with open(os.path.join(api.folder, "broken.json"), "w") as f:
        f.write("{oops")
    c = Collection(api, "maya")
    assert c._table == {}
    assert os.listdir(os.path.join(api.folder, ".corrupted"))


def test_a_missing_folder_fails_the_construction(tmp_path):
    api = FakeApi(tmp_path)
    os.rmdir(api.folder)
    with pytest.raises(FileNotFoundError):
        Collection(api, "maya")


def test_headers_names_and_iteration(api):
    write_project(api.folder, "3.json", name="b", edit_timestamp=1.0)
    write_project(api.folder, "1.json", name="B", edit_timestamp=2.0)
    write_project(api.folder, "2.json", name="a", edit_timestamp=200.0)
    write_project(api.folder, "4.json", name="a", edit_timestamp=100.0)
    write_project(api.folder, "5.json", name="gone", deleted=True)
    c = Collection(api, "maya")
    assert [(h.name, h.edit_timestamp) for h in c.headers] == \
        [("B", 2.0), ("a", 100.0), ("a", 200.0), ("b", 1.0)]
    assert c.names == ["B", "a", "a", "b"]
    assert [os.path.basename(d.path) for d in c] == ["1.json", "2.json", "3.json", "4.json", "5.json"]
    assert c.get("5.json").deleted
    assert os.path.basename(c.get_file("gone")) == "5.json"
    header = c.headers[0]
    with pytest.raises(AttributeError):
        header.name = "x"


def test_iteration_holds_no_lock(api):
    write_project(api.folder, "a.json", name="a")
    write_project(api.folder, "b.json", name="b")
    c = Collection(api, "maya")
    seen = []
    for d in c:
        c.get("a.json")
        c.headers
        c.save_project(d)
        seen.append(d.name)
    assert seen == ["a", "b"]


def test_get_reloads_a_file_changed_by_another_process(api):
    path = write_project(api.folder, "a.json", name="a")
    c = Collection(api, "maya")
    first = c.get("a.json")
    write_project(api.folder, "a.json", name="aa")
    assert c.get("a.json") is first and first.name == "aa"
    os.remove(path)
    assert c.get("a.json").name == "aa"


def test_saving_a_new_project_files_it_and_fires_once(api):
    c = Collection(api, "maya")
    d = c.get_empty()
    d.name = "New"
    c.save_project(d)
    assert api.saved == [()] and list(c._table) == [d.path]
    assert read(d.path)["name"] == "New"
    c.save_project(d)
    assert api.saved == [(), ()] and len(c._table) == 1


def test_a_failed_write_fires_nothing(api, root_records):
    c = Collection(api, "maya")
    d = c.get_empty()
    c.save_project(d)  # no name: no file
    assert api.saved == []


def test_a_listed_project_is_known_by_its_real_file_name(api):
    write_project(api.folder, "copy.json", stored_name="orig.json", name="Copy")
    write_project(api.folder, "bare.json", stored_name=None, name="Bare")
    c = Collection(api, "maya")
    assert c.get("copy.json").filename == "copy.json"
    bare = c.get("bare.json")
    bare.save()
    assert sorted(os.listdir(api.folder)) == ["bare.json", "copy.json"]
    assert read(os.path.join(api.folder, "bare.json"))["filename"] == "bare.json"


class Named(str):
    """A path of a plug-in's own text type."""


@pytest.mark.parametrize("given", [pathlib.Path, Named], ids=["path-like", "text subclass"])
def test_a_file_given_by_another_path_type_is_filed_once_under_its_text(api, given):
    c = Collection(api, "maya")
    path = write_project(api.folder, "a.json", name="a")
    for _ in range(2):
        c._load_file(given(path))
        assert [(type(key), key) for key in c._table] == [(str, path)]
    c._load()
    assert [(type(key), key) for key in c._table] == [(str, path)] and c.names == ["a"]


def test_erase(api, root_records):
    path = write_project(api.folder, "a.json", name="a")
    c = Collection(api, "maya")
    c._erase_project(os.path.join(api.folder, "zzz.json"))
    assert os.path.exists(path) and root_records.settle()[-1].startswith("KeyError: ")
    c._erase_project(path)
    assert not os.path.exists(path) and c._table == {}


# Messages


def test_request_forms(api):
    c = Collection(api, "maya")
    request = c.create_http_request()
    assert str(request) == '{"target": "maya", "projects": []}'
    assert bytes(request) == b'{"target": "maya", "projects": []}'
    assert dict(request.headers) == {"Content-type": "application/json"}
    assert request.headers is Collection.HttpRequest.headers
    assert Collection.HttpRequest.headers is not Collection.HttpResponse.headers


def test_request_carries_every_project(api):
    write_project(api.folder, "a.json", name="вода", deleted=True, edit_timestamp=5.5)
    write_project(api.folder, "b.json", name="b")
    c = Collection(api, "maya")
    request = c.create_http_request()
    projects = {p["filename"]: p for p in request}
    assert projects["a.json"]["deleted"] is True and projects["b.json"]["edit_timestamp"] == 0.0
    assert list(projects["a.json"])[-1] == "edit_timestamp"
    assert "вода" in str(request) and "вода".encode() in bytes(request)
    assert request.target == "maya"


@pytest.mark.parametrize("answer, accepted, projects, logged", [
    (Answer([{"a": 1}]), True, [{"a": 1}], False),
    (Answer([], "application/json; charset=utf-8"), False, [], True),
    (Answer(b"not json"), False, {}, True),
    (Answer(b"\xff["), False, {}, True),
])
def test_reading_answers(answer, accepted, projects, logged, root_records):
    response = Collection.HttpResponse(answer)
    assert response.accepted is accepted and response.projects == projects
    assert any(": " in m for m in root_records.settle()) is logged


def test_an_answer_object_that_raises_is_not_accepted(root_records):
    class Broken:
        def getheader(self, *a):
            raise RuntimeError("boom")
    response = Collection.HttpResponse(Broken())
    assert not response.accepted and response.projects == {}
    assert "RuntimeError: boom" in root_records.settle()


def test_answer_equality():
    empty = Collection.HttpResponse(Answer([]))
    wrong_header = Collection.HttpResponse(Answer([], "text/plain"))
    failed = Collection.HttpResponse(Answer(b"{"))
    assert empty == wrong_header and empty != failed and empty != None  # noqa: E711
    a = Collection.HttpResponse(Answer(b'[{"x": 1, "y": 2.0}]'))
    b = Collection.HttpResponse(Answer(b'[{"y": 2, "x": 1}]'))
    assert a == b and not (a != b)
    with pytest.raises(TypeError):
        hash(a)


# Synchronisation


def remote(filename, name="R", edit_timestamp=100.0, **members):
    return project_form(name=name, filename=filename, edit_timestamp=edit_timestamp, **members)


@pytest.fixture
def two_local(api):
    write_project(api.folder, "a.json", name="a", edit_timestamp=50.0)
    write_project(api.folder, "b.json", name="b", edit_timestamp=50.0)
    c = Collection(api, "maya")
    c.create_http_request()
    return c


def test_newer_projects_replace_and_missing_ones_are_erased(api, two_local, root_records):
    answer = Collection.HttpResponse(Answer([remote("a.json", "A2"), remote("new.json", "N")]))
    two_local.accept_http_response(answer)
    assert listed(two_local) == ["a.json", "new.json"]
    assert read(os.path.join(api.folder, "a.json"))["name"] == "A2"
    assert not os.path.exists(os.path.join(api.folder, "b.json"))
    assert len(api.saved) == 2
    assert "Projects Synchronized" in root_records.settle()


def test_empty_answer_erases_what_the_request_carried(api, two_local):
    two_local.accept_http_response([])
    assert listed(two_local) == [] and os.listdir(api.folder) == []


@pytest.mark.parametrize("element", [
    remote("a.json", edit_timestamp=50.0),  # same time: the local copy stays
    remote("a.json", edit_timestamp=10.0),
])
def test_older_or_equal_projects_are_not_saved(api, two_local, element):
    two_local.accept_http_response([element, remote("b.json", edit_timestamp=50.0)])
    assert api.saved == [] and read(os.path.join(api.folder, "a.json"))["name"] == "a"


def test_a_new_project_needs_an_edit_time(api, two_local):
    element = remote("new.json")
    del element["edit_timestamp"]
    two_local.accept_http_response([element, remote("a.json", edit_timestamp=1), remote("b.json", edit_timestamp=1)])
    assert "new.json" not in listed(two_local)


@pytest.mark.parametrize("element", [
    remote("a.json", target="blender"),
    {k: v for k, v in remote("a.json").items() if k != "version"},
    remote("a.json", version=-1),
], ids=["another target", "no version", "negative version"])
def test_an_element_that_does_not_count_still_names_its_file(api, two_local, element):
    two_local.accept_http_response([element, remote("b.json", edit_timestamp=1)])
    assert listed(two_local) == ["a.json", "b.json"] and api.saved == []
    assert read(os.path.join(api.folder, "a.json"))["target"] == "maya"


@pytest.mark.parametrize("name", [
    "../evil.json", "/tmp/evil.json", "sub/evil.json", "..", ".", "evil.txt", "e\x01.json",
    "settings.json", "statistics.json",
])
def test_hostile_file_names_do_not_count(api, two_local, tmp_path, name):
    two_local.accept_http_response([remote(name), remote("a.json", edit_timestamp=1),
                                    remote("b.json", edit_timestamp=1)])
    assert listed(two_local) == ["a.json", "b.json"]
    assert sorted(os.listdir(api.folder)) == ["a.json", "b.json"]
    assert not (tmp_path / "evil.json").exists() and not os.path.exists("/tmp/evil.json")


@pytest.mark.parametrize("name", [
    "a.json.id.12345.json",     # an id marker of a.json, whatever follows its digits
    "settings.json.id.1.json",  # ... of the settings file beside the projects
    "x.id.0.json",              # ... of a file "x"
])
def test_a_name_the_access_queue_takes_for_a_marker_is_refused(api, two_local, name,
                                                               root_records):
    # Written, such a file would be deleted as an abandoned marker by the next access to
    # the file it seems to belong to.
    two_local.accept_http_response([remote(name), remote("a.json", edit_timestamp=1),
                                    remote("b.json", edit_timestamp=1)])
    assert sorted(os.listdir(api.folder)) == ["a.json", "b.json"] and api.saved == []
    assert any(m.startswith("ValueError: ") and name in m for m in root_records.settle())


@pytest.mark.parametrize("name", ["a.id.json", "x.idx.1.json", "id.5.json", "b.json.lock.json"])
def test_names_that_are_no_marker_are_saved(api, two_local, name):
    two_local.accept_http_response([remote(name), remote("a.json", edit_timestamp=1),
                                    remote("b.json", edit_timestamp=1)])
    assert sorted(os.listdir(api.folder)) == sorted(["a.json", "b.json", name])


def fresh_name(length):
    return "p" * (length - len(".json")) + ".json"


@pytest.mark.parametrize("element", [
    {k: v for k, v in remote("x.json").items() if k not in ("filename", "name")},
    remote("", name=""),
    remote(fresh_name(243)),    # its id markers ("<name>.id.<9 digits>") pass 255 bytes
    remote(fresh_name(250)),
    remote("", name="n" * 300),  # the file name made from the name is as long
], ids=["no file name nor name", "both empty", "243 bytes", "250 bytes", "long name"])
def test_a_project_that_could_never_be_written_is_refused(api, two_local, element,
                                                          root_records):
    two_local.accept_http_response([element, remote("a.json", edit_timestamp=1),
                                    remote("b.json", edit_timestamp=1)])
    assert listed(two_local) == ["a.json", "b.json"] and two_local.names == ["a", "b"]
    assert sorted(os.listdir(api.folder)) == ["a.json", "b.json"] and api.saved == []
    assert any(m.startswith("ValueError: Not a Project File Name: ")
               for m in root_records.settle())
    assert {p["filename"] for p in two_local.create_http_request()} == {"a.json", "b.json"}


def test_a_project_file_named_too_long_for_its_markers_is_listed_in_no_session(api,
                                                                              root_records):
    # Each session reads the folder again and draws new ids for its markers: a name that
    # some of them could serve would be listed in one session and not in the next.
    long, short = fresh_name(243), fresh_name(242)
    write_project(api.folder, long, name="long")
    write_project(api.folder, short, name="short")
    before = read(os.path.join(api.folder, long))
    for _ in range(30):
        assert listed(Collection(api, "maya")) == [short]
    assert read(os.path.join(api.folder, long)) == before
    assert sorted(os.listdir(api.folder)) == sorted([long, short])
    logged = root_records.settle()
    assert len(logged) == 30 and all("File name too long" in m for m in logged)


def test_the_longest_writable_name_is_saved(api, two_local):
    name = fresh_name(242)
    two_local.accept_http_response([remote(name), remote("a.json", edit_timestamp=1),
                                    remote("b.json", edit_timestamp=1)])
    assert sorted(os.listdir(api.folder)) == sorted(["a.json", "b.json", name])
    assert len(api.saved) == 1 and os.path.basename(two_local.get(name).path) == name


@pytest.mark.parametrize("answer", [
    ["Internal Server Error"],
    [None, None],
    [5],
    [remote("b.json", "B2"), "text"],
    [remote("new.json"), remote("b.json", "B2"), {"filename": 5}],
    [remote("b.json", "B2"), remote("a.json", version="3")],
    [remote("b.json", "B2"), remote("a.json", version=True)],
    [remote("b.json", "B2"), remote("a.json", name=7)],
    [remote("b.json", "B2"), remote("a.json", edit_timestamp="late")],
    [remote("b.json", "B2"), remote("a.json", records={"10": {"rules": 3}})],
    [remote("b.json", "B2"), dict(remote("a.json"), records=[])],
    [remote("b.json", "B2"), remote("a.json", records={"10": []})],
])
def test_a_malformed_answer_fails_before_any_file_changes(api, two_local, answer, root_records):
    before = {n: read(os.path.join(api.folder, n)) for n in ("a.json", "b.json")}
    with pytest.raises((TypeError, ValueError)):
        two_local.accept_http_response(answer)
    assert listed(two_local) == ["a.json", "b.json"] and api.saved == []
    assert {n: read(os.path.join(api.folder, n)) for n in before} == before
    assert sorted(os.listdir(api.folder)) == ["a.json", "b.json"]
    assert "Projects Synchronized" not in root_records.settle()


@pytest.mark.parametrize("body", [{}, "x", 5, None])
def test_an_answer_that_is_not_an_array_changes_nothing(api, two_local, body):
    with pytest.raises(TypeError):
        two_local.accept_http_response(Collection.HttpResponse(Answer(body)))
    assert listed(two_local) == ["a.json", "b.json"]


def test_projects_saved_or_created_after_the_request_survive(api, two_local):
    a = two_local.get("a.json")
    a.mark_edited()
    two_local.save_project(a)
    fresh = two_local.get_empty()
    fresh.name = "fresh"
    two_local.save_project(fresh)
    two_local.accept_http_response([])
    assert listed(two_local) == sorted(["a.json", os.path.basename(fresh.path)])


def edit_a(c):
    a = c.get("a.json")
    a.name = "a2"
    a.save()
    return "a.json"


def create_fresh(c):
    fresh = c.get_empty()
    fresh.name = "fresh"
    fresh.save()
    return os.path.basename(fresh.path)


@pytest.mark.parametrize("between", [edit_a, create_fresh])
def test_the_answer_to_an_earlier_request_keeps_what_a_later_one_carried(api, two_local,
                                                                         between):
    # A plug-in syncing on a timer and on the user's demand has two requests waiting. The
    # answer to the first was made before the server could know of the later work.
    later_work = between(two_local)
    two_local.create_http_request()
    two_local.accept_http_response([])      # the first request's answer
    assert listed(two_local) == [later_work] and os.listdir(api.folder) == [later_work]
    # Which request an answer belongs to is not known: until no request waits, each
    # answer is judged against the oldest one, which the later work was not in.
    two_local.accept_http_response([])
    assert listed(two_local) == [later_work]
    two_local.create_http_request()         # the next exchange carries it
    two_local.accept_http_response([])
    assert listed(two_local) == [] and os.listdir(api.folder) == []


def test_answers_in_the_other_order_keep_what_was_made_between(api, two_local):
    fresh = create_fresh(two_local)
    second = two_local.create_http_request()
    # The second request's answer comes first: the server took the fresh project ...
    two_local.accept_http_response(list(second))
    assert listed(two_local) == sorted(["a.json", "b.json", fresh])
    # ... and the first one's, made before the server knew of it, comes last.
    two_local.accept_http_response([remote("a.json", edit_timestamp=50.0),
                                    remote("b.json", edit_timestamp=50.0)])
    assert listed(two_local) == sorted(["a.json", "b.json", fresh])
    assert sorted(os.listdir(api.folder)) == sorted(["a.json", "b.json", fresh])


def test_the_oldest_waiting_request_is_kept_however_many_follow(api, two_local):
    for _ in range(5):
        two_local.create_http_request()     # six requests wait; the first carried a and b
    two_local.accept_http_response([])
    assert listed(two_local) == [] and os.listdir(api.folder) == []


def test_waiting_requests_keep_a_bounded_state(api, two_local):
    import sys
    a = two_local.get("a.json")
    before = sys.getrefcount(a)
    for _ in range(200):
        two_local.create_http_request()     # the plug-in never hands an answer back
    assert sys.getrefcount(a) - before <= 2
    assert two_local._requested[0] == 201


@pytest.mark.parametrize("replaced", [None, 5, [], [1], ["x", None], [-3, None], [1, 2, 3],
                                      [2 ** 70, None], [1, {"x": (1, 2, 3)}], [1, 2]])
def test_a_replaced_waiting_list_never_crashes(api, two_local, replaced):
    two_local._requested = replaced
    two_local.accept_http_response([remote("a.json", edit_timestamp=50.0)])
    assert listed(two_local) == ["a.json", "b.json"]   # no request known: nothing erased
    two_local.create_http_request()
    two_local.accept_http_response([remote("a.json", edit_timestamp=50.0)])
    assert listed(two_local) == ["a.json"]


REWRITES = {
    # another host process saves an edit of the project through its own collection
    "saved": """
        a = c.get("a.json")
        a.name = "edited elsewhere"
        a.save()
    """,
    # ... or saves an edit of the same size within the same tick of a coarse clock (a
    # network share): the file's size and modification time are as they were
    "same size": """
        path = os.path.join(api.folder, "a.json")
        before = os.stat(path)
        data = core._File.Json.read(path)
        data["name"] = "z"
        core._File.Json.write(path, data)
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    """,
}


@pytest.mark.parametrize("rewrite", sorted(REWRITES))
def test_a_project_that_another_process_saved_after_the_request_stays(api, two_local, rewrite):
    path = os.path.join(api.folder, "a.json")
    size, mtime = os.path.getsize(path), os.stat(path).st_mtime_ns
    run_python(f"""
        import os, time
        import core
        from support.projects import FakeApi
        api = FakeApi({api.env.root!r})
        c = core._Project.Collection(api, "maya")
        time.sleep(0.05)
    """ + REWRITES[rewrite], timeout=60)
    content = read(path)
    if rewrite == "same size":
        assert os.path.getsize(path) == size and os.stat(path).st_mtime_ns == mtime
    two_local.accept_http_response([])  # the server holds neither project
    assert listed(two_local) == ["a.json"] and os.listdir(api.folder) == ["a.json"]
    assert read(path) == content


def test_a_same_size_edit_saved_elsewhere_before_the_request_stays(api):
    # This process cannot see the edit from the file's size and time: its request carries
    # the copy it read, not what the file holds.
    path = write_project(api.folder, "a.json", name="a", edit_timestamp=50.0)
    c = Collection(api, "maya")
    run_python(f"""
        from support.projects import same_size_edit
        same_size_edit({path!r}, name="z")
    """, timeout=60)
    c.create_http_request()
    c.accept_http_response([])
    assert listed(c) == ["a.json"] and read(path)["name"] == "z"


def test_an_edit_saved_elsewhere_just_after_the_load_read_the_file_stays(api, monkeypatch):
    # Another process saves a same-size edit with the old time right after this process's
    # read of the file, before the document is made: the document holds the older bytes.
    path = write_project(api.folder, "a.json", name="a", edit_timestamp=50.0)
    settings = core._Project.Settings
    read_in_turn = settings.__dict__["_open"]

    def open_then_edited_elsewhere(json_path):
        data = read_in_turn.__func__(json_path)
        same_size_edit(json_path, name="z")
        return data

    monkeypatch.setattr(settings, "_open", staticmethod(open_then_edited_elsewhere))
    c = Collection(api, "maya")
    monkeypatch.undo()
    [doc] = list(c)
    assert doc.name == "a"
    c.create_http_request()
    c.accept_http_response([])
    assert listed(c) == ["a.json"] and read(path)["name"] == "z"
    # The edit rewrote the file: a new status-change time, a change on disk.
    assert doc.is_outdated() and c.get("a.json").name == "z"


DYING_EDITOR = """
import os, time
import core
path = {path!r}
before = os.stat(path)
with core._File.Json.AccessQueue(path, write=False) as data:
    data["name"] = "z"                      # an edit of the same size ...
    core._File.Json.write(path, data)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))  # ... in the same tick
    print("saved", flush=True)
    time.sleep(600)                         # dies here, in its turn
"""


def test_an_edit_saved_by_a_host_that_died_in_its_turn_survives_the_answer(api, two_local):
    from support.subproc import spawn_python
    path = os.path.join(api.folder, "a.json")
    editor = spawn_python(DYING_EDITOR.format(path=path))
    try:
        assert editor.stdout.readline() == "saved\n", editor.stderr.read()
    finally:
        editor.kill()
        editor.communicate(timeout=20)
    markers = [n for n in os.listdir(api.folder) if n.startswith("a.json.")]
    assert markers  # the dead host's markers stay; aged, the next access clears them
    for name in markers:
        os.utime(os.path.join(api.folder, name), (1000, 1000))
    two_local.accept_http_response([])      # the server holds neither project
    assert listed(two_local) == ["a.json"] and os.listdir(api.folder) == ["a.json"]
    assert read(path)["name"] == "z"


WAITS = {
    # a save waits for its turn on a.json
    "save": """
        a.name = "a2"
        a.save()
    """,
    # a refresh of a.json, which another process has made larger, waits for its turn
    "get": """
        write_project(api.folder, "a.json", name="a grown elsewhere", edit_timestamp=50.0)
        c.get("a.json")
    """,
    # the erase of a.json, which the answer lacks, waits for its turn
    "erase": """
        c.accept_http_response([project_form(name="b", filename="b.json", edit_timestamp=50.0)])
    """,
}

HANDLERS = {
    "headers": "seen.append([h.name for h in c.headers] + c.names)",
    "save": """
        b = c.get("b.json")
        b.name = "b from the handler"
        b.save()
        seen.append("saved")
    """,
}


@pytest.mark.parametrize("waiting", sorted(WAITS))
@pytest.mark.parametrize("handling", sorted(HANDLERS))
def test_a_signal_handler_uses_the_collection_while_its_thread_waits_for_a_file(
        tmp_path, waiting, handling):
    import textwrap
    out = run_python(f"""
        import json, os, signal
        import core
        from support.projects import FakeApi, project_form, write_project
        api = FakeApi({str(tmp_path)!r})
        write_project(api.folder, "a.json", name="a", edit_timestamp=50.0)
        write_project(api.folder, "b.json", name="b", edit_timestamp=50.0)
        c = core._Project.Collection(api, "maya")
        a = c.get("a.json")
        c.create_http_request()
        lock = os.path.join(api.folder, "a.json.lock")
        seen = []

        def handler(signum, frame):
{textwrap.indent(textwrap.dedent(HANDLERS[handling]).strip(), " " * 12)}
            os.remove(lock)  # the other process lets a.json go

        signal.signal(signal.SIGALRM, handler)
        open(lock, "w").close()  # another process holds a.json
        signal.setitimer(signal.ITIMER_REAL, 0.3)
{textwrap.indent(textwrap.dedent(WAITS[waiting]).strip(), " " * 8)}
        print(json.dumps(seen))
        print(json.dumps(sorted(os.listdir(api.folder))))
    """, timeout=25)
    seen, files = [json.loads(line) for line in out.stdout.splitlines()]
    assert len(seen) == 1
    assert files == (["b.json"] if waiting == "erase" else ["a.json", "b.json"])
    if handling == "save":
        assert read(os.path.join(tmp_path, "projects", "b.json"))["name"] == "b from the handler"
    if waiting == "save":
        assert read(os.path.join(tmp_path, "projects", "a.json"))["name"] == "a2"


def test_without_a_request_nothing_is_erased(api):
    write_project(api.folder, "a.json", name="a")
    c = Collection(api, "maya")
    c.accept_http_response([])
    assert listed(c) == ["a.json"]


def test_a_renamed_file_survives_the_answer_that_holds_it(api):
    write_project(api.folder, "copy.json", stored_name="orig.json", name="Copy", edit_timestamp=5.0)
    write_project(api.folder, "bare.json", stored_name=None, name="Bare", edit_timestamp=5.0)
    c = Collection(api, "maya")
    request = c.create_http_request()
    sent = {p["filename"] for p in request}
    assert sent == {"copy.json", "bare.json"}
    c.accept_http_response(list(request))
    assert listed(c) == ["bare.json", "copy.json"] and api.saved == []
    assert sorted(os.listdir(api.folder)) == ["bare.json", "copy.json"]


# A received copy and the file it would be written to


HOLDING_EDITOR = """
import time
import core
from support.projects import same_size_edit
path = {path!r}
with core._File.Json.AccessQueue(path, write=False) as data:
    print("holding", flush=True)
    time.sleep(0.5)                         # the answer is applied meanwhile
    same_size_edit(path, name="z", edit_timestamp=99.0)
print("saved", flush=True)
"""


@pytest.mark.parametrize("when", ["saved before", "saving meanwhile"])
def test_a_received_copy_never_replaces_a_newer_save_of_another_process(api, two_local, when,
                                                                        root_records):
    from support.subproc import spawn_python
    path = os.path.join(api.folder, "a.json")
    received = [remote("a.json", "from the server", edit_timestamp=70.0),
                remote("b.json", edit_timestamp=50.0)]
    if when == "saved before":
        run_python(f"""
            from support.projects import same_size_edit
            same_size_edit({path!r}, name="z", edit_timestamp=99.0)
        """, timeout=60)
        two_local.accept_http_response(received)
    else:
        editor = spawn_python(HOLDING_EDITOR.format(path=path))
        try:
            assert editor.stdout.readline() == "holding\n", editor.stderr.read()
            two_local.accept_http_response(received)   # waits for a.json's turn
            out, err = editor.communicate(timeout=30)
        finally:
            editor.kill()
        assert out == "saved\n", err
    assert read(path)["name"] == "z" and read(path)["edit_timestamp"] == 99.0
    a = two_local.get("a.json")
    assert (a.name, a.edit_timestamp) == ("z", 99.0) and listed(two_local) == ["a.json", "b.json"]
    assert api.saved == []
    if when == "saved before":  # rewritten: a new status-change time, seen before the judgement
        assert "Received Project Older Than Its File: %s" % path not in root_records.settle()


@pytest.mark.parametrize("content, kept, listed_after", [
    (project_form(name="other", filename="x.json", target="blender", edit_timestamp=500.0),
     True, ["a.json", "b.json"]),
    (project_form(name="later", filename="x.json", edit_timestamp=500.0),
     True, ["a.json", "b.json", "x.json"]),
    (project_form(name="equal", filename="x.json", edit_timestamp=100.0),
     True, ["a.json", "b.json", "x.json"]),
    (project_form(name="edited", filename="x.json", edit_timestamp="late"),
     True, ["a.json", "b.json"]),
    ("{not json", True, ["a.json", "b.json"]),
    ([1, 2], True, ["a.json", "b.json"]),
    (project_form(name="older", filename="x.json", edit_timestamp=20.0),
     False, ["a.json", "b.json", "x.json"]),
    (project_form(name="no edit time", filename="x.json"),
     False, ["a.json", "b.json", "x.json"]),
], ids=["another target", "newer", "equal", "odd edit time", "not json", "not an object",
        "older", "never edited"])
def test_a_file_made_after_the_load_is_judged_before_a_received_copy_is_written(
        api, two_local, content, kept, listed_after, root_records):
    # Another process (or another target's host sharing the folder) made x.json after this
    # collection read the folder: it does not list the file.
    path = os.path.join(api.folder, "x.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(content if isinstance(content, str) else json.dumps(content))
    before = open(path, "rb").read()
    two_local.accept_http_response([remote("x.json", "received", edit_timestamp=100.0),
                                    remote("a.json", edit_timestamp=50.0),
                                    remote("b.json", edit_timestamp=50.0)])
    assert listed(two_local) == listed_after
    logged = root_records.settle()
    if kept:
        assert open(path, "rb").read() == before and api.saved == []
        assert any(m.startswith("Received Project ") and m.endswith(path) for m in logged)
        if "x.json" in listed_after:
            assert two_local.get("x.json").name == read(path)["name"]
    else:
        assert read(path)["name"] == "received" and len(api.saved) == 1
        assert two_local.get("x.json").name == "received"


@pytest.mark.parametrize("name", ["shot.id.2.json", "a.json.id.7.json"])
def test_a_local_project_named_like_a_marker_survives_the_answer_that_holds_it(api, name,
                                                                               root_records):
    write_project(api.folder, name, name="shot", edit_timestamp=50.0)
    c = Collection(api, "maya")
    request = c.create_http_request()
    c.accept_http_response(list(request))   # the server holds it unchanged
    assert listed(c) == [name] and os.listdir(api.folder) == [name]
    assert any(m.startswith("ValueError: Not a Project File Name: ") for m in root_records.settle())


@pytest.mark.parametrize("member, value", [
    ("filename", "\udc80.json"),
    ("name", "n\udc80"),
    ("description", "\ud800 alone"),
    ("records", {"10": {"comment": "x\udfff", "author": "", "rules": [], "pattern": [],
                        "export": {}}}),
    ("records", {"1\udc80": {}}),
])
def test_an_element_holding_a_text_without_utf8_form_is_refused(api, two_local, member, value,
                                                                 root_records):
    element = dict(remote("n.json", edit_timestamp=100.0), **{member: value})
    answer = Collection.HttpResponse(Answer([element, remote("b.json", edit_timestamp=50.0)]))
    assert answer.accepted
    two_local.accept_http_response(answer)
    assert listed(two_local) == ["b.json"] and sorted(os.listdir(api.folder)) == ["b.json"]
    assert api.saved == []
    bytes(two_local.create_http_request())  # the next request can still be sent
    assert any(m.startswith("ValueError: Project Text Not Encodable: ")
               for m in root_records.settle())


def test_a_refused_element_with_an_encodable_file_name_still_names_its_file(api, two_local):
    element = dict(remote("a.json", edit_timestamp=100.0), name="a\udc80")
    two_local.accept_http_response([element, remote("b.json", edit_timestamp=50.0)])
    assert listed(two_local) == ["a.json", "b.json"] and api.saved == []
    assert read(os.path.join(api.folder, "a.json"))["name"] == "a"
    bytes(two_local.create_http_request())


class StatusAnswer(Answer):
    def __init__(self, body, status, **kwargs):
        super().__init__(body, **kwargs)
        self.status = status
        self.reads = 0

    def read(self):
        self.reads += 1
        return super().read()


@pytest.mark.parametrize("status", [500, 404, 302, 199, 300, 2 ** 80, -200])
def test_an_error_status_is_no_project_list(status, root_records):
    answer = StatusAnswer([], status)
    response = Collection.HttpResponse(answer)
    assert not response.accepted and response.projects == {} and answer.reads == 0
    assert root_records.settle() == ["ValueError: Projects Answer With Error Status: %d" % status]


@pytest.mark.parametrize("status", [200, 204, 299, True, False, "500", 500.0, None])
def test_a_success_status_or_none_that_is_an_integer_keeps_the_answer(status, root_records):
    response = Collection.HttpResponse(StatusAnswer([{"a": 1}], status))
    assert response.accepted and response.projects == [{"a": 1}]
    assert root_records.settle() == []
