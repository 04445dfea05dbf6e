"""A quit while a plug-in's daemon threads work inside the module: the process ends with its
own status, and the files the threads were writing are whole.

Each run is a fresh interpreter whose worker threads (daemon threads, as a UI framework's are
never joined) export, scan, validate or write files in a loop while the main thread returns.
"""
import json
import os
import random
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from support.subproc import run_python, spawn_python

# The child: one `Api` over a folder of settings, projects and statistics; a host whose queries
# let other threads run and whose log handler writes a file; checks that run Python code, call
# the module back, fail or break (and are logged). Workers loop until the main thread returns.
WORKERS = r'''
import json, logging, os, random, sys, threading, time
import core
from support.api_env import TempEnvironment, node, record, rule, write_project
from support.checks import PASSING_CHECK
from support.fake_operator import FakeOperator, scene_from_text
from support.projects import Answer
from support.thread_rig import checks_module

FOLDER, KINDS, SEED, STALL, END = {folder!r}, {kinds!r}, {seed!r}, {stall!r}, {end!r}
random.seed(SEED)
QUITTING, STALLED = threading.Event(), threading.Event()


def stall(site):
    # With STALL, this callback of the plug-in never returns once the quit has begun.
    while QUITTING.is_set() and site == STALL:
        STALLED.set()
        time.sleep(0.001)


class HostLog(logging.FileHandler):
    def emit(self, record):
        time.sleep(0.001)  # a host that shows the line in its window
        super().emit(record)


logging.basicConfig(level=logging.INFO, handlers=[HostLog(os.path.join(FOLDER, "log.txt"))])

CHECKS = PASSING_CHECK + """
import time
import __main__


class Busy(_Base):
    class_id, long_name, short_name = "busy", "Busy", "busy"

    def check(self, path, parameters):
        for _ in range(200):
            core.Scene.Operator.name_from_path(path)
        time.sleep(0)
        __main__.stall("check")
        if path.endswith("1"):
            raise RuntimeError("a broken check")


class Fixable(_Base):
    class_id, long_name, short_name = "fixable", "Fixable", "fixable"

    def check(self, path, parameters):
        if path.endswith("0"):
            self.could_be_fixed = True
            raise core.Error.ValidationError()

    def fix_result(self, path, parameters):
        sum(range(1000))
"""
SCENE = "\n".join(f"grp_{{g}} : transform\n" + "".join(f"  mesh_{{g}}{{m}} : mesh\n" for m in range(8))
                  for g in range(4))
GROUP, MESH = "9000000000000001", "9000000000000002"

env = TempEnvironment(os.path.join(FOLDER, "env"))
checks = checks_module(FOLDER, CHECKS, "quit_checks")
project = write_project(env, "Props", records={{100: record(
    rules=[rule(GROUP, "group", regex="grp_", types=["transform"]),
           rule(MESH, "mesh", types=["mesh"], checks={{"busy": None, "fixable": None}},
                range=(1, 10))],
    pattern=[node(GROUP, node(MESH))], flags={{"version_control": True}})}})
with open(env.get_settings_file(), "w") as f:
    json.dump({{"version": 4, "check": {{"mode": core.Constants.Check.Mode.Project}}}}, f)
shared = os.path.join(FOLDER, "shared.json")
exporter = core.Parameters.Options("json", "JSON", "", [])


class Host(FakeOperator):
    def get_children(self, path):
        time.sleep(0)  # a host application's call lets other threads run
        stall("query")
        return super().get_children(path)

    def export(self, *args, **kwargs):
        stall("export")
        return super().export(*args, **kwargs)


def make_api():
    op = Host(scene_from_text(SCENE), selection=[f"|grp_{{g}}" for g in range(4)], log=False)
    api = core.Api(op, env, export_options=[exporter], checks=checks)
    assert api.scene.scanner.upload_buffer()
    api.validator.start()  # the statistics file exists from here on
    return api


def export(api, n):
    folder = os.path.join(FOLDER, "export", str(id(api)))
    os.makedirs(folder, exist_ok=True)
    api.export.selected(folder)


def scan(api, n):
    api.scene.scanner.upload_buffer()


def validate(api, n):
    api.validator.start()
    bytes(api.http.projects_request())


def reload(api, n):
    api.scene.scanner.reload_buffer()


def fix(api, n):
    api.validator.start()
    api.validator.queue.fix_all()


def settings(api, n):
    api.settings.export.directory = f"/exports/{{n}}"
    api.settings.write()


def projects(api, n):
    form = json.loads(str(api.http.projects_request()))["projects"][0]
    form["edit_timestamp"] = time.time() + n
    api.http.projects_response(Answer([form]))


def shared_file(api, n):
    with core._File.Json.AccessQueue(shared, True) as data:
        data["n"] = data.get("n", 0) + 1
        data["writes"] = list(range(data["n"] % 50))


WORK = {{"export": export, "scan": scan, "validate": validate, "reload": reload, "fix": fix,
        "settings": settings, "projects": projects, "shared": shared_file}}
started = []


def worker(kind, api, ready):
    n = 0
    while True:
        try:
            WORK[kind](api, n)
            ready.set()  # a round done without an error
        except Exception as e:  # fails the test, which shows it
            print(f"worker error: {{kind}}: {{type(e).__name__}}: {{e}}", file=sys.stderr)
        n += 1
        if kind in ("scan", "reload", "validate", "fix", "export"):
            # A run that overlaps another of its Api is refused at once with a log line: the
            # worker does not flood the host's slow log with them.
            time.sleep(0.01)


api = make_api()
for kind in KINDS + ["shared"]:
    ready = threading.Event()
    started.append(ready)
    threading.Thread(target=worker, args=(kind, api, ready), daemon=True).start()
for ready in started:
    assert ready.wait(60), "a worker never finished a round without an error"
time.sleep(random.uniform(0, 0.1))
QUITTING.set()
if STALL:
    assert STALLED.wait(60), "the callback never stalled"
print("quitting", flush=True)
exec(END)  # how the main thread ends
'''

CELLS = {
    "export": ["export"] * 3,
    "scan": ["scan"] * 3,
    "validation with a projects request": ["validate"] * 3,
    "eight kinds mixed": ["export", "scan", "validate", "reload", "fix", "settings", "projects"],
}  # and in each, one worker that writes a shared file through the access queue


def quit_with_workers(folder, kinds, seed, stall=None, end=""):
    """Runs a child whose daemon workers do `kinds` (one worker each) and one that writes a
    shared file, and quits: its main thread returns, or runs `end`. With `stall`, that
    callback of the plug-in never returns once the quit has begun. Returns the
    CompletedProcess."""
    folder.mkdir()
    code = WORKERS.format(folder=str(folder), kinds=kinds, seed=seed, stall=stall, end=end)
    return run_python(code, timeout=120, check=False)


def side_by_side(tmp_path, runs):
    """Runs quit_with_workers(tmp_path / i, *args) for each args of `runs` at once."""
    with ThreadPoolExecutor(len(runs)) as pool:
        return list(pool.map(lambda i: quit_with_workers(tmp_path / str(i), *runs[i]),
                             range(len(runs))))


def assert_quit_cleanly(out, folder, what, status=0):
    detail = f"{what}: status {out.returncode}\n{out.stdout[-2000:]}\n{out.stderr[-3000:]}"
    assert out.returncode == status, detail
    assert out.stdout.strip() == "quitting", detail
    assert "worker error" not in out.stderr, detail
    found = {}
    for place, _, names in os.walk(folder):
        if place.startswith(str(folder / "export")):
            continue  # the exporter's own files
        for name in names:
            if name.endswith(".json"):
                with open(os.path.join(place, name), encoding="utf-8") as f:
                    found[os.path.relpath(os.path.join(place, name), folder)] = json.load(f)
    assert {"env/settings.json", "env/statistics.json", "shared.json"} <= set(found), detail
    assert found["shared.json"]["n"] >= 1


@pytest.mark.parametrize("cell", list(CELLS))
def test_a_quit_with_daemon_workers_in_the_module_exits_zero_with_whole_files(tmp_path, cell):
    seeds = [random.randrange(1 << 30) for _ in range(3)]
    runs = side_by_side(tmp_path, [(CELLS[cell], seed) for seed in seeds])
    for i, out in enumerate(runs):
        assert_quit_cleanly(out, tmp_path / str(i), f"seed {seeds[i]}")


def test_a_callback_that_outlasts_the_quit_ends_with_the_process(tmp_path):
    # The quit waits a few seconds for the calls under way, then goes on; the interpreter
    # then ends these threads inside the plug-in's code, below the module's frames.
    stalls = {"check": ["validate"], "export": ["export"], "query": ["scan"]}
    runs = side_by_side(tmp_path, [(kinds, 0, stall) for stall, kinds in stalls.items()])
    for i, (out, stall) in enumerate(zip(runs, stalls)):
        assert_quit_cleanly(out, tmp_path / str(i), f"{stall} never returns")


def test_a_quit_with_workers_in_the_module_keeps_the_process_own_status(tmp_path):
    ends = {"raise SystemExit(3)": 3, "raise RuntimeError('the host failed')": 1}
    runs = side_by_side(tmp_path, [(CELLS["eight kinds mixed"], 0, None, end) for end in ends])
    for i, (out, status) in enumerate(zip(runs, ends.values())):
        assert_quit_cleanly(out, tmp_path / str(i), list(ends)[i], status)



# -- a quit while workers stall in each kind of plug-in code ------------------------------------

# The child: daemon workers, each over its own `Api` (support/thread_rig.py), do `kind` of work
# in a loop; once the quit has begun, the plug-in code at `site` never returns on a worker.
# The interpreter then ends the workers inside that code, below the module's frames.
STALLED = r'''
import os, tempfile, threading, time
import core
import logging
from support import thread_rig as rig

SITE, KIND, FOLDER, WORKERS, AFTER = {site!r}, {kind!r}, {folder!r}, {workers!r}, {after!r}
QUITTING = threading.Event()
exports = os.path.join(FOLDER, "exports")
os.makedirs(exports)


def on_worker():
    return QUITTING.is_set() and threading.current_thread().name.startswith("worker")


def stall(*args):
    if on_worker():
        open(os.path.join(FOLDER, "stalled-" + threading.current_thread().name), "w").close()
        while True:
            time.sleep(0.001)


def log_while_checking(*args):  # a check that logs, delivered on its own thread late in the quit
    if on_worker():
        open(os.path.join(FOLDER, "logging-" + threading.current_thread().name), "w").close()
    while on_worker():
        core.Logger.warning("checking")
        time.sleep(0.001)


WORK = {{
    "validate": lambda api: api.validator.start(),
    "fix": lambda api: api.validator.queue.fix_all(),
    "results": lambda api: [(r.select_result(), r.result_message())
                            for task in api.validator.queue for r in task.results],
    "construct": lambda api: rig.make_api(tempfile.mkdtemp(dir=FOLDER), scan=False),
    "scan": lambda api: api.scene.scanner.upload_buffer(),
    "export": lambda api: api.export.project(exports),
    "event": lambda api: api.scene.scanner.upload_buffer(True),  # used_scan_selection
    "load": lambda api: api.scene.buffer.load(),
}}
rig.install_log()
apis = [rig.make_api(os.path.join(FOLDER, str(i))) for i in range(WORKERS)]
for api in apis:
    api.validator.start()
    api.callbacks.used_scan_selection.register(lambda: rig.hook("handler"))
class Failure(BaseException):
    pass


def fail(*args):  # an error that the module's run lets through, once the quit has begun
    if on_worker():
        raise FAILS()


FAILS = {{"exit": Failure, "append": RuntimeError}}.get(SITE)
rig.HOOKS[SITE] = stall
if SITE == "log":
    rig.HOOKS["check"] = log_while_checking
    # The host's handler stalls before it takes its own lock: Python's logging.shutdown, an
    # exit handler, takes that lock, so a handler that stalls holding it holds the exit for
    # ever (docs/threads.md).
    del rig.HOOKS["log"]
    handler = logging.getLogger().handlers[0]
    handler.handle = lambda record, handle=handler.handle: stall() or handle(record)
if AFTER:  # the stalled code runs while the module handles the error of `AFTER`
    rig.HOOKS[AFTER] = fail


def worker(api):
    while True:
        try:
            WORK[KIND](api)
        except Failure:
            pass


for i, api in enumerate(apis):
    threading.Thread(target=worker, args=(api,), name=f"worker-{{i}}", daemon=True).start()
time.sleep(0.1)
QUITTING.set()
deadline = time.monotonic() + 60
# The host's log handler stalls late in the quit, once records are delivered on the callers'
# threads; until then the workers log from inside a check.
marker = "logging-" if SITE == "log" else "stalled-"
while sum(n.startswith(marker) for n in os.listdir(FOLDER)) < WORKERS:
    assert time.monotonic() < deadline, "the workers never stalled"
    time.sleep(0.01)
if SITE == "log":
    def stalled_in_the_handler():  # joined at the quit once the module's log has stopped
        while (sum(n.startswith("stalled-") for n in os.listdir(FOLDER)) < WORKERS
               and time.monotonic() < deadline):
            time.sleep(0.01)
    threading.Thread(target=stalled_in_the_handler).start()
print("quitting", flush=True)
'''

# Each kind of plug-in code the module calls: (its hook in support/thread_rig.py, the work that
# reaches it, and the hook that fails first, if any).
PLUGIN_CODE = {
    "check": ("check", "validate"),
    "check class (constructor)": ("init", "validate"),
    "check parameters()": ("parameters", "construct"),
    "fix_result": ("fix_result", "fix"),
    "select_result": ("select_result", "results"),
    "result_message": ("result_message", "results"),
    "host query": ("query", "scan"),
    # What a host's answer runs when the module measures it or steps through it.
    "host answer __len__": ("len", "scan"),
    "host answer __bool__": ("bool", "scan"),
    "host answer __iter__": ("iter", "scan"),
    # Each kind of site where the module comes back to a host's answer after the query: an
    # answer passed on to the host (the selection, spread into `select` at the scan's end), one
    # iterated again (the selection roots, walked and then matched), and one kept for later
    # (the children, read back from the snapshot by the load).
    "host answer passed on to the host": ("selection iter", "scan"),
    "host answer iterated again": ("roots iter again", "scan"),
    "host answer kept for later": ("children iter again", "scan"),
    "scene data __iter__": ("filedata iter", "load"),
    "host select": ("select", "scan"),
    "selection_manager()": ("manager", "validate"),
    "selection manager __enter__": ("enter", "validate"),
    "selection manager __exit__": ("exit", "validate"),
    "host export": ("export", "export"),
    "event handler": ("handler", "event"),
    "environment method": ("env", "construct"),
    "host log handler": ("log", "validate"),
    # The module calls these while it handles an error: a check's error that ends the run goes
    # through the manager's __exit__; a failed scan puts the buffer back, hooks included.
    "selection manager __exit__ with an error": ("exit", "validate", "check"),
    "scan hook of a failed scan": ("append", "scan", "query"),
}


def test_a_quit_while_workers_stall_in_any_plug_in_code_exits_zero(tmp_path):
    quits = [(code, n) for code in PLUGIN_CODE for n in range(3)]

    def quit_stalled(i):
        code, _ = quits[i]
        folder = tmp_path / str(i)
        folder.mkdir()
        site, kind, after = (PLUGIN_CODE[code] + (None,))[:3]
        script = STALLED.format(site=site, kind=kind, folder=str(folder), workers=6, after=after)
        try:
            out = run_python(script, timeout=120, check=False)
            ended = (out.returncode, out.stdout.strip(), out.stderr[-1500:])
        except subprocess.TimeoutExpired:
            ended = ("hung", "", "")
        return ended, sorted(n for n in os.listdir(folder) if n.startswith("stalled-"))

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(quit_stalled, range(len(quits))))
    failed = [f"{code} (quit {n}): status {status}, stalled {stalled}\n{err}"
              for (code, n), ((status, out, err), stalled) in zip(quits, results)
              if status != 0 or out != "quitting" or len(stalled) != 6]
    assert not failed, "\n".join(failed)


def test_a_quit_while_workers_stall_in_the_host_log_handler_ends_with_logging_imported_first(
        tmp_path):
    # As a host does at its start: Python's logging.shutdown then runs after the quit's drain,
    # with every worker stalled in the handler (outside the handler's lock).
    def quit_stalled(i):
        folder = tmp_path / str(i)
        folder.mkdir()
        script = "import logging\n" + STALLED.format(site="log", kind="validate",
                                                      folder=str(folder), workers=6, after=None)
        try:
            out = run_python(script, timeout=120, check=False)
            ended = (out.returncode, out.stdout.strip(), out.stderr[-1500:])
        except subprocess.TimeoutExpired:
            ended = ("hung", "", "")
        return ended, sorted(n for n in os.listdir(folder) if n.startswith("stalled-"))

    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(quit_stalled, range(3)))
    failed = [f"quit {n}: status {status}, stalled {stalled}\n{err}"
              for n, ((status, out, err), stalled) in enumerate(results)
              if status != 0 or out != "quitting" or len(stalled) != 6]
    assert not failed, "\n".join(failed)


# The child: daemon workers stopped at the quit inside a scan, a validation and an export of
# `api` hold their turns. An exit handler registered before `import core` runs after the quit's
# drain and calls `api` and another Api.
EXIT_HANDLER = r'''
import atexit, os, threading, time

answers = []


def at_exit():
    answers.extend([api.scene.scanner.upload_buffer(), api.validator.start(),
                    api.export.project(os.path.join(FOLDER, "exports")),
                    len(api.scene.buffer.get()), free.scene.scanner.upload_buffer()])
    print(repr(answers), lines, flush=True)


atexit.register(at_exit)  # before the module's own: it runs after the quit's drain

import core
from support import thread_rig as rig
from support.waiting import inside_call

FOLDER = {folder!r}
lines = rig.install_log()
api, free = rig.make_api(os.path.join(FOLDER, "a")), rig.make_api(os.path.join(FOLDER, "b"))
QUITTING, scanning = threading.Event(), threading.Event()


def stall(*args):
    name = threading.current_thread().name
    while QUITTING.is_set() and name in ("scan", "validation", "export"):
        {{"scan": scanning, "validation": validating, "export": exporting}}[name].set()
        time.sleep(0.001)


validating, exporting = threading.Event(), threading.Event()
rig.HOOKS[("query", api)] = stall
rig.HOOKS["check"] = stall
rig.HOOKS[("export", api)] = stall
os.makedirs(os.path.join(FOLDER, "exports"))
QUITTING.set()
threading.Thread(target=api.scene.scanner.upload_buffer, name="scan", daemon=True).start()
assert scanning.wait(30)
threading.Thread(target=api.validator.start, name="validation", daemon=True).start()
assert validating.wait(30)
threading.Thread(target=api.export.project, args=(os.path.join(FOLDER, "exports"),),
                 name="export", daemon=True).start()
assert exporting.wait(30)
'''


def test_an_exit_handler_after_the_drain_is_refused_a_turn_that_a_stopped_thread_holds(tmp_path):
    # The stopped scan built its buffer apart: a read gets the whole buffer, never refused.
    out = run_python(EXIT_HANDLER.format(folder=str(tmp_path)), timeout=120, check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.startswith("[False, None, None, 4, True] "), out.stdout
    assert "'Scan Already Running On A Thread That The Quit Stopped'" in out.stdout
    assert "'Validation Already Running On A Thread That The Quit Stopped'" in out.stdout
    assert "'Export Already Running On A Thread That The Quit Stopped'" in out.stdout


# The child: a daemon worker writes a file that it damaged first, so that the write logs from
# inside the file's turn; at the quit, once the module's log has stopped, its record reaches
# the host's log filter on the worker's own thread, which stalls there holding the file's
# turn. An exit handler registered before `import core` then calls the module on that file.
FILE_HELD_AT_QUIT = r'''
import atexit, json, logging, os, threading, time


def at_exit():
    answer = EXIT[KIND]()
    with open(PATHS[KIND], encoding="utf-8") as f:
        print(json.dumps([repr(answer), f.read(), PATHS[KIND], lines]), flush=True)


atexit.register(at_exit)  # before the module's own: it runs after the quit's drain

import core
from support import thread_rig as rig

FOLDER, KIND = {folder!r}, {kind!r}
lines = rig.install_log()
api = rig.make_api(FOLDER)
project = api.project.get_current()
api.statistics.write()
project_file = os.path.join(api.env.get_projects_directory(), project.filename)
PATHS = {{"settings write": api.env.get_settings_file(),
          "statistics write": api.env.get_statistics_file(),
          "project save": project_file, "project read": project_file}}
WORK = {{"settings write": api.settings.write, "statistics write": api.statistics.write,
         "project save": project.save, "project read": project.save}}
EXIT = {{"settings write": api.settings.write, "statistics write": api.statistics.write,
         "project save": project.save,
         "project read": lambda: api.project.load(project.filename)}}
QUITTING, stalled = threading.Event(), threading.Event()


def host_filter(record):
    # The host's log filter waits for its window, which the quitting main thread keeps.
    while QUITTING.is_set() and threading.current_thread().name == "worker":
        stalled.set()
        time.sleep(0.001)
    return True


def work():
    while True:
        with open(PATHS[KIND], "w") as f:
            f.write("{{")
        WORK[KIND]()


logging.getLogger().addFilter(host_filter)
QUITTING.set()
threading.Thread(target=work, name="worker", daemon=True).start()
# Joined at the quit after the module's log has stopped and before the exit's drain.
threading.Thread(target=stalled.wait, args=(30,)).start()
'''


@pytest.mark.parametrize("kind", ["settings write", "statistics write", "project save",
                                  "project read"])
def test_an_exit_handler_is_refused_at_once_a_file_turn_that_a_stopped_thread_holds(
        tmp_path, kind):
    # The call answers as one whose wait ran out, at once: a call that waited out the access's
    # 30 seconds would log no refusal. The file is left as the stopped worker left it.
    out = run_python(FILE_HELD_AT_QUIT.format(folder=str(tmp_path), kind=kind), timeout=120,
                     check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    answer, content, path, lines = json.loads(out.stdout)
    assert (answer, content) == ("None", "{")
    refused = lines.index(f"File In Use On A Thread That The Quit Stopped: {path}")
    assert lines[refused + 1] == "AccessQueueTimeout: Await Time for File Access is Out"


# The child: another process holds the settings file's turn; a daemon worker of this one, whose
# settings write waits for it, is stopped at the quit holding no marker. The exit handler's
# write waits for the other process as ever, and writes once that process gives the turn back.
FILE_HELD_BY_ANOTHER_PROCESS = r'''
import atexit, json, os, threading, time


def at_exit():
    open(WAITING, "w").close()  # the other process gives its turn back once it sees this
    api.settings.write()
    with open(api.env.get_settings_file(), encoding="utf-8") as f:
        print(json.dumps([json.load(f)["version"], lines]), flush=True)


atexit.register(at_exit)  # before the module's own: it runs after the quit's drain

import core
from support import thread_rig as rig

FOLDER, WAITING = {folder!r}, {waiting!r}
lines = rig.install_log()
api = rig.make_api(FOLDER)
print("built", flush=True)
assert input() == "held"
threading.Thread(target=api.settings.write, daemon=True).start()
time.sleep(0.5)  # the worker waits for the turn when the quit begins
'''

HOLDER = r'''
import os, sys, time
import core

queue = core._File.Json.AccessQueue({path!r})
queue._assert_access()
print("held", flush=True)
deadline = time.monotonic() + 60
while not os.path.exists({waiting!r}) and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(0.3)  # the exit handler waits meanwhile
queue._release_access()
'''


def test_an_exit_handler_still_waits_for_a_file_turn_that_another_process_holds(tmp_path):
    waiting = str(tmp_path / "waiting")
    child = spawn_python(FILE_HELD_BY_ANOTHER_PROCESS.format(folder=str(tmp_path),
                                                             waiting=waiting),
                         stdin=subprocess.PIPE)
    holder = None
    try:
        assert child.stdout.readline() == "built\n", child.stderr.read()
        holder = spawn_python(HOLDER.format(path=str(tmp_path / "env" / "settings.json"),
                                            waiting=waiting))
        assert holder.stdout.readline() == "held\n", holder.stderr.read()
        out, err = child.communicate("held\n", timeout=60)
        assert child.returncode == 0, err[-3000:]
        version, lines = json.loads(out)
        assert version == 4
        assert not [line for line in lines if "Quit Stopped" in line or "Timeout" in line], lines
        assert holder.wait(timeout=30) == 0, holder.stderr.read()
    finally:
        for process in (child, holder):
            if process and process.poll() is None:
                process.kill()
                process.wait()


# The child: a daemon worker and the exit handler share one queue object of the plug-in's own
# file; the worker's wait for the file's turn (which a marker of another process holds) is
# stopped at the quit inside the object's call, which therefore never ends.
QUEUE_CALL_HELD_AT_QUIT = r'''
import atexit, threading, time


def at_exit():
    try:
        with shared:
            print("entered", flush=True)
    except RuntimeError as error:
        print(error, flush=True)


atexit.register(at_exit)  # before the module's own: it runs after the quit's drain

import core
from support.waiting import inside_call

open({path!r} + ".lock", "w").close()  # another process's turn, for the next 35 seconds
shared = core._File.Json.AccessQueue({path!r})


def assert_access():
    shared._assert_access()


worker = threading.Thread(target=assert_access, daemon=True)
worker.start()
while worker.is_alive() and not inside_call(worker, assert_access):  # waits for the turn
    time.sleep(0.001)
'''


def test_an_exit_handler_is_refused_at_once_a_queue_object_whose_call_the_quit_stopped(
        tmp_path):
    path = tmp_path / "own.json"
    out = run_python(QUEUE_CALL_HELD_AT_QUIT.format(path=str(path)), timeout=120, check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout == "The access queue is busy with a call of a thread that the quit stopped\n"
    assert "busy" not in out.stderr  # nor is the worker's turn given up on its behalf


# The child: a daemon worker's check is under way when the quit begins; it waits until the quit
# drains, then calls the module again from inside the check. Its calls go on, and so does the
# validation, to its statistics record.
UNDER_WAY_AT_QUIT = r'''
import os, threading, time
import core
from support import thread_rig as rig

FOLDER = {folder!r}
api = rig.make_api(FOLDER)
checking = threading.Event()
done = []


def check(path):
    if threading.current_thread().name != "worker" or done:
        return
    done.append(path)
    checking.set()
    time.sleep(0.5)  # the main thread has returned: the quit drains
    names = [core.Scene.Operator.name_from_path(path) for _ in range(100)]
    with open(os.path.join(FOLDER, "worker.txt"), "w") as f:
        f.write(f"{{names[0]}}, {{len(api.scene.buffer.get())}} hierarchies")


rig.HOOKS["check"] = check
threading.Thread(target=api.validator.start, name="worker", daemon=True).start()
assert checking.wait(30)
print("quitting", flush=True)
'''


def test_calls_under_way_at_the_quit_finish_calls_they_make_included(tmp_path):
    out = run_python(UNDER_WAY_AT_QUIT.format(folder=str(tmp_path)), timeout=120, check=False)
    assert (out.returncode, out.stdout) == (0, "quitting\n"), out.stderr[-3000:]
    assert (tmp_path / "worker.txt").read_text() == "mesh_00, 4 hierarchies"
    statistics = json.loads((tmp_path / "env" / "statistics.json").read_text())
    assert (len(statistics["validate"]), len(statistics["checks"])) == (1, 12)
