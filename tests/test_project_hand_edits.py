"""Project files as a studio handles them while the host runs: a file copied by hand to
start a variant and edited in a text editor, a shared folder where a host of another kind
saves its own project over a listed file, file names that are ordinary on this system but
would not be elsewhere, and a file name in another encoding from an old archive.

A project document is only ever the project of its own file: it keeps that file's name at
every read, is never written over a file that holds something else, and no answer erases a
project that the answer names or that no request could carry.
"""
import json
import os
import shutil

import pytest

import core
from support.projects import FakeApi, listed, project_form, read, write_project
from support.subproc import run_python

Collection = core._Project.Collection


@pytest.fixture
def api(tmp_path):
    return FakeApi(tmp_path)


def raw(path):
    with open(path, "rb") as f:
        return f.read()


def later_time(path):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))


def renamed_in_an_editor(path):
    form = read(path)
    form["name"] = "Variant"
    with open(path, "w", encoding="utf-8") as f:
        json.dump(form, f, indent=4)


def resaved_same_size(path):
    form = read(path)
    form["description"] = "v" * len(form["description"])
    with open(path, "w", encoding="utf-8") as f:
        json.dump(form, f, ensure_ascii=False, indent=2)
    later_time(path)


# A copy made by hand


@pytest.mark.parametrize("change", [later_time, renamed_in_an_editor, resaved_same_size],
                         ids=["touched", "renamed in an editor", "saved again"])
def test_a_hand_copy_stays_the_project_of_its_own_file_at_every_read(api, change):
    orig = write_project(api.folder, "orig.json", name="Orig", description="d",
                         edit_timestamp=5.0)
    copy = os.path.join(api.folder, "copy.json")
    shutil.copyfile(orig, copy)      # its content still says "filename": "orig.json"
    c = Collection(api, "maya")
    assert c.get("copy.json").filename == "copy.json"
    original = raw(orig)

    change(copy)
    doc = c.get("copy.json")         # read again: the file changed
    assert doc.filename == "copy.json" and doc.path == copy
    assert [d.filename for d in c] == ["copy.json", "orig.json"]
    doc.description = "variant"
    doc.save()
    assert raw(orig) == original
    assert read(copy)["filename"] == "copy.json" and read(copy)["description"] == "variant"

    request = c.create_http_request()
    assert sorted(p["filename"] for p in request) == ["copy.json", "orig.json"]
    c.accept_http_response(list(request))   # the server holds both as they were sent
    assert listed(c) == ["copy.json", "orig.json"] and raw(orig) == original


# Another host kind's project saved over a listed file


FOREIGN = {
    "another target": json.dumps(project_form(name="Theirs", filename="b.json", target="blender",
                                              edit_timestamp=70.0)),
    "no version": json.dumps({k: v for k, v in project_form(
        name="Bare", filename="b.json", edit_timestamp=70.0).items() if k != "version"}),
    "no project": "[1, 2, 3]",
    "members of the wrong shape": json.dumps(dict(project_form(filename="b.json"), name=5)),
}


@pytest.mark.parametrize("content", sorted(FOREIGN))
def test_a_listed_file_that_now_holds_no_project_of_this_host_is_dropped(api, content,
                                                                          root_records):
    write_project(api.folder, "a.json", name="A", edit_timestamp=5.0)
    path = write_project(api.folder, "b.json", name="B", edit_timestamp=5.0)
    c = Collection(api, "maya")
    held = c.get("b.json")           # the plug-in keeps the document it was handed
    with open(path, "w", encoding="utf-8") as f:
        f.write(FOREIGN[content])
    later_time(path)
    theirs = raw(path)

    assert c.get("b.json").filename == ""    # no listed project has that file name now
    assert listed(c) == ["a.json"] and [h.filename for h in c.headers] == ["a.json"]
    assert held.name == "B" and held.filename == "b.json"   # left as it was
    held.description = "saved in this host"
    held.save()
    assert raw(path) == theirs and api.saved == [] and listed(c) == ["a.json"]
    assert "b.json" not in {p["filename"] for p in c.create_http_request()}
    logged = root_records.settle()
    assert "Project File No Longer Holds Its Project: %s" % path in logged
    assert "Project Not Written Over Another File: %s" % path in logged


def test_a_save_never_writes_over_another_host_kinds_project(api, root_records):
    # The other host saves its project over the file after this one read it, and this
    # host's clock cannot tell (same size, time put back): the save still does not
    # replace it.
    path = write_project(api.folder, "b.json", name="B", edit_timestamp=5.0)
    c = Collection(api, "maya")
    doc = c.get("b.json")
    st = os.stat(path)
    form = read(path)
    form["target"] = "maya"[::-1]           # another host kind, the same size
    with open(path, "w", encoding="utf-8") as f:
        json.dump(form, f, ensure_ascii=False, indent=2)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    theirs = raw(path)
    doc.save()
    assert raw(path) == theirs and api.saved == [] and listed(c) == []


def test_hosts_of_two_kinds_on_one_shared_folder_never_write_over_each_other(api, tmp_path):
    # A blender host runs beside this maya host on the same projects folder, each in its own
    # process. Through this system it cannot save its own project over a listed one; an
    # older plug-in of that kind can, and then this host drops the file and keeps off it.
    path = write_project(api.folder, "b.json", name="B", edit_timestamp=5.0)
    c = Collection(api, "maya")
    held = c.get("b.json")
    ours = raw(path)
    out = run_python(f"""
        import core
        from support.projects import FakeApi
        blender = core._Project.Collection(FakeApi({str(tmp_path)!r}), "blender")
        doc = blender.get_empty()
        doc.name = "Theirs"
        doc._filename = "b.json"
        print(int(doc.write()), len(blender._table))
    """, timeout=60).stdout.split()
    assert out == ["0", "0"] and raw(path) == ours

    run_python(f"""
        import json
        from support.projects import project_form
        with open({path!r}, "w", encoding="utf-8") as f:
            json.dump(project_form(name="Theirs", filename="b.json", target="blender",
                                   edit_timestamp=70.0), f)
    """, timeout=60)
    theirs = raw(path)
    assert c.get("b.json").filename == "" and listed(c) == []
    held.save()
    assert raw(path) == theirs and api.saved == []


# What an answer holds


@pytest.mark.parametrize("name", ["A:shots.json", "a\\b.json", "C:\\x.json", "..\\up.json"])
@pytest.mark.parametrize("received", [50.0, 90.0], ids=["unchanged", "newer"])
def test_every_name_an_answer_holds_keeps_its_local_file(api, name, received, root_records):
    path = write_project(api.folder, name, name="shot", edit_timestamp=50.0)
    before = raw(path)
    c = Collection(api, "maya")
    c.create_http_request()
    c.accept_http_response([dict(project_form(name="shot", filename=name),
                                 edit_timestamp=received)])
    assert listed(c) == [name] and raw(path) == before


# A file name without a UTF-8 form


def write_raw_name(folder, raw_name, **members):
    path = os.path.join(os.fsencode(folder), raw_name)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(project_form(**members), f)
    return os.fsdecode(path)


@pytest.mark.parametrize("kind", ["file name", "text in the file"])
def test_a_project_that_cannot_be_sent_is_left_out_and_never_erased(api, kind, root_records):
    write_project(api.folder, "a.json", name="A", edit_timestamp=5.0)
    if kind == "file name":
        path = write_raw_name(api.folder, b"caf\xe9.json", name="Cafe", filename="cafe.json",
                              edit_timestamp=5.0)
    else:                                # a JSON escape of a lone surrogate
        path = os.path.join(api.folder, "odd.json")
        with open(path, "w", encoding="ascii") as f:
            json.dump(project_form(name="Odd", filename="odd.json", description="\udc80",
                                   edit_timestamp=5.0), f)
    filename = os.path.basename(path)
    c = Collection(api, "maya")
    assert listed(c) == sorted(["a.json", filename])

    request = c.create_http_request()
    body = json.loads(bytes(request))
    assert [p["filename"] for p in body["projects"]] == ["a.json"]
    assert "Project Not Sent, Text Not Encodable: %r" % path in root_records.settle()

    c.accept_http_response([])           # every project was deleted on the server
    assert listed(c) == [filename] and os.path.exists(path)
    doc = c.get(filename)                # still usable
    doc.name = "Renamed"
    doc.save()
    assert read(path)["name"] == "Renamed" and api.saved == [()]
    assert sorted(os.listdir(api.folder)) == [filename]
