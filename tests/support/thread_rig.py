"""An `Api` for runs on several threads, built in a child interpreter.

    from support import thread_rig as rig
    api = rig.make_api(folder)                    # a project of 4 groups of meshes, scanned
    rig.HOOKS["query"] = lambda *a: ...           # runs inside every get_children of any host

Every kind of plug-in code the module calls runs `hook(site, ...)` first, so a test can make
any of them slow, call the module back, or stall: the host's queries ("query" for
`get_children`, "exists" for `object_exists`), `select`,
`selection_manager()` ("manager") and its `__enter__`/`__exit__` ("enter", "exit"), `export`,
the scan hooks `postscript_scan_append` ("append") and `postscript_scan_remove` ("remove"),
the scene data's `erase_filedata` ("erase"), `embed_filedata` ("embed") and `query_filedata`
("load"), the host's log
handler ("log"); the checks' constructor ("init"), `check`, `fix_result`, `select_result`,
`result_message`, `parameters`; an event handler ("handler"); the environment's methods
("env"). A hook keyed by (site, api) runs only for that `Api`'s host.
While a hook "len", "bool" or "iter" is set, `get_children` answers a sequence of the host's
own, whose `__len__`, `__bool__` (only while "bool" is set) and `__iter__` run it. While a hook
"QUERY iter" or "QUERY iter again" is set, with QUERY one of "children", "selection",
"roots" (`get_selection_roots`) and "filedata" (`query_filedata`), that query answers such a
sequence, whose `__iter__` runs the hook: at every iteration, or from the second iteration of the
same answer on.
"""
import json
import logging
import os
import threading
import types

import core
from support.api_env import TempEnvironment, node, record, rule, write_project
from support.checks import PASSING_CHECK
from support.fake_operator import FakeOperator, scene_from_text

HOOKS = {}
GROUP, MESH = "9000000000000001", "9000000000000002"
SCENE = "\n".join(f"grp_{g} : transform\n" + "".join(f"  mesh_{g}{m} : mesh\n" for m in range(3))
                  for g in range(4))
SELECTION = [f"|grp_{g}" for g in range(4)]


def hook(site, *args, api=None):
    found = HOOKS.get((site, api)) if api is not None else None
    found = found or HOOKS.get(site)
    if found:
        return found(*args)
    return None


CHECKS = PASSING_CHECK + '''
from support import thread_rig as rig


class Hooked(_Base):
    class_id, long_name, short_name = "hooked", "Hooked", "hooked"

    def __init__(self):
        rig.hook("init")

    @staticmethod
    def parameters():
        rig.hook("parameters")
        return core.Parameters.Block()

    def check(self, path, parameters):
        rig.hook("check", path)
        if path.endswith("0"):
            self.could_be_fixed = self.could_be_selected = True
            raise core.Error.ValidationError()

    def fix_result(self, path, parameters):
        rig.hook("fix_result", path)

    def select_result(self):
        rig.hook("select_result")

    def result_message(self):
        rig.hook("result_message")
        return "found"
'''


class Manager:
    def __init__(self, host):
        self.host = host

    def __enter__(self):
        hook("enter", api=self.host.api)
        return self

    def __exit__(self, kind, value, traceback):
        hook("exit", api=self.host.api)
        return False


class Children:
    """A host's own sequence of paths, answered by the query `query`."""

    def __init__(self, paths, query="children"):
        self.paths, self.query, self.iterated = paths, query, 0

    def __len__(self):
        hook("len")
        return len(self.paths)

    def __iter__(self):
        self.iterated += 1
        hook("iter")
        hook(f"{self.query} iter")
        if self.iterated > 1:
            hook(f"{self.query} iter again")
        return iter(self.paths)


class TrueChildren(Children):
    def __bool__(self):
        hook("bool")
        return bool(self.paths)


def own_answer(paths, query):
    """`paths` as a sequence of the host's own while a hook of `query`'s iteration is set."""
    if {f"{query} iter", f"{query} iter again"} & HOOKS.keys():
        return Children(paths, query)
    return paths


class Host(FakeOperator):
    api = None  # the `Api` built over this host

    def get_children(self, path):
        hook("query", path, api=self.api)
        children = super().get_children(path)
        if "bool" in HOOKS:
            return TrueChildren(children)
        if {"len", "iter", "children iter", "children iter again"} & HOOKS.keys():
            return Children(children)
        return children

    def get_selection(self):
        return own_answer(super().get_selection(), "selection")

    def get_selection_roots(self):
        return own_answer(super().get_selection_roots(), "roots")

    def object_exists(self, path):
        hook("exists", path, api=self.api)
        return super().object_exists(path)

    def select(self, *paths):
        hook("select", api=self.api)
        return super().select(*paths)

    def selection_manager(self):
        hook("manager", api=self.api)
        return Manager(self)

    def export(self, *args, **kwargs):
        hook("export", api=self.api)
        return super().export(*args, **kwargs)

    def postscript_scan_append(self, joint):
        hook("append", api=self.api)
        return super().postscript_scan_append(joint)

    def postscript_scan_remove(self, joint):
        hook("remove", api=self.api)
        return super().postscript_scan_remove(joint)

    def erase_filedata(self):
        hook("erase", api=self.api)
        return super().erase_filedata()

    def query_filedata(self):
        hook("load", api=self.api)
        return own_answer(super().query_filedata(), "filedata")

    def embed_filedata(self, data):
        hook("embed", api=self.api)
        return super().embed_filedata(data)


class Environment(TempEnvironment):
    def get_statistics_file(self):
        hook("env")
        return super().get_statistics_file()


class HostLog(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())
        hook("log", record.getMessage())


def install_log():
    """The host's log handler, which runs the "log" hook for each record; returns the list
    of the messages logged."""
    handler = HostLog()
    logging.basicConfig(level=logging.INFO, handlers=[handler], force=True)
    return handler.lines


def checks_module(folder, source=CHECKS, name="rig_checks"):
    """A check package `name` in `folder` with one module of `source`, as the built-in checks of
    an `Api` take it."""
    package = os.path.join(folder, name)
    os.makedirs(package, exist_ok=True)
    open(os.path.join(package, "__init__.py"), "w").close()
    with open(os.path.join(package, name + "_all.py"), "w") as f:
        f.write(source)
    checks = types.ModuleType(name)
    checks.__file__ = os.path.join(package, "__init__.py")
    return checks


def make_api(folder, scan=True):
    """An `Api` over `folder/env` in project mode, with the hooked check on every mesh; scanned
    (and so ready to validate) unless `scan` is false."""
    os.makedirs(folder, exist_ok=True)
    env = Environment(os.path.join(folder, "env"))
    if not os.path.exists(env.get_settings_file()):
        write_project(env, "Props", records={100: record(
            rules=[rule(GROUP, "group", regex="grp_", types=["transform"]),
                   rule(MESH, "mesh", types=["mesh"], checks={"hooked": None}, range=(1, 10))],
            pattern=[node(GROUP, node(MESH))], flags={"version_control": True})})
        with open(env.get_settings_file(), "w") as f:
            json.dump({"version": 4, "check": {"mode": core.Constants.Check.Mode.Project}}, f)
    host = Host(scene_from_text(SCENE), selection=list(SELECTION), log=False)
    api = core.Api(host, env, export_options=[core.Parameters.Options("json", "JSON", "", [])],
                   checks=checks_module(folder))
    host.api = api
    if scan:
        assert api.scene.scanner.upload_buffer() is True
    return api


def tasks(api):
    """The planned tasks of the last validation, by name."""
    return [task.name for task in api.validator.queue]


def in_thread(target, *args):
    """Starts `target(*args)` on a daemon thread; returns (thread, answers), where answers
    gets the return value or the exception raised."""
    answers = []

    def run():
        try:
            answers.append(target(*args))
        except BaseException as error:  # noqa: BLE001 - the test shows it
            answers.append(error)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, answers


def settle(lines, timeout=30):
    """Waits until every record logged so far has reached the host's handler (records arrive
    in order); returns the messages."""
    import time
    marker = "--- settled %d ---" % len(lines)
    core.Logger.info(marker)
    deadline = time.monotonic() + timeout
    while marker not in lines:
        assert time.monotonic() < deadline, "the log never delivered its records"
        time.sleep(0.005)
    lines.remove(marker)
    return list(lines)


# -- runs that call each other -----------------------------------------------------------------

# The callback of each kind of run, where it calls the other run in.
SITES = {"scan": "query", "reload": "query", "validation": "check", "fix": "fix_result",
         "export": "export", "update": "erase", "read": None}
REFUSED = "Already Running"  # every refusal's log line holds this
# Each refused call logs its line, within a budget per text: of many refusals at once, the first
# REFUSAL_BUDGET of each text are logged, then about one a second (docs/threads.md).
REFUSAL_BUDGET = 20


def refusal_lines_fit(refused, lines):
    """Whether `lines` refusal lines are what `refused` refused calls log."""
    return min(refused, REFUSAL_BUDGET) <= lines <= refused


class Runs:
    """Runs of the kinds of SITES on `Api` objects from several threads, each telling whether it
    ran or was refused. A thread's run may call another run in from its callback (its plan);
    every check that runs under a validation notes the length of the validation's queue, and
    every buffer read from a thread that does not scan that buffer notes what it read. An
    update refused (it raises RuntimeError with its refusal line) did not run; its line is
    noted, and an error when it called the host all the same."""

    def __init__(self, export_folder, pause=0.002):
        self.export_folder = export_folder
        self.pause = pause
        self.local = threading.local()
        self.lock = threading.RLock()  # a signal handler on a thread that holds it takes it too
        self.calls = []      # (kind, ran)
        self.errors = []     # texts of exceptions raised by runs
        self.queues = set()  # lengths of the queue that checks of a validation saw
        self.reads = set()   # numbers of buckets read from other threads than the scan's
        self.refused = []    # the texts of refused changes
        for site in {"query", "check", "fix_result", "export", "erase"}:
            HOOKS[site] = self._callback(site)

    def _state(self):
        state = self.local
        if not hasattr(state, "counts"):
            state.counts = dict.fromkeys(("query", "check", "fix_result", "export", "erase"), 0)
            state.validating, state.scanning, state.plan = [], [], []
        return state

    def _callback(self, site):
        import time

        def callback(*args):
            state = self._state()
            state.counts[site] += 1
            if site == "check" and state.validating:
                with self.lock:
                    self.queues.add(len(state.validating[-1].validator.queue))
            time.sleep(self.pause)  # lets the other threads in
            if state.plan and state.plan[0][0] == site:
                _, kind, api = state.plan.pop(0)
                self.run(kind, api)
        return callback

    def run(self, kind, api, plan=None):
        """Runs `kind` on `api` on this thread. A `plan` (given to a thread's outermost run) lists
        (site, kind, api) calls to make from this thread's callbacks, one at each callback of
        that site, in order; what the run leaves of it is dropped."""
        state = self._state()
        if plan is not None:
            state.plan[:] = plan
            try:
                return self.run(kind, api)
            finally:
                state.plan.clear()
        before = dict(state.counts)
        try:
            if kind in ("scan", "reload"):
                state.scanning.append(api)
                try:
                    if kind == "scan":
                        ran = api.scene.scanner.upload_buffer() is True
                    else:
                        ran = api.scene.scanner.reload_buffer() is None
                finally:
                    state.scanning.pop()
            elif kind == "validation":
                state.validating.append(api)
                try:
                    api.validator.start()
                finally:
                    state.validating.pop()
                ran = state.counts["check"] > before["check"]
            elif kind == "fix":
                api.validator.queue.fix_all()
                ran = True  # a fix takes no turn
            elif kind == "export":
                api.export.project(self.export_folder)
                ran = state.counts["export"] > before["export"]
            elif kind == "update":
                try:
                    api.scene.buffer.update()
                except RuntimeError as error:
                    if not str(error).endswith(REFUSED):
                        raise
                    with self.lock:
                        self.refused.append(str(error))
                    if state.counts != before:
                        raise AssertionError("a refused update called the host") from None
                ran = state.counts["erase"] > before["erase"]
            else:
                read = api.scene.buffer.get()
                ran = read is not None
                if ran and api not in state.scanning:
                    with self.lock:
                        self.reads.add(len(read))
        except Exception as error:  # noqa: BLE001 - shown by the test
            with self.lock:
                self.errors.append(f"{kind}: {type(error).__name__}: {error}")
            return
        with self.lock:
            self.calls.append((kind, ran))

    def report(self, lines):
        """What the runs did: the calls that did not run, the refusal lines logged, the texts
        of the refused changes, the queue lengths and buffer reads seen, and the errors."""
        refusals = [line for line in settle(lines) if REFUSED in line]
        return {"not_ran": sorted(kind for kind, ran in self.calls if not ran),
                "refusals": len(refusals), "refused": sorted(set(self.refused)),
                "queues": sorted(self.queues), "reads": sorted(self.reads),
                "errors": self.errors, "calls": len(self.calls)}


def together(*targets, timeout=60):
    """Runs the callables on threads that start at once; False when one of them has not ended
    after `timeout` seconds."""
    barrier = threading.Barrier(len(targets))

    def start(target):
        barrier.wait()
        target()
    threads = [threading.Thread(target=start, args=(t,), daemon=True) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    return not any(thread.is_alive() for thread in threads)
