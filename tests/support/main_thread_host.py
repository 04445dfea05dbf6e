"""A host that serves its scene on its main thread, as most 3D hosts do, and the cases played
over it in a child interpreter.

The host
    Only the main thread touches the scene. A call of the host (a query, `select`, the selection
    manager and its `__enter__`/`__exit__`, `export`, the dialogs, the stored-buffer methods, the
    scan hooks) made on another thread is posted to the main thread, and that thread waits for
    the answer. The main thread serves posted calls in two places: in `MainLoop.serve_until`,
    where it does nothing else, and at the start of each of its own host calls (the host's event
    loop runs while a call of the module calls the host), unless `serve_inside` is off.

        loop = MainLoop()
        host = MainThreadHost(scene, loop=loop, selection=[...])
        worker = loop.start(lambda: api.scene.buffer.update())   # a Worker
        loop.wait_posted(worker)     # the worker is now inside a host call it posted
        api.scene.buffer.get()       # the main thread's call, meanwhile
        loop.serve_until(worker.ended)

    Every wait of the loop has a time-out that raises `Hang`: it is a hang detector only.
    Nothing waits for a time to pass; the order of events is set by the handshakes above.

The cases (played in a child by `play_cases` and `play_random`)
    A case is a worker call and a main-thread call of an `Api` over a fresh world (a scanned
    `Api` whose scene, selection and stored buffer then changed, so that every call has its
    own visible effect). Played "together", the main thread makes its call while the worker is
    inside its k-th posted host call (or, when the worker's call calls no host, the worker makes
    its call while the main thread's call is inside its first host call, which serves posted
    calls until the worker has ended). Played in order, the worker's call ends before the main
    thread's begins, or the other way round. Each play tells what it left: the buffer of each
    `Api`, the stored buffer, the selection, the validators' queues, the exported roots and
    files, each call's answer, the refusals logged and the errors raised.
"""
import collections
import json
import os
import random
import sys
import tempfile
import threading
import traceback

import core
from support import thread_rig as rig
from support.api_env import node, record, rule, write_project
from support.fake_operator import FakeOperator, scene_from_text

HANG = float(os.environ.get("MAIN_THREAD_HOST_HANG", "20"))


class Hang(Exception):
    """A wait of the main loop ran out: something waits for good."""


class Posted:
    def __init__(self, function, args, kwargs, caller):
        self.function, self.args, self.kwargs, self.caller = function, args, kwargs, caller
        self.name = getattr(function, "__name__", "?")
        self.done = threading.Event()
        self.answer = self.error = None

    def run(self):
        try:
            self.answer = self.function(*self.args, **self.kwargs)
        except BaseException as error:  # noqa: BLE001 - handed back to the poster
            self.error = error
        self.done.set()


class Worker:
    """A thread of the plug-in, started by `MainLoop.start`."""

    def __init__(self, loop, target, name):
        self.loop, self.target = loop, target
        self.answer = self.error = None
        self.done = False
        self.thread = threading.Thread(target=self._run, name=name, daemon=True)

    def _run(self):
        try:
            self.answer = self.target()
        except BaseException as error:  # noqa: BLE001 - shown by the test
            self.error = error
        with self.loop.cond:
            self.done = True
            self.loop.cond.notify_all()

    def ended(self):
        return self.done


class MainLoop:
    """The posted calls of the host's main thread."""

    def __init__(self, serve_inside=True):
        self.main = threading.main_thread()
        self.cond = threading.Condition()
        self.posted = collections.deque()
        self.serve_inside = serve_inside
        self.count = collections.Counter()    # posted calls by poster's name
        self.inside = None                    # called at each host call the main thread makes

    def on_main(self):
        return threading.current_thread() is self.main

    def call(self, function, *args, **kwargs):
        """Runs a host call on the main thread: at once there (after serving what is posted,
        when `serve_inside`), else posted, and waited for."""
        if self.on_main():
            if self.inside is not None:
                self.inside()
            if self.serve_inside:
                self.serve_pending()
            return function(*args, **kwargs)
        item = Posted(function, args, kwargs, threading.current_thread().name)
        with self.cond:
            self.posted.append(item)
            self.count[item.caller] += 1
            self.cond.notify_all()
        if not item.done.wait(HANG * 3):
            raise Hang("the main thread never served %s" % item.name)
        if item.error is not None:
            raise item.error
        return item.answer

    def serve_pending(self):
        """Serves every posted call, those posted meanwhile too."""
        assert self.on_main()
        while True:
            with self.cond:
                if not self.posted:
                    return
                item = self.posted.popleft()
            item.run()

    def serve_until(self, done, what="the worker's call to end"):
        """Serves posted calls until `done()`."""
        assert self.on_main()
        while True:
            self.serve_pending()
            with self.cond:
                if done() and not self.posted:
                    return
                if not self.cond.wait_for(lambda: done() or self.posted, HANG):
                    raise Hang(what)

    def wait_posted(self, worker, nth=1):
        """Serves the worker's posted calls until it has posted its `nth` since it started, and
        leaves that one unserved (the worker waits in it): True. False when the worker ended
        before."""
        start = worker.posted_before
        while True:
            with self.cond:
                if not self.cond.wait_for(lambda: self.posted or worker.done, HANG):
                    raise Hang("the worker neither posted nor ended")
                if self.count[worker.thread.name] - start >= nth and self.posted:
                    return True
                if worker.done and not self.posted:
                    return False
                item = self.posted.popleft()
            item.run()

    def start(self, target, name="worker"):
        worker = Worker(self, target, name)
        with self.cond:     # counted before the thread can post its first call
            worker.posted_before = self.count[name]
        worker.thread.start()
        return worker


class _Manager:
    def __init__(self, host, inner):
        self.host, self.inner = host, inner

    def __enter__(self):
        self.host.loop.call(self.inner.__enter__)
        return self

    def __exit__(self, kind, value, tb):
        return self.host.loop.call(self.inner.__exit__, kind, value, tb)


ON_MAIN = ("object_exists", "name_from_path", "get_type", "get_parent", "get_children",
           "get_selection", "get_selection_roots", "select", "export", "get_current_file",
           "directory_dialog", "file_dialog", "query_filedata", "embed_filedata",
           "erase_filedata", "postscript_scan_append", "postscript_scan_remove",
           "register_scene_opened_callback", "delete_callbacks")


def _posted(name):
    def method(self, *args, **kwargs):
        return self.loop.call(getattr(FakeOperator, name), self, *args, **kwargs)
    method.__name__ = name
    return method


class MainThreadHost(FakeOperator):
    """A `FakeOperator` whose every member the module calls runs on the main thread. Each
    export is noted with the name of the thread that asked for it, in `exported`."""

    def __init__(self, scene=None, loop=None, **kwargs):
        kwargs.setdefault("log", False)
        super().__init__(scene, **kwargs)
        self.loop = loop if loop is not None else MainLoop()
        self.exported = []
        self.off_main = []      # the members that ran on another thread: none, or a bug here
        self._watch = True

    def _note(self, name, *args):
        if not self.loop.on_main():
            self.off_main.append(name)
        super()._note(name, *args)

    def heal(self):
        super().heal()
        self._watch = True

    for _name in ON_MAIN:
        locals()[_name] = _posted(_name)
    del _name

    def export(self, roots, file_path, *args, **kwargs):
        caller = threading.current_thread().name

        def on_main():
            self.exported.append((caller, list(roots)))
            return FakeOperator.export(self, roots, file_path, *args, **kwargs)
        on_main.__name__ = "export"
        return self.loop.call(on_main)

    def selection_manager(self):
        return _Manager(self, self.loop.call(FakeOperator.selection_manager, self))


# -- the world: scanned Apis over one such host ----------------------------------------------

def make_api(folder, host):
    """An `Api` over `folder/env` in project mode (the project of support/thread_rig.py) over
    `host`, scanned."""
    os.makedirs(folder, exist_ok=True)
    env = rig.Environment(os.path.join(folder, "env"))
    write_project(env, "Props", filename="props.json", records={100: record(
        rules=[rule(rig.GROUP, "group", regex="grp_", types=["transform"]),
               rule(rig.MESH, "mesh", types=["mesh"], checks={"hooked": None}, range=(1, 10))],
        pattern=[node(rig.GROUP, node(rig.MESH))], flags={"version_control": True})})
    with open(env.get_settings_file(), "w") as f:
        json.dump({"version": 4, "check": {"mode": core.Constants.Check.Mode.Project}}, f)
    api = core.Api(host, env, export_options=[core.Parameters.Options("json", "JSON", "", [])],
                   checks=rig.checks_module(folder))
    host.selection = list(rig.SELECTION)
    assert api.scene.scanner.upload_buffer() is True
    return api


class World:
    """`apis` Apis over one main-thread host; each scanned the 4 groups, then: the selection
    holds 2 of them (a scan makes 2 buckets), the stored buffer 3 (a load makes 3, an update
    stores the buffer), grp_2 is a locator (a validation of the buffer lists it incompatible, a
    reload drops it) and mesh_32 is gone (a reload makes grp_3 smaller; `is_match` is false)."""

    def __init__(self, apis=1, serve_inside=True):
        self.folder = tempfile.mkdtemp()
        self.loop = MainLoop(serve_inside)
        self.host = MainThreadHost(scene_from_text(rig.SCENE), loop=self.loop)
        self.exports = os.path.join(self.folder, "exports")
        os.makedirs(self.exports)
        self.host.directory_answer = self.exports
        self.apis = [make_api(os.path.join(self.folder, "api%d" % n), self.host)
                     for n in range(apis)]
        buffer = self.apis[0].scene.buffer
        self.host.scene.filedata = json.dumps(buffer.encode(buffer.get()[:3]))
        self.host.selection = ["|grp_0", "|grp_1"]
        self.host.scene.set_type("|grp_2", "locator")
        self.host.scene.remove("|grp_3|mesh_32")

    def edit(self, kind):
        """A change of the scene made on the main thread between cases."""
        scene = self.host.scene
        if kind == "select all":
            self.host.selection = list(rig.SELECTION)
        elif kind == "select one":
            self.host.selection = ["|grp_1"]
        elif kind == "mesh back":
            if "|grp_3|mesh_32" not in scene:
                scene.add("mesh_32", "mesh", "|grp_3")
        elif kind == "group back":
            scene.set_type("|grp_2", "transform")


def _names(buckets):
    return None if buckets is None else [b.name for b in buckets]


def _export(api):
    api.export.start()


# Each call: (function of the Api, whether it calls the host, whether it is a run).
CALLS = {
    "get": (lambda api: _names(api.scene.buffer.get()), False, False),
    "exists": (lambda api: api.scene.buffer.exists(), False, False),
    "is_match": (lambda api: api.scene.buffer.is_match(), True, False),
    "validate": (lambda api: (api.scene.buffer.validate(),
                              [str(p) for p in api.scene.buffer.incompatibles]), True, False),
    "update": (lambda api: api.scene.buffer.update(), True, False),
    "rename": (lambda api: api.scene.buffer.rename("grp_", "G_"), False, False),
    "load": (lambda api: api.scene.buffer.load(), True, False),
    "reload": (lambda api: api.scene.scanner.reload_buffer(), True, True),
    "scan": (lambda api: api.scene.scanner.upload_buffer(), True, True),
    "validation": (lambda api: api.validator.start(), True, True),
    "export": (_export, True, True),
}
WORKER_CALLS = list(CALLS)
MAIN_CALLS = ["scan", "get", "exists", "validation", "export"]


def _jsonable(value):
    try:
        json.dumps(value)
        return value
    except TypeError:
        return repr(value)


class Play:
    """One play of a worker call and a main-thread call over a fresh world (or `world`)."""

    def __init__(self, world, worker_call, worker_api, main_call, main_api):
        self.world = world
        self.w = (worker_call, worker_api)
        self.m = (main_call, main_api)
        self.answers = {}
        self.errors = []

    def _call(self, who, call, api):
        try:
            answer = CALLS[call][0](self.world.apis[api])
        except Exception as error:  # noqa: BLE001 - shown by the test
            self.errors.append("%s %s: %s: %s" % (who, call, type(error).__name__, error))
            answer = "raised"
        self.answers[who] = _jsonable(answer)

    def worker(self):
        return self.world.loop.start(lambda: self._call("worker", *self.w))

    def main(self):
        self._call("main", *self.m)

    def in_order(self, first):
        loop = self.world.loop
        if first == "worker":
            worker = self.worker()
            loop.serve_until(worker.ended)
            self.main()
        else:
            self.main()
            worker = self.worker()
            loop.serve_until(worker.ended)

    def alone(self, who):
        """Only one of the two calls: the other is refused in this play."""
        if who == "worker":
            self.world.loop.serve_until(self.worker().ended)
        else:
            self.main()

    def together(self, nth=1):
        """The main thread's call while the worker is inside its `nth` posted host call; when
        the worker's call calls no host, the worker's call while the main thread's is inside
        its first host call (which serves until the worker has ended). Returns how they met."""
        loop = self.world.loop
        if CALLS[self.w[0]][1]:
            worker = self.worker()
            met = loop.wait_posted(worker, nth)
            self.main()
            loop.serve_until(worker.ended)
            return "main inside worker" if met else "worker ended first"
        box = []

        def inside():
            if box:
                return
            loop.inside = None
            box.append(self.worker())
            loop.serve_until(box[0].ended)
        loop.inside = inside
        try:
            self.main()
        finally:
            loop.inside = None
        if box:
            return "worker inside main"
        worker = self.worker()              # neither calls the host: one after the other
        loop.serve_until(worker.ended)
        return "no host call"




def state(world):
    """What the world holds: each Api's buffer and validator's queue, the stored buffer, the
    selection, the export folder's files and the roots each thread exported."""
    found = {"buffers": [], "queues": []}
    for api in world.apis:
        buffer = api.scene.buffer
        found["buffers"].append(buffer.encode(buffer.get()))
        found["queues"].append([(task.name, [r.status for r in task.results])
                                for task in api.validator.queue])
    found["stored"] = world.host.stored()
    found["off_main"] = world.host.off_main
    found["selection"] = list(world.host.selection)
    found["files"] = sorted(os.listdir(world.exports))
    exported = collections.defaultdict(list)
    for caller, roots in world.host.exported:
        exported[caller].append(roots)
    found["exported"] = {caller: sorted(roots) for caller, roots in exported.items()}
    return found


# -- the oracle: one order or the other ----------------------------------------------------------

# What each call takes: the buffer, for a scan ("scan": a scan, a reload, the buffer's validate(),
# which checks the snapshot that a scan builds) or for a change of it ("change"); the validator's
# or the export's own mark. Reads take nothing.
RUNS = {"scan": "scan", "reload": "scan", "validate": "scan", "update": "change",
        "rename": "change", "load": "change", "validation": "validation", "export": "export"}
# Two calls of one Api that may not overlap: the later one may be refused, and answers so.
REFUSABLE = {frozenset({"scan"}), frozenset({"change"}), frozenset({"scan", "change"}),
             frozenset({"validation"}), frozenset({"validation", "export"}),
             frozenset({"export"})}
# A refused change raises RuntimeError with its line (the play answers "raised" and notes the
# error); the others answer as a refused run does.
REFUSED_ANSWER = {"scan": False, "reload": False, "validation": None, "export": None,
                  "validate": "raised", "update": "raised", "rename": "raised", "load": "raised"}
# What holds the buffer, as a refusal's line names it.
HOLDER = {"scan": "Scan", "change": "Buffer Change"}


def refusal_line(refused_call, other_call):
    """The line a call refused for the other call logs, when the two take the buffer; None for
    the validator's and the export's marks, whose lines the play does not tell apart."""
    holder = HOLDER.get(RUNS.get(other_call))
    if holder is None or RUNS.get(refused_call) not in HOLDER:
        return None
    return holder + " Already Running"


def plays_needed(worker_call, worker_api, main_call, main_api):
    """The plays that make the outcomes allowed for this pair: each order, and each call alone
    where the other may be refused."""
    plays = ["worker first", "main first"]
    runs = {RUNS.get(worker_call), RUNS.get(main_call)}
    if worker_api == main_api and None not in runs and frozenset(runs) in REFUSABLE:
        plays += ["worker alone", "main alone"]
    return plays


def allowed(plays, main_call, worker_call):
    """The outcomes the play together may end in: {name: outcome}. "worker alone" stands for
    the main thread's call refused (it answers as a refused call does and logs one line)."""
    out = {}
    for name, found in plays.items():
        if name == "together":
            continue
        found = dict(found, answers=dict(found["answers"]))
        if name.endswith("alone"):
            refused = "main" if name.startswith("worker") else "worker"
            call, other = ((main_call, worker_call) if refused == "main" else
                           (worker_call, main_call))
            found["answers"][refused] = REFUSED_ANSWER[call]
            found["refused"] = refused
            found["line"] = refusal_line(call, other)
            if found["answers"][refused] == "raised":
                found["errors"] = found["errors"] + ["%s %s: RuntimeError: %s"
                                                     % (refused, call, found["line"])]
        out[name] = found
    return out


COMPARED = ("off_main", "buffers", "stored", "selection", "queues", "files", "exported", "answers", "errors")


def differences(together, expected):
    """The fields in which the play together differs from an allowed outcome. The errors of
    the two calls are compared in any order; a refused call logged exactly one line (its text,
    when the two calls take the buffer)."""
    if "crash" in together or "crash" in expected:
        return ["crash"]
    diff = [key for key in COMPARED if key != "errors" and together.get(key) != expected.get(key)]
    if sorted(together.get("errors", [])) != sorted(expected.get("errors", [])):
        diff.append("errors")
    lines = together["refusals"]
    if "refused" in expected:
        if len(lines) != 1 or expected["line"] not in (None, lines[0]):
            diff.append("refusals")
    elif lines != expected["refusals"]:
        diff.append("refusals")
    return diff


def judge(plays, worker_call, main_call):
    """The allowed outcome the play together matched (its name), or None, with the
    differences from each allowed outcome."""
    together = plays["together"]
    found = {}
    for name, expected in allowed(plays, main_call, worker_call).items():
        diff = differences(together, expected)
        if not diff:
            return name, {}
        found[name] = diff
    return None, found


def refusals(lines):
    return [line for line in rig.settle(lines) if rig.REFUSED in line]


def _report(out, **fields):
    out.write(json.dumps(fields) + "\n")
    out.flush()


def _play(world, how, pair, lines, nth=1):
    worker_call, worker_api, main_call, main_api = pair
    lines.clear()
    play = Play(world, worker_call, worker_api, main_call, main_api)
    met = None
    try:
        if how == "together":
            met = play.together(nth)
        elif how.endswith("alone"):
            play.alone(how.split()[0])
        else:
            play.in_order(how.split()[0])
        found = state(world)
    except Hang:
        raise
    except Exception:  # noqa: BLE001 - shown by the test
        found = {"crash": traceback.format_exc()}
    found.update(answers=play.answers, errors=play.errors, refusals=refusals(lines), met=met,
                 posted=world.loop.count["worker"])
    return found


def play_cases(cases, out=sys.stdout):
    """Plays each case (name, worker call, main call, nth, serve_inside) on one Api: each play
    the oracle needs, then together, each on a fresh world; prints one line per case begun and
    one with its plays. An `nth` of "middle" stands for the middle one of the host calls that
    the worker's call posts when it runs first."""
    lines = rig.install_log()
    for name, worker_call, main_call, nth, serve_inside in cases:
        _report(out, begun=name)
        pair = (worker_call, 0, main_call, 0)
        plays = {}
        for how in plays_needed(*pair) + ["together"]:
            if how == "together" and nth == "middle":
                nth = max(1, plays["worker first"]["posted"] // 2)
            try:
                plays[how] = _play(World(serve_inside=serve_inside), how, pair, lines, nth)
            except Hang as hang:
                _report(out, case=name, hang=str(hang), how=how)
                return
        _report(out, case=name, plays=plays)


# -- seeded random histories over two Apis sharing one host ----------------------------------

EDITS = ["select all", "select one", "mesh back", "group back"]
OTHER_MAIN_CALLS = ["load", "update", "rename"]
# The calls that store a buffer: each empties the scene's data slot, then fills it. Two Apis over
# one host share that slot, and each orders only its own calls: another Api's load in between
# reads an empty slot. So a load and a storing call of the other Api are not played together.
STORING = {"scan", "reload", "update"}


def random_history(seed, steps=8):
    """Steps: ("edit", kind) or ("pair", worker call, worker Api, main call, main Api, nth,
    serve_inside)."""
    rng = random.Random(seed)
    history = []
    for _ in range(steps):
        if rng.random() < 0.2:
            history.append(("edit", rng.choice(EDITS)))
        else:
            worker, main = rng.choice(WORKER_CALLS), rng.choice(MAIN_CALLS + OTHER_MAIN_CALLS)
            worker_api, main_api = rng.randrange(2), rng.randrange(2)
            if {worker, main} & {"load"} and {worker, main} & STORING:
                main_api = worker_api   # see STORING
            history.append(("pair", worker, worker_api, main, main_api, rng.randint(1, 8),
                            rng.random() < 0.7))
    return history


def play_random(seed, steps=8, out=sys.stdout):
    """Plays a random history over two Apis sharing one host, each pair of calls together.
    For each pair, the outcomes allowed come from fresh worlds on which the history so far is
    played again, one call after the other in the order (or with the refusal) that each earlier
    pair matched, and then this pair in each allowed way. Prints a line per step: the pair's
    plays and the outcome matched (None: none matched, and the history stops)."""
    lines = rig.install_log()
    history = random_history(seed, steps)
    _report(out, history=history)
    world = World(apis=2)
    chosen = []

    def replay(index, how):
        again = World(apis=2)
        for earlier, order in zip(history[:index], chosen):
            if earlier[0] == "edit":
                again.edit(earlier[1])
            else:
                again.loop.serve_inside = earlier[6]
                _play(again, order, earlier[1:5], lines)
        again.loop.serve_inside = history[index][6]
        return _play(again, how, history[index][1:5], lines)

    for index, step in enumerate(history):
        if step[0] == "edit":
            world.edit(step[1])
            chosen.append(None)
            continue
        _, worker_call, worker_api, main_call, main_api, nth, serve_inside = step
        _report(out, begun=index)
        world.loop.serve_inside = serve_inside
        try:
            plays = {"together": _play(world, "together", step[1:5], lines, nth)}
        except Hang as hang:
            _report(out, step=index, hang=str(hang))
            return
        for how in plays_needed(*step[1:5]):
            plays[how] = replay(index, how)
        matched, diff = judge(plays, worker_call, main_call)
        _report(out, step=index, plays=plays, matched=matched, diff=diff)
        if matched is None:
            return
        chosen.append(matched)
