"""What a host holds of the current project whose file changes behind its back.

Alpha is the only project of its host kind, and current. Other processes save its file
(a new form, marked deleted, a newer plug-in's version, another host kind's project,
damaged, members of the wrong shape), and the host reads it through whichever call comes
first. Form n of Alpha names the rules "Alpha n" and the export folder "Dn"; every form
this host does not take names "DX", into which nothing may ever be exported.

What a clone holds and where a `Project` export goes is one answer, whichever call read
the file: the form the last read that yielded the project left, never an older one; a
call aimed at the current project reads a changed file first, however the host holds it.
"""
import contextlib
import copy
import json
import os
import random
import signal
import subprocess
import time

import pytest

import core
from support.api_env import TempEnvironment, node, project_form, record, record_events, rule
from support.fake_operator import FakeOperator, scene_from_text
from support.projects import Answer
from support.subproc import run_python, spawn_python

STAMP = "a1fa000000000001"
FILENAME = "alpha.json"
DAMAGED = b'{"name": "Al'


class Host:
    """A host session whose only project is Alpha, form 1, current and applied; or, with
    `start`, whose Alpha file holds `start(host)` when it starts."""

    def __init__(self, tmp_path, start=None):
        self.env = TempEnvironment(tmp_path / "work")
        self.out = tmp_path / "out"
        self.out.mkdir()
        self.path = os.path.join(self.env.get_projects_directory(), FILENAME)
        self.clock = time.time() + 100_000   # each other save is seen as a later one
        self.edit = 1000.0
        self.first = self.form(1)
        self.save(start(self) if start else self.first)
        op = FakeOperator(scene_from_text("Car : mesh"), selection=["|Car"], log=False)
        self.api = core.Api(op, self.env,
                            export_options=[core.Parameters.Options("fbx", "FBX", "", ())])
        self.api.settings.export.mode = core.Constants.Export.Mode.Project
        self.api.settings.check.mode = core.Constants.Check.Mode.Selection
        self.fired = record_events(self.api)
        assert start or self.api.settings.workspace.project == FILENAME

    def form(self, n, **fields):
        (self.out / ("D%s" % n)).mkdir(exist_ok=True)
        self.edit += 1
        form = record(rules=[rule(STAMP, "Alpha %s" % n)], pattern=[node(STAMP)],
                      directory=str(self.out / ("D%s" % n)), options={"selected": "fbx"})
        stored = project_form("Alpha", FILENAME, target=self.env.target, edit=self.edit,
                              records={"100": form}, selected=100)
        stored.update(fields)
        return stored

    def staged(self, content, size=None, same_second=False):
        """A new file beside Alpha's, as another process's safe save writes it before it
        renames it over Alpha's: dated a later second, or the very time of the file it
        replaces; padded to `size` bytes (trailing white space, which JSON allows)."""
        if not isinstance(content, bytes):
            content = json.dumps(content, indent=2).encode()
        if size is not None:
            assert len(content) <= size
            content += b" " * (size - len(content))
        staged = os.path.join(self.env.folder, "staged")
        with open(staged, "wb") as f:
            f.write(content)
        if same_second and os.path.exists(self.path):
            os.utime(staged, ns=(0, os.stat(self.path).st_mtime_ns))
        else:
            self.clock += 2
            os.utime(staged, (self.clock, self.clock))
        return staged

    def save(self, content, size=None, same_second=False):
        """Another process's safe save: a new file renamed over Alpha's."""
        os.replace(self.staged(content, size, same_second), self.path)

    def raw(self):
        try:
            with open(self.path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def clone(self):
        """The rules a clone holds, None for the empty project's."""
        clone = self.api.project.get_clone()
        assert (clone.name, clone.filename, clone.deleted) == ("", "", False)
        names = [r["name"] for r in clone.history.get_record().data["rules"]]
        return names[0] if names else None

    def export(self):
        """The folder a `Project` export wrote into, None when it fired
        `lost_export_directory`."""
        del self.fired[:]
        self.api.export.start()
        written = sorted(path.parent.name for path in self.out.glob("*/*"))
        for path in self.out.glob("*/*"):
            path.unlink()
        if self.fired == ["lost_export_directory"]:
            assert written == []
            return None
        assert self.fired == ["export_success"] and len(written) == 1, (self.fired, written)
        return written[0]

    def held(self):
        """(clone's rules, export folder), each made twice: the same both times."""
        first = (self.clone(), self.export())
        assert (self.clone(), self.export()) == first
        return first

    def name_alpha_again(self):
        # A read that found Alpha's file no longer yielding it may have made the empty
        # project current; the plug-in names Alpha again.
        self.api.settings.workspace.project = FILENAME


@pytest.fixture
def host(tmp_path):
    h = Host(tmp_path)
    yield h
    h.api.shutdown()


# -- the changes other processes make --------------------------------------------------


def emptied(h):
    h.save(b"")


def damaged(h):
    h.save(DAMAGED)


def saved_by_a_newer_plug_in(h):
    h.save(h.form("X", version=4))


def saved_by_another_host_kind(h):
    h.save(h.form("X", target="maya"))


def member_of_the_wrong_shape(h):
    h.save(dict(h.form("X"), records=["not", "a", "mapping"]))


NOT_YIELDING = [emptied, saved_by_a_newer_plug_in, saved_by_another_host_kind,
                member_of_the_wrong_shape]


# -- the calls that read a file without being aimed at the current project -------------


def get_current(h):
    h.api.project.get_current()


def load(h):
    h.api.project.load(FILENAME)


def projects_answer(h):
    # The server still has Alpha as first saved: older than the file, so only read.
    h.api.http.projects_response(Answer([h.first]))


FIRST_READERS = [get_current, load, projects_answer]


@pytest.mark.parametrize("change", NOT_YIELDING, ids=lambda f: f.__name__)
@pytest.mark.parametrize("reader", FIRST_READERS, ids=lambda f: f.__name__)
def test_whichever_call_reads_a_file_that_no_longer_yields_the_project_first_it_is_held(
        host, reader, change):
    change(host)
    reader(host)
    host.name_alpha_again()
    assert host.held() == ("Alpha 1", "D1")


# -- an older form never comes back -------------------------------------------------------


def newer_then_older_then_newer_plug_in(h):
    saved_by_a_newer_plug_in(h)
    h.clone()                                 # the clone reads first: Alpha 1 is held
    h.save(h.form(2))                         # an older plug-in saves it again
    h.api.project.get_current()               # the host works with Alpha 2
    saved_by_a_newer_plug_in(h)
    h.api.project.get_current()               # and reads the change first
    return ("Alpha 2", "D2")


def repaired_then_exported_at_once(h):
    damaged(h)
    h.clone()                                 # read: Alpha 1 held, the bytes set aside
    h.save(h.form(2))                         # another host writes the project again
    return ("Alpha 2", "D2")


def damaged_sent_again_by_the_server_then_damaged_again(h):
    damaged(h)
    h.clone()
    h.api.http.projects_response(Answer([h.form(2)]))    # saved from the answer
    assert h.api.project.get_current().filename == FILENAME
    damaged(h)
    h.api.project.get_current()
    h.name_alpha_again()
    return ("Alpha 2", "D2")


def erased_by_the_server_after_its_repair(h):
    saved_by_a_newer_plug_in(h)
    h.clone()
    h.save(h.form(2))
    h.api.project.get_current()
    h.api.http.projects_request()             # carries Alpha 2
    h.api.http.projects_response(Answer([]))  # the server no longer has it
    assert h.raw() is None
    h.name_alpha_again()
    return (None, None)


@pytest.mark.parametrize("history", [
    newer_then_older_then_newer_plug_in, repaired_then_exported_at_once,
    damaged_sent_again_by_the_server_then_damaged_again, erased_by_the_server_after_its_repair,
], ids=lambda f: f.__name__)
def test_an_older_form_of_the_project_never_comes_back(host, history):
    expected = history(host)
    assert host.held() == expected


# -- a call aimed at the current project reads its changed file ------------------------


@pytest.mark.parametrize("first", ["export", "clone", "delete_current"])
def test_a_project_saved_again_over_a_newer_version_is_taken_at_once(host, first):
    saved_by_a_newer_plug_in(host)
    host.clone()                              # held as Alpha 1
    host.save(host.form(2))                   # an older plug-in saves it, new rules and folder
    if first == "export":
        assert host.export() == "D2"
    elif first == "clone":
        assert host.clone() == "Alpha 2"
    host.api.project.delete_current()
    stored = json.loads(host.raw())
    assert stored["deleted"] is True
    assert stored["records"]["100"]["rules"][0]["name"] == "Alpha 2"


HOST_SESSION = """
import json, sys
import core
from support.api_env import TempEnvironment
from support.fake_operator import FakeOperator
api = core.Api(FakeOperator(log=False), TempEnvironment({folder!r}))
try:
{body}
finally:
    api.shutdown()
"""


def another_host(h, body):
    body = "\n".join("    " + line for line in body.strip().splitlines())
    return run_python(HOST_SESSION.format(folder=h.env.folder, body=body), timeout=120)


def test_a_project_deleted_by_another_host_and_saved_again_is_taken_at_once(host):
    another_host(host, "api.project.delete_current()")
    assert host.held() == ("Alpha 1", "D1")   # held as its file holds it, marked deleted
    # Another host takes it back, not deleted, with rules and a folder of its own.
    another_host(host, f"""
project = api.project.collection.get({FILENAME!r})
assert project.deleted is True
project.apply(json.loads({json.dumps(host.form(2))!r}))
project.save()
""")
    assert host.export() == "D2"              # at once: no other call read it first
    assert host.clone() == "Alpha 2"
    host.api.project.delete_current()
    assert json.loads(host.raw())["deleted"] is True


# -- what a read records is the state of the very bytes it read -------------------------


class HookedCollection(core._Project.Collection):
    """The host's project collection with a hook that runs once, right after the next read
    of a project file has ended its turn and before what the read saw is recorded (the
    collection is asked then whether it lists what the read yielded)."""

    hook = None

    def is_approved(self, settings):
        hook, self.hook = self.hook, None
        if hook is not None:
            hook()
        return super().is_approved(settings)


@contextlib.contextmanager
def turn_held_elsewhere(path):
    """Another process holds the file's turn until the block ends."""
    holder = spawn_python(f"""
        import sys
        import core
        with core._File.Json.AccessQueue({path!r}):
            print("holding", flush=True)
            sys.stdin.readline()
        """, stdin=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == "holding\n", holder.stderr.read()
        yield
    finally:
        try:
            holder.communicate("go\n", timeout=30)
        finally:
            holder.kill()


@contextlib.contextmanager
def waits_time_out_after(seconds):
    """A wait for a file's turn that lasts `seconds` ends as a time-out ends it: with the
    time-out's own error, raised by a signal handler (every wait polls for signals), so
    the test needs no wait of the full length."""
    def timed_out(signum, frame):
        raise core.Error.AccessQueueTimeout()

    previous = signal.signal(signal.SIGALRM, timed_out)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def kept(h):
    """Another host kind saves over Alpha's file and a read finds it: Alpha 1 is kept."""
    h.save(h.form("X", target="maya", description="." * 40))
    assert h.clone() == "Alpha 1"


HOLDING = {"listed": lambda h: None, "kept": kept}


def a_save_lands_just_after_the_reads_turn(h, held):
    # The read drops the listed document (another host kind's project), or takes a newer
    # form in place of the kept one (Alpha 2); Alpha 3 is saved right after its turn.
    h.save(h.form("Y", target="maya") if held == "listed" else h.form(2))
    h.api.project.collection.hook = lambda: h.save(h.form(3))
    h.clone()
    assert h.api.project.collection.hook is None   # it ran
    return 3


def the_read_times_out_on_a_turn_held_by_another_process(h, held):
    h.save(h.form(2))
    with turn_held_elsewhere(h.path), waits_time_out_after(0.5):
        assert h.clone() == "Alpha 1"               # nothing read: held as it was
    return 2


def a_same_size_safe_save_dated_the_same_second(h, held):
    h.save(h.form(2), size=os.path.getsize(h.path), same_second=True)
    return 2


@pytest.mark.parametrize("event", [
    a_save_lands_just_after_the_reads_turn, the_read_times_out_on_a_turn_held_by_another_process,
    a_same_size_safe_save_dated_the_same_second,
], ids=lambda f: f.__name__)
@pytest.mark.parametrize("held", sorted(HOLDING))
def test_a_read_records_the_state_of_the_bytes_it_read(host, held, event):
    host.api.project.collection = HookedCollection(host.api, host.env.target)
    HOLDING[held](host)
    n = event(host, held)
    assert host.held() == ("Alpha %s" % n, "D%s" % n)


# -- a file a read unlisted, and documents kept from before ------------------------------


@pytest.mark.parametrize("other_kind_first", [True, False])
def test_an_unlisted_file_is_read_again_once_it_changes_also_when_nothing_was_held(
        tmp_path, other_kind_first):
    # Alpha's file holds a newer plug-in's version when the host starts: nothing is held.
    h = Host(tmp_path, start=lambda h: h.form("X", version=4))
    try:
        h.name_alpha_again()
        if other_kind_first:
            saved_by_another_host_kind(h)
            h.api.project.get_current()           # the read drops it from the list
            h.name_alpha_again()
        h.save(h.form(2))
        assert h.held() == ("Alpha 2", "D2")
    finally:
        h.api.shutdown()


@pytest.mark.parametrize("last, expected", [
    (saved_by_another_host_kind, ("Alpha 2", "D2")),
    (saved_by_a_newer_plug_in, ("Alpha 2", "D2")),
    (damaged, ("Alpha 2", "D2")),
    (lambda h: h.save(h.form(3)), ("Alpha 3", "D3")),
], ids=["another host kind's", "a newer plug-in's", "damaged", "Alpha 3"])
def test_a_document_kept_from_before_never_brings_back_an_older_form(host, last, expected):
    kept_by_the_plug_in = host.api.project.get_current()     # Alpha 1
    saved_by_another_host_kind(host)
    assert host.clone() == "Alpha 1"
    host.save(host.form(2))
    assert host.clone() == "Alpha 2"
    saved_by_another_host_kind(host)
    assert host.clone() == "Alpha 2"
    last(host)
    kept_by_the_plug_in.reload()
    assert host.held() == expected


def another_document(h, made):
    """A second document of Alpha's file, as a plug-in makes one."""
    collection = h.api.project.collection
    if made == "get_current":
        return h.api.project.get_current()
    if made == "clone":
        return next(doc for doc in collection if doc.filename == FILENAME).clone()
    return core._Project.Settings.init(collection, h.path)


def damaged_and_read_by_the_other_document(h, reads):
    damaged(h)
    reads()                                   # the read sets the bytes aside: no file is left


@pytest.mark.parametrize("last", [
    saved_by_another_host_kind, saved_by_a_newer_plug_in, damaged,
    damaged_and_read_by_the_other_document,
], ids=lambda f: f.__name__)
@pytest.mark.parametrize("made, read", [
    ("get_current", "reload"), ("clone", "reload"), ("init", "reload"), (None, "init"),
], ids=["kept get_current", "a clone", "Settings.init", "Settings.init reading"])
def test_two_documents_of_one_file_each_reading_never_bring_back_an_older_form(
        host, made, read, last):
    other = another_document(host, made) if made else None      # Alpha 1
    # A projects answer brings a newer edit: the file is written and a new document listed.
    host.api.http.projects_response(Answer([host.form("1b")]))
    assert host.held() == ("Alpha 1b", "D1b")
    if other is not None:
        assert other.history.get_record().data["rules"][0]["name"] == "Alpha 1"

    def reads():
        if read == "reload":
            other.reload()
        else:
            another_document(host, "init")

    # Another process saves Alpha 2, and the other document's read takes it.
    host.save(host.form(2))
    reads()
    if last is damaged_and_read_by_the_other_document:
        last(host, reads)
        assert host.raw() is None
    else:
        last(host)                            # a later change that yields nothing
    assert host.held() == ("Alpha 2", "D2")


# -- project files worked on without an `Api` ----------------------------------------------

TOOL = """
import json, os, tempfile
import core
from support.projects import FakeApi, project_form

api = FakeApi(tempfile.mkdtemp())
collection = core._Project.Collection(api, "maya")
doc = core._Project.Settings(collection, api.folder, "", project_form(name="A"))
assert doc.write() is True


def saved_elsewhere(**members):
    staged = os.path.join(api.folder, "staged")
    with open(staged, "w") as f:
        json.dump(project_form(**dict(dict(name="A", filename=doc.filename), **members)), f)
    os.replace(staged, doc.path)


{call}
print("returned", flush=True)
"""


@pytest.mark.parametrize("call", [
    "saved_elsewhere(name='B'); doc.reload(); assert doc.name == 'B'",
    "saved_elsewhere(target='blender'); doc.reload(); assert doc.name == 'A'",
    "clone = doc.clone(); saved_elsewhere(name='B'); clone.reload(); assert clone.name == 'B'",
    "clone = doc.clone(); saved_elsewhere(target='blender'); clone.reload()",
    "doc.delete(); assert doc.write() is True",
    "saved_elsewhere(target='blender'); doc.delete(); doc.save(); assert doc.write() is False",
], ids=["reload", "reload of another host kind's", "a clone's reload",
        "a clone's reload of another host kind's", "delete and write",
        "delete and save over another host kind's"])
def test_each_project_call_returns_as_the_first_call_of_a_process_without_an_api(call):
    out = run_python(TOOL.format(call=call), timeout=60)
    assert out.stdout.splitlines()[-1] == "returned"


# -- seeded histories against a model of the host --------------------------------------


class Model:
    """What the host should hold of Alpha: whether a document lists it (and which one),
    what that document holds (("good", n), ("deleted", n) or ("newer",)), which save of
    the file it last read, and the form it keeps while the file yields no project (with
    the save it was kept at). The plug-in may keep a second document of the file (the
    listed one, or another) whose reads count as any other read."""

    def __init__(self):
        self.disk = ("good", 1)     # what the file holds; ("gone",) once set aside
        self.version = 1            # counts the file's saves
        self.listed, self.doc, self.seen = True, ("good", 1), 1
        self.listing = 1            # counts the documents listed one after the other
        self.held, self.held_seen = None, None
        self.current = FILENAME
        self.other = None           # the plug-in's document: a listing, OTHER or None

    def list_anew(self, doc):
        self.listing += 1
        self.listed, self.doc, self.seen = True, doc, self.version

    def saved(self, kind):
        self.disk = kind
        self.version += 1

    def yields(self):
        return self.disk[0] in ("good", "deleted")

    def read_listed(self):
        if not self.listed or self.disk == ("gone",) or self.seen == self.version:
            return
        self.seen = self.version
        if self.yields():
            self.doc, self.held = self.disk, None
            return
        if self.doc[0] != "newer":
            self.held, self.held_seen = self.doc[1], self.version
        if self.disk == ("newer",):
            self.doc = ("newer",)
            return
        self.listed = False
        if self.disk == ("damaged",):
            self.set_aside()

    def set_aside(self):
        self.disk = ("gone",)
        self.version += 1
        self.held_seen = self.version

    def read_kept(self):
        if self.held is None or self.disk == ("gone",) or self.held_seen == self.version:
            return
        self.held_seen = self.version
        if self.yields():
            self.held = self.disk[1]
        elif self.disk == ("damaged",):
            self.set_aside()

    def get_current(self):
        if self.current == FILENAME:
            if self.listed and self.doc[0] != "deleted":
                self.read_listed()
        elif self.listed and self.doc[0] == "good":
            self.read_listed()
            if self.listed and self.doc[0] == "good":
                self.current = FILENAME

    def load(self):
        self.read_listed()
        if not self.listed:
            self.current = ""
        elif self.doc[0] != "newer":
            self.current = FILENAME

    def read_by_the_other(self):
        """The plug-in's document reads the file: `reload()` reads whenever a file is
        there, as the listed document when it is that one."""
        if self.listed and self.other == self.listing:
            self.seen = None
            self.read_listed()
        else:
            self.read_by_another()

    def read_by_another(self):
        """A document that is not the listed one reads the file (its `reload()`, or
        `Settings.init`)."""
        if self.disk == ("gone",):
            return
        if self.yields():
            if self.listed:                     # the listed document takes what it read
                self.doc, self.held = self.disk, None
            else:
                self.held, self.held_seen = self.disk[1], self.version
            return
        if self.held is not None:
            self.held_seen = self.version
        if self.disk == ("damaged",):
            self.set_aside()

    def made_by_init(self):
        """`Settings.init` reads the file into a new document; one of no file name (no
        file, damaged, members of the wrong shape) never reads again."""
        live = self.disk[0] in ("good", "deleted", "newer", "other")
        self.read_by_another()
        self.other = OTHER if live else None

    def answer(self):
        """A projects answer holding Alpha as first saved, while no request waits."""
        self.read_listed()                      # its file is read to compare edit times
        if not self.listed:                     # held alone: the server's copy is newer
            if self.disk == ("gone",):
                self.saved(("good", 1))         # written where no file is
                self.list_anew(("good", 1))
                self.held = None
            elif self.disk[0] in ("good", "deleted", "newer"):
                # a newer edit stands in the file: it is listed as it is
                self.list_anew(self.disk)
                if self.yields():
                    self.held = None
        self.load_current_again()

    def answer_newer(self, n):
        """A projects answer holding Alpha edited after every save, while no request waits:
        written over a file of this host kind (or where none is), and listed as a new
        document; another host kind's file, or bytes that do not decode, are left."""
        self.read_listed()
        if self.disk[0] not in ("other", "damaged"):
            self.saved(("good", n))
            self.list_anew(("good", n))
            self.held = None
        self.load_current_again()

    def load_current_again(self):
        # after an applied answer the current project is loaded again
        self.get_current()
        if self.current == FILENAME and self.listed and self.doc[0] == "good":
            return
        if not self.listed or self.doc[0] == "deleted":
            self.current = ""

    def aimed(self):
        """Reads as a call aimed at the current project does; gives the form it acts on
        (n, or None) and whether it is taken (listed, not deleted, a version it takes)."""
        if self.current != FILENAME:
            return None, False
        if not self.listed:
            self.read_kept()
            return self.held, False
        self.read_listed()
        if not self.listed or self.doc[0] == "newer":
            return self.held, False
        return self.doc[1], self.doc[0] == "good"


OTHER = -1  # the plug-in's document is not one the collection ever listed

SIZE = 4096  # every save of another process in a history has this one size


def another_save(h, rnd, count):
    """What another process saves over Alpha's file: (content, what the model sees)."""
    kind = rnd.choice(["good", "good", "deleted", "newer", "other", "damaged", "wrong"])
    if kind == "good":
        return h.form(count), ("good", count)
    if kind == "deleted":
        return h.form(count, deleted=True), ("deleted", count)
    if kind == "newer":
        return h.form("X", version=4), ("newer",)
    if kind == "other":
        return h.form("X", target="maya"), ("other",)
    if kind == "damaged":
        return DAMAGED, ("damaged",)
    return dict(h.form("X"), records=["not", "a", "mapping"]), ("wrong",)


def other_process_saves(h, model, rnd, count):
    # A safe save of one size, often dated the very time of the file it replaces (a
    # clock that counts seconds): only its new file and status-change time tell it.
    content, seen = another_save(h, rnd, count)
    h.save(content, size=SIZE, same_second=rnd.random() < 0.5)
    model.saved(seen)


SAVER = """
import os, sys, time
for line in sys.stdin:
    staged, path, delay = line.rstrip("\\n").split("\\t")
    time.sleep(float(delay))
    os.replace(staged, path)
    print("saved", flush=True)
"""


@pytest.fixture
def saver():
    """A second process that renames a staged file over another a moment after it is told
    to, while the host reads."""
    proc = spawn_python(SAVER, stdin=subprocess.PIPE)

    def save_soon(staged, path, delay):
        proc.stdin.write("%s\t%s\t%r\n" % (staged, path, delay))
        proc.stdin.flush()
        return lambda: proc.stdout.readline() == "saved\n"

    yield save_soon
    try:
        proc.communicate("", timeout=30)
    finally:
        proc.kill()


def aimed_answer(action, form):
    if form is None:
        return None
    return ("Alpha %s" if action == "clone" else "D%s") % form


@pytest.mark.parametrize("seed", range(24))
def test_the_project_as_held_follows_the_model_in_any_history(host, saver, seed):
    rnd = random.Random(seed)
    model = Model()
    corrupted = os.path.join(host.env.get_projects_directory(), ".corrupted")
    count = 1
    other = None
    for step in range(40):
        where = (seed, step)
        action = rnd.choice(["save", "save", "save", "get_current", "load", "answer",
                             "clone", "export", "delete_current", "save_while_reading",
                             "keep", "keep", "other_reads", "other_reads", "other_reads",
                             "answer_newer"])
        if action == "save":
            count += 1
            other_process_saves(host, model, rnd, count)
        elif action == "save_while_reading":
            # A second process saves while the host reads for a clone or an export: the
            # host acts on the form before the save or on the one after it. A clone before
            # and one after (each read what changed) leave one state either way.
            assert host.clone() == aimed_answer("clone", model.aimed()[0]), where
            count += 1
            content, seen = another_save(host, rnd, count)
            staged = host.staged(content, SIZE, same_second=rnd.random() < 0.5)
            saved_first = copy.deepcopy(model)
            saved_first.saved(seen)
            reading = rnd.choice(["clone", "export"])
            either = {aimed_answer(reading, m.aimed()[0]) for m in (model, saved_first)}
            landed = saver(staged, host.path, rnd.random() * 0.001)
            got = host.clone() if reading == "clone" else host.export()
            assert landed(), where
            assert got in either, where
            model.saved(seen)
            assert host.clone() == aimed_answer("clone", model.aimed()[0]), where
        elif action == "get_current":
            host.api.project.get_current()
            model.get_current()
        elif action == "load":
            host.api.project.load(FILENAME)
            model.load()
        elif action == "answer":
            # another host kind's project makes each answer a new one: it is passed by
            other_kind = {"name": "M", "filename": "m.json", "target": "maya", "version": 3,
                          "edit_timestamp": float(step), "records": {}}
            host.api.http.projects_response(Answer([host.first, other_kind]))
            model.answer()
        elif action == "answer_newer":
            count += 1
            other_kind = {"name": "M", "filename": "m.json", "target": "maya", "version": 3,
                          "edit_timestamp": float(step), "records": {}}
            # edited after every save, this host's own too (which are dated by the clock)
            newer = dict(host.form(count), edit_timestamp=time.time() + 10**6 + step)
            host.api.http.projects_response(Answer([newer, other_kind]))
            model.answer_newer(count)
        elif action == "keep":
            # The plug-in keeps a second document of Alpha's file.
            made = rnd.choice(["get_current", "clone", "init"])
            if made == "get_current":
                other = host.api.project.get_current()
                model.get_current()
                good = model.current == FILENAME and model.listed and model.doc[0] == "good"
                model.other = model.listing if good else None
                assert (other.filename == FILENAME) == good, where
            elif made == "clone":
                other = next((doc for doc in host.api.project.collection
                              if doc.filename == FILENAME), None)
                other = other and other.clone()
                model.other = OTHER if model.listed else None
                assert (other is not None) == model.listed, where
            else:
                try:
                    other = another_document(host, "init")
                except TypeError:                       # members of the wrong shape
                    other = None
                model.made_by_init()
        elif action == "other_reads":
            if rnd.random() < 0.75:
                if other is not None:
                    other.reload()
                    if model.other is not None:
                        model.read_by_the_other()
            else:
                try:
                    another_document(host, "init")
                except TypeError:
                    pass
                model.read_by_another()
        elif action in ("clone", "export"):
            form, _ = model.aimed()
            got = host.clone() if action == "clone" else host.export()
            assert got == aimed_answer(action, form), where
        else:
            before = host.raw()
            form, taken = model.aimed()
            host.api.project.delete_current()
            if taken:
                stored = json.loads(host.raw())
                assert stored["deleted"] is True, where
                assert stored["records"]["100"]["rules"][0]["name"] == "Alpha %s" % form
                model.disk = model.doc = ("deleted", form)
                model.version += 1
                model.seen = model.version
            elif host.raw() != before:
                # refused: the file is as it was, or set aside whole by the read
                assert before.rstrip() == DAMAGED and host.raw() is None, where
                kept = [open(os.path.join(corrupted, n), "rb").read().rstrip()
                        for n in os.listdir(corrupted)]
                assert DAMAGED in kept, where
        assert host.api.settings.workspace.project == model.current, where
