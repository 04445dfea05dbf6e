"""The project collection's and the statistics' locks against finalizers and gc callbacks.

Each lock is held only where no Python code runs. A collection that runs where it is held runs
finalizers, and a finalizer that uses the collection or the statistics would then wait for the
lock its own thread holds, for ever. The host may lower the collector's threshold inside a host
method or a check, where the module's pause of the collector is already under way: these run
there, with a threshold of 1 and a stream of garbage whose finalizers use what the locks guard.
Each case runs in a fresh interpreter with a time-out; a hang fails it.
"""
import pytest

from support.subproc import run_python

PRELUDE = r"""
import faulthandler, gc, json, sys, tempfile
import core
from support import thread_rig as rig
from support.projects import FakeApi, write_project
from support.statistics_files import store_at

faulthandler.dump_traceback_later(50, exit=True)
api = rig.make_api(tempfile.mkdtemp())
papi = FakeApi(tempfile.mkdtemp())
write_project(papi.folder, "a.json", name="a")
collection = core._Project.Collection(papi, "maya")
statistics = store_at(tempfile.mkdtemp() + "/statistics.json")
Type = core._Statistics.Type
used = [0]


class Answer:
    status = 200


def add():
    statistics.add(Type.Checks(1.0, 0.5, "c", "pass"))


class Trash:
    # A finalizer that uses what a lock guards and leaves the next such garbage.
    def __init__(self):
        self.me = self

    def __del__(self):
        if used[0] < 3000:
            used[0] += 1
            USE()
            for _ in range(1 + used[0] % 3):  # the next collection falls on another allocation
                Trash()


def inside():
    Trash()
    gc.set_threshold(1)
    for _ in range(300):
        RUN()


done = []


def hook(*args):
    if not done:
        done.append(True)
        inside()


rig.HOOKS["query"] = hook
api.scene.scanner.reload_buffer()  # the host method runs while the scan pauses the collector
gc.set_threshold(700)
print(json.dumps({"done": bool(done), "used": used[0] > 0}))
"""


def upload():
    return "statistics.create_http_request('u'); statistics.accept_http_response(Answer())"


@pytest.mark.parametrize("use, run", [
    ("list(collection)", "list(collection)"),
    ("collection.get('a.json')", "collection._load()"),
    ("add()", "add(); " + upload()),
    ("statistics._clear()", "add(); statistics._clear()"),
])
def test_a_finalizer_never_meets_a_lock_its_own_thread_holds(use, run):
    code = PRELUDE.replace("USE()", use).replace("RUN()", run)
    out = run_python(code, timeout=120)
    assert out.stdout.strip().splitlines()[-1] == '{"done": true, "used": true}'
