"""Keys of a plug-in's in the dicts that the statistics' and the project collection's locks guard.

Each lock is held only where no Python code runs, so a plug-in's code that uses the statistics
or the collection never meets the lock held by its own thread. A look-up under the lock of a
key in a dict that also holds a plug-in's key of the same hash would run that key's `__eq__`,
and a key of a plug-in's own type its `__hash__` too: here that code calls back, and would wait
for ever. Each case runs in a fresh interpreter with a time-out; a hang fails it.
"""
import json

import pytest

from support.subproc import run_python

STATISTICS = r"""
import faulthandler, json, pathlib, tempfile
import core
from support.statistics_files import read_json, store_at

faulthandler.dump_traceback_later(50, exit=True)
Type = core._Statistics.Type
path = pathlib.Path(tempfile.mkdtemp(), "statistics.json")
statistics = store_at(path)
armed, inside = [], []


class Answer:
    status = 200


class Key:
    # A plug-in's key with the hash of a category name, put first into the private dict: a
    # look-up of that name meets it first and asks its equality, which uses the statistics.
    def __hash__(self):
        return hash("checks")

    def __eq__(self, other):
        if armed and not inside:
            inside.append(True)
            CALL
            inside.clear()
        return False


statistics._data = {Key(): [], **statistics._data}
statistics.add(Type.Checks(1.0, 0.5, "sent", "pass"))
statistics.write()
statistics.create_http_request("u")
armed.append(True)
statistics.accept_http_response(Answer())          # accepted: the records sent are erased
armed.clear()
print(json.dumps({"held": [r["name"] for r in statistics._data["checks"]],
                  "written": read_json(path)}))
"""


@pytest.mark.parametrize("call", [
    "statistics.add(Type.FeedbackSent())",
    "statistics.write()",
    "statistics._clear()",
])
def test_an_accepted_upload_runs_no_equality_of_a_plugins_key_under_the_lock(call):
    out = run_python(STATISTICS.replace("CALL", call), timeout=60)
    assert json.loads(out.stdout) == {"held": [], "written": {}}   # an erased file is empty


COLLECTION = r"""
import faulthandler, json, os, tempfile
import core
from support.projects import FakeApi, listed, write_project

faulthandler.dump_traceback_later(50, exit=True)
api = FakeApi(tempfile.mkdtemp())
write_project(api.folder, "a.json", name="a")
write_project(api.folder, "b.json", name="b")
collection = core._Project.Collection(api, "maya")
path = os.path.join(api.folder, "b.json")
armed, inside = [], []


def use():
    if armed and not inside:
        inside.append(True)
        collection.names                            # takes the collection's lock
        inside.clear()


class Path(str):
    # A path of a plug-in's own text type, whose hash and equality use the collection.
    def __hash__(self):
        use()
        return str.__hash__(self)

    def __eq__(self, other):
        use()
        return str.__eq__(self, other)


class Key:
    # A plug-in's key with the hash of a listed path, put first into the private table.
    def __hash__(self):
        return hash(path)

    def __eq__(self, other):
        use()
        return False


CASE
"""

PATH_OF_ITS_OWN_TYPE = r"""
armed.append(True)
collection._load_file(Path(path))                   # filed again, under its path as a text
armed.clear()
print(json.dumps({"listed": listed(collection),
                  "keys": sorted(type(key).__name__ for key in collection._table)}))
"""

KEY_IN_THE_TABLE = r"""
doc = collection.get("b.json")
collection._table = {Key(): doc, **collection._table}
out = {}
armed.append(True)
for name, call in [("load", lambda: collection._load_file(path)),
                   ("save", lambda: collection.save_project(doc))]:
    try:
        call()
        out[name] = "done"
    except TypeError as e:
        out[name] = str(e)
armed.clear()
print(json.dumps(out))
"""


@pytest.mark.parametrize("case, expected", [
    (PATH_OF_ITS_OWN_TYPE, {"listed": ["a.json", "b.json"], "keys": ["str", "str"]}),
    # The private table holds what no edit may look at: each edit is refused.
    (KEY_IN_THE_TABLE, {"load": "The project table holds a key that is not a text",
                        "save": "The project table holds a key that is not a text"}),
], ids=["a path of a plug-in's text type", "a plug-in's key in the table"])
def test_the_collection_runs_no_code_of_a_key_under_its_lock(case, expected):
    out = run_python(COLLECTION.replace("CASE", case), timeout=60)
    assert json.loads(out.stdout) == expected
