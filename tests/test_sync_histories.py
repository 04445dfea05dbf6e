"""Seeded random histories of the projects synchronisation against a small model of the
server: requests and answers in any order, refused answers, exchanges that never answer,
local saves, saves of another host process (some of the same size, the modification time
put back), project files copied by hand and edited (the copy still names the original file
inside), another client's uploads and deletions on the server.

After every step:
- an applied answer erased only projects whose file held what the request it really
  answers carried;
- no file's edit time went back, and no file of another target changed;
- every listed project is the project of the file it is filed under, and a local save
  writes only that file;
- in a clean history (one exchange at a time, each answered, nothing failing), an applied
  answer erased every project that the server had deleted and the request carried as its
  file held it.
"""
import copy
import json
import os
import random
import shutil
import time
import types

import pytest

import core
from support.projects import FakeApi, project_form

POOL = ["p%d.json" % i for i in range(8)]


def now(state):
    """A new edit time, later than every one before and never ahead of the clock that the
    module's own saves read."""
    while time.time() <= state.clock:
        pass
    state.clock = time.time()
    return state.clock


def as_listed(name, content):
    """A file's project as the collection lists it: a copy made by hand still names the
    original file inside, and is listed under its own name."""
    form = json.loads(content)
    if isinstance(form, dict):
        form["filename"] = name
    return form


class Answer:
    def __init__(self, body, content_type="application/json", status=None):
        self.body, self.content_type = body, content_type
        if status is not None:
            self.status = status

    def getheader(self, name, default=None):
        return self.content_type if name == "Content-type" else default

    def read(self):
        return self.body


class Server:
    """The server's projects of one target. A request's projects newer than the server's
    own are taken, unless the server deleted that project after their edit; the answer is
    the server's whole list."""

    def __init__(self):
        self.projects, self.deleted = {}, {}

    def answer(self, request):
        for p in json.loads(str(request))["projects"]:
            name, edit = p["filename"], p["edit_timestamp"]
            if edit <= self.deleted.get(name, float("-inf")):
                continue
            own = self.projects.get(name)
            if own is None or edit > own["edit_timestamp"]:
                self.projects[name] = copy.deepcopy(p)
                self.deleted.pop(name, None)
        return json.dumps(list(self.projects.values())).encode()


class History:
    def __init__(self, root, seed, clean):
        self.rng = random.Random(seed)
        self.clean = clean
        self.api = FakeApi(root)
        self.folder = self.api.folder
        self.clock = 0.0
        self.server = Server()
        self.foreign = {}  # another target's files: name -> bytes
        self.pending = []  # (request carried, answer body or None), in the order sent
        self.lost = 0      # exchanges without an answer not yet reported
        self.applied = []
        # Some projects on both sides to start with.
        for name in self.rng.sample(POOL, 3):
            form = project_form(name=name[:-5], filename=name, edit_timestamp=now(self))
            self.write(name, form)
            self.server.projects[name] = dict(form)
        if self.rng.random() < 0.5:   # a variant copied by hand before the host started
            self.copy_by_hand()
        self.collection = core._Project.Collection(self.api, "maya")
        callbacks = self.api.callbacks
        callbacks.projects_synchronized.register(lambda: self.applied.append(True))
        current = types.SimpleNamespace(filename="")
        self.http = core.Api._Http(types.SimpleNamespace(
            callbacks=callbacks, statistics=None,
            project=types.SimpleNamespace(collection=self.collection,
                                          get_current=lambda: current,
                                          load=lambda filename: None)))

    # --- files -------------------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, form):
        with open(self.path(name), "w", encoding="utf-8") as f:
            json.dump(form, f, ensure_ascii=False, indent=2)

    def files(self):
        out = {}
        for name in os.listdir(self.folder):
            if name.endswith(".json") and os.path.isfile(self.path(name)):
                with open(self.path(name), "rb") as f:
                    out[name] = f.read()
        return out

    # --- steps -------------------------------------------------------------------------

    def save_local(self):
        """The user saves a new project, or an edit of a listed one."""
        listed = [d for d in self.collection]
        if listed and self.rng.random() < 0.6:
            doc = self.rng.choice(listed)
            doc.description = "edited %d" % self.rng.randrange(1000)
            before = self.files()
            doc.save()
            after = self.files()
            changed = {n for n in set(before) | set(after) if before.get(n) != after.get(n)}
            assert changed <= {doc.filename}, "saving %s changed %s" % (doc.filename, changed)
            return
        free = [n for n in POOL if not os.path.exists(self.path(n))]
        if not free:
            return
        doc = self.collection.get_empty()
        doc.name = "local"
        doc._filename = self.rng.choice(free)
        doc.save()

    def edit_elsewhere(self):
        """Another host process saves an edit of an existing project file, mostly of the same
        size, and the file keeps its modification time (a coarse clock)."""
        names = [n for n in self.files() if n not in self.foreign]
        if not names:
            return
        name = self.rng.choice(names)
        path = self.path(name)
        before = os.stat(path)
        with open(path, encoding="utf-8") as f:
            form = json.load(f)
        form.update(edit_timestamp=now(self), description="")
        size = len(json.dumps(form, ensure_ascii=False, indent=2).encode())
        room = before.st_size - size
        if room >= 0 or self.rng.random() < 0.3:
            form["description"] = "o" * max(room, 3)
        self.write(name, form)
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))

    def create_elsewhere(self):
        """Another host process creates a project, or another target's host a file of the
        same name in the shared folder; neither is listed here."""
        free = [n for n in POOL if not os.path.exists(self.path(n))]
        if not free:
            return
        name = self.rng.choice(free)
        target = "maya" if self.clean or self.rng.random() < 0.5 else "blender"
        self.write(name, project_form(name="elsewhere", filename=name, target=target,
                                      edit_timestamp=now(self)))
        if target != "maya":
            self.foreign[name] = self.files()[name]

    def copy_by_hand(self):
        """The user copies a project file by hand to start a variant, and mostly edits the
        copy in a text editor; its content still names the original file."""
        names = [n for n in self.files() if n not in self.foreign]
        free = [n for n in POOL if not os.path.exists(self.path(n))]
        if not names or not free:
            return
        copy_name = self.rng.choice(free)
        shutil.copyfile(self.path(self.rng.choice(names)), self.path(copy_name))
        if self.rng.random() < 0.7:
            with open(self.path(copy_name), encoding="utf-8") as f:
                form = json.load(f)
            form.update(edit_timestamp=now(self), description="variant")
            self.write(copy_name, form)

    def upload_elsewhere(self):
        """Another client of the server uploads a newer copy of a project or a new one."""
        name = self.rng.choice(POOL)
        form = copy.deepcopy(self.server.projects.get(name)) or project_form(
            name="remote", filename=name)
        form.update(edit_timestamp=now(self), description="remote %d" % self.rng.randrange(1000))
        self.server.projects[name] = form
        self.server.deleted.pop(name, None)

    def delete_on_server(self):
        if self.server.projects:
            name = self.rng.choice(sorted(self.server.projects))
            del self.server.projects[name]
            self.server.deleted[name] = now(self)

    def send(self):
        """A projects request; the server may never see it, or its answer may be lost."""
        request = self.http.projects_request()
        carried = {p["filename"]: json.loads(json.dumps(p)) for p in request}
        fate = "answered" if self.clean else self.rng.choice(
            ["answered"] * 4 + ["lost before", "lost after"])
        body = None if fate == "lost before" else self.server.answer(request)
        if fate == "answered":
            self.pending.append((carried, body))
        else:
            self.lost += 1

    def deliver(self, index=None):
        """An answer handed over: accepted, or refused as an error page or another content."""
        if not self.pending:
            return
        if index is None:
            index = self.rng.randrange(len(self.pending))
        carried, body = self.pending.pop(index)
        kind = "ok" if self.clean else self.rng.choice(["ok"] * 4 + ["500", "html"])
        answer = {"ok": lambda: Answer(body), "500": lambda: Answer(body, status=500),
                  "html": lambda: Answer(b"<html>", "text/html")}[kind]()
        before = self.files()
        del self.applied[:]
        self.http.projects_response(answer)
        after = self.files()
        held = {p["filename"] for p in json.loads(body)}
        for name in set(before) - set(after):
            assert kind == "ok", "a refused answer erased %s" % name
            assert as_listed(name, before[name]) == carried.get(name), \
                "%s was erased, but its file held what its request did not carry" % name
            assert name not in held, "%s was erased although the answer holds it" % name
        if self.clean and self.applied:
            for name, form in carried.items():
                if name in before and name not in held and as_listed(name, before[name]) == form:
                    assert name not in after, "%s: deleted on the server, carried, kept" % name

    def no_answer(self):
        """The plug-in reports an exchange without an answer: a lost projects exchange, or
        a failed statistics upload."""
        if self.lost:
            self.lost -= 1
        self.http.no_response()

    # --- a history -----------------------------------------------------------------------

    def step(self):
        if self.clean:
            action = self.rng.choice([self.save_local, self.edit_elsewhere, self.create_elsewhere,
                                      self.copy_by_hand, self.upload_elsewhere,
                                      self.delete_on_server, self.exchange, self.exchange])
        else:
            action = self.rng.choice([self.save_local, self.edit_elsewhere, self.create_elsewhere,
                                      self.copy_by_hand, self.upload_elsewhere,
                                      self.delete_on_server, self.send, self.send, self.deliver,
                                      self.deliver, self.no_answer])
        self.last = action.__name__
        before = self.files()
        action()
        after = self.files()
        for name in set(before) & set(after):
            old, new = json.loads(before[name]), json.loads(after[name])
            if isinstance(old, dict) and isinstance(new, dict):
                assert new.get("edit_timestamp", 0.0) >= old.get("edit_timestamp", 0.0), \
                    "%s: its edit time went back" % name
        for name, content in self.foreign.items():
            assert after.get(name) == content, "another target's %s was changed" % name
        for key, doc in list(self.collection._table.items()):
            assert doc.filename == os.path.basename(key), \
                "%s is listed as %s" % (os.path.basename(key), doc.filename)

    def exchange(self):
        self.send()
        self.deliver(0)


def replay(tmp_path, seed, clean, steps):
    root = tmp_path / ("clean-%d" % seed if clean else "any-%d" % seed)
    history = History(root, seed, clean)
    done = []
    try:
        for _ in range(steps):
            history.step()
            done.append(history.last)
        while history.pending:  # the answers still on their way
            history.last = "deliver"
            history.deliver()
            done.append(history.last)
    except AssertionError as e:
        done.append(history.last + " (failed)")
        raise AssertionError("seed %d (%s), steps %s: %s" % (
            seed, "clean" if clean else "any order", " ".join(done), e)) from None


@pytest.mark.parametrize("first", range(0, 200, 50))
def test_histories_in_any_order(tmp_path, first):
    for seed in range(first, first + 50):
        replay(tmp_path, seed, clean=False, steps=30)


@pytest.mark.parametrize("first", range(0, 100, 50))
def test_clean_histories(tmp_path, first):
    for seed in range(first, first + 50):
        replay(tmp_path, seed, clean=True, steps=20)
