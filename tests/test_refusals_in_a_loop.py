"""Threads that retry a refused run in a loop, as a plug-in does since a refused run answers at
once: the host's log gets the refusal's line within a budget of its `Api`'s per text, or every
time when the line is the refusal's only sign (docs/threads.md, "How often a refusal is
logged"), the refused calls answer as ever, and a quit while they loop ends.

Each case is a fresh interpreter with a time-out: a quit that hangs fails it. The lines are
counted by the host's log handler; the budget's bound is figured from the seconds the child
measured itself, and no test asserts a time.
"""
import json
import math

import pytest

from support.subproc import run_python

BUDGET = 20  # lines of one text logged at once; then about one a second (log.h)
LINES = {"scan": "Scan Already Running", "validation": "Validation Already Running",
         "export": "Export Already Running", "scene opened": "Buffer Change Already Running"}
ANSWERS = {"scan": {"True", "False"}, "validation": {"None"}, "export": {"None"},
           "scene opened": {"[None]"}}


def child(code, timeout=120):
    """The last line the child printed, decoded from JSON."""
    out = run_python(code, timeout=timeout, check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def assert_within_budget(lines, seconds):
    """Each text's lines number at most the budget and one a second after it."""
    for text in set(lines):
        assert lines.count(text) <= BUDGET + math.ceil(seconds) + 1, (text, lines.count(text))


# The child: THREADS daemon threads run KIND on one `Api` in a loop, without a pause; the main
# thread returns once they made CALLS calls between them. An exit handler registered before
# `import core` runs after the module's quit and prints what the host's handler got.
LOOPS = r'''
import atexit, itertools, json, os, tempfile, threading, time

KIND, THREADS, SLOW, CALLS = {kind!r}, {threads!r}, {slow!r}, {calls!r}
answers, made, enough = set(), itertools.count(1), threading.Event()
started = time.monotonic()


def at_exit():
    print(json.dumps({{"answers": sorted(answers), "lines": list(lines),
                       "seconds": time.monotonic() - started}}), flush=True)


atexit.register(at_exit)

import core
from support import thread_rig as rig

lines = rig.install_log()
if SLOW:
    rig.HOOKS["log"] = lambda message: time.sleep(0.01)  # a host that shows each line
folder = tempfile.mkdtemp()
api = rig.make_api(folder)
exports = os.path.join(folder, "exports")
os.makedirs(exports)
RUN = {{"scan": api.scene.scanner.upload_buffer, "validation": api.validator.start,
        "export": lambda: api.export.project(exports),
        "scene opened": lambda: [f() for f in api.scene.scanner._op.opened_callbacks]}}[KIND]


def loop():
    while True:
        answers.add(repr(RUN()))
        if next(made) >= CALLS:
            enough.set()


for _ in range(THREADS):
    threading.Thread(target=loop, daemon=True).start()
assert enough.wait(90)
'''


@pytest.mark.parametrize("slow", [False, True], ids=["plain handler", "slow handler"])
@pytest.mark.parametrize("threads", [2, 3])
@pytest.mark.parametrize("kind", sorted(LINES))
def test_a_quit_while_threads_retry_a_refused_run_in_a_loop_ends(kind, threads, slow):
    found = child(LOOPS.format(kind=kind, threads=threads, slow=slow, calls=20_000))
    # The refused calls answer as ever. A refused scan's lines are limited; those of a
    # validation, an export or the module's own load at a scene opening, the refusal's only
    # sign, are not: the loops make thousands, and the host gets them as fast as it takes them.
    assert set(found["answers"]) <= ANSWERS[kind], found["answers"]
    refusals = [line for line in found["lines"] if "Already Running" in line]
    assert refusals and set(refusals) == {LINES[kind]}, set(refusals)
    if kind == "scan":
        assert_within_budget(refusals, found["seconds"])
    else:
        assert len(refusals) >= BUDGET


# The child: refusals on one thread, at once: scans from a host method of a scan, validations
# from a check of a validation (nested runs, refused each time), then one of each after the
# budget has had time to grow back by a line.
BUDGETS = r'''
import json, tempfile, time
import core
from support import thread_rig as rig

lines = rig.install_log()
api = rig.make_api(tempfile.mkdtemp())
answers = {"scan": set(), "validation": set()}


def nested(kind, run, times):
    def hook(*args):
        if not answers[kind]:
            for _ in range(times):
                answers[kind].add(repr(run()))
    return hook


start = time.monotonic()
rig.HOOKS["query"] = nested("scan", api.scene.scanner.upload_buffer, 200)
assert api.scene.scanner.upload_buffer() is True
rig.HOOKS["check"] = nested("validation", api.validator.start, 200)
api.validator.start()
seconds = time.monotonic() - start
flood = rig.settle(lines)
first = {k: sorted(v) for k, v in answers.items()}
time.sleep(1.5)                                   # the budget grows back by a line a second
answers["scan"].clear()
rig.HOOKS["query"] = nested("scan", api.scene.scanner.upload_buffer, 1)
assert api.scene.scanner.upload_buffer() is True
after = rig.settle(lines)[len(flood):]
print(json.dumps({"flood": flood, "after": after, "seconds": seconds, "answers": first,
                  "later": sorted(answers["scan"])}))
'''


def test_a_text_repeated_at_once_is_logged_within_its_budget_and_each_text_has_its_own():
    found = child(BUDGETS)
    flood = [line for line in found["flood"] if "Already Running" in line]
    for text in ("Scan Already Running", "Validation Already Running"):
        # 200 refusals each: the first ones all logged, then about one a second for the scans;
        # a refused validation, whose line is its only sign, has no budget.
        assert BUDGET <= flood.count(text) <= 200, (text, flood.count(text))
    assert_within_budget([line for line in flood if line.startswith("Scan")], found["seconds"])
    assert set(flood) == {"Scan Already Running", "Validation Already Running"}
    # The budget grew back: a later refusal is logged again, and the calls answered as ever.
    assert [line for line in found["after"] if "Already Running" in line] == \
        ["Scan Already Running"]
    assert found["answers"] == {"scan": ["False"], "validation": ["None"]}
    assert found["later"] == ["False"]


# The child: a host log handler that logs through the module from the module's log thread, for
# every record it gets (a stream without end: each record makes another) or for each refusal
# (a few), while threads loop refused scans; the main thread returns.
HANDLER_LOGS = r'''
import json, logging, tempfile, threading
import core
from support import thread_rig as rig

EVERY = {every!r}
seen, enough = [0], threading.Event()


class Echo(logging.Handler):
    def emit(self, record):
        seen[0] += 1
        if EVERY or "Already Running" in record.getMessage():
            core.Logger.info("seen %d" % seen[0])
        if seen[0] >= 200:
            enough.set()


logging.basicConfig(level=logging.INFO, handlers=[Echo()], force=True)
api = rig.make_api(tempfile.mkdtemp())


def loop():
    while True:
        api.scene.scanner.upload_buffer()


for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
assert enough.wait(90)
print("quitting", flush=True)
'''


@pytest.mark.parametrize("every", [True, False], ids=["every record", "each refusal"])
def test_a_quit_ends_when_the_host_handler_logs_from_the_log_thread(every):
    out = run_python(HANDLER_LOGS.format(every=every), timeout=120, check=False)
    assert out.returncode == 0 and out.stdout.strip() == "quitting", out.stderr[-3000:]


# The child: threads loop refused scans while the main thread scans and waits in a host method;
# a signal handler ends the process there with sys.exit, or the host's handlers are closed by
# logging.shutdown while the threads still log (`logging` imported first, so that its exit
# handler runs after the module's quit).
SIGNAL_OR_SHUTDOWN = r'''
import itertools, logging, os, signal, sys, tempfile, threading, time
import core
from support import thread_rig as rig

HOW, FOLDER = {how!r}, {folder!r}
path = os.path.join(FOLDER, "host.log")


class HostLog(logging.FileHandler):
    def emit(self, record):
        time.sleep(0.001)
        super().emit(record)


logging.basicConfig(level=logging.INFO, handlers=[HostLog(path)], format="%(message)s", force=True)
api = rig.make_api(os.path.join(FOLDER, "api"))
made, enough = itertools.count(1), threading.Event()


def loop():
    while True:
        api.scene.scanner.upload_buffer()
        if next(made) >= 5000:
            enough.set()


def start_loops():
    for _ in range(3):
        threading.Thread(target=loop, daemon=True).start()


if HOW == "signal":
    signal.signal(signal.SIGUSR1, lambda *args: sys.exit(0))
    main = threading.main_thread().ident

    def query(*args):                    # the main thread's scan waits here for the signal
        if threading.get_ident() == main:
            rig.HOOKS.clear()
            # Printed first: the loops may make their refusals, and the signal end the process,
            # before this thread takes its next step.
            print("quitting", flush=True)
            start_loops()                # refused: the main thread's scan holds the turn
            threading.Thread(target=lambda: (enough.wait(90), os.kill(os.getpid(),
                                                                      signal.SIGUSR1))).start()
            while True:
                time.sleep(0.001)
    rig.HOOKS["query"] = query
    api.scene.scanner.upload_buffer()
else:
    start_loops()
    assert enough.wait(90)
    print("quitting", flush=True)
'''


@pytest.mark.parametrize("how", ["signal", "logging.shutdown"])
def test_a_quit_from_a_signal_handler_or_past_logging_shutdown_ends(tmp_path, how):
    code = SIGNAL_OR_SHUTDOWN.format(how=how, folder=str(tmp_path))
    if how == "logging.shutdown":
        code = "import logging\n" + code
    out = run_python(code, timeout=120, check=False)
    assert out.returncode == 0 and out.stdout.strip() == "quitting", out.stderr[-3000:]
    with open(tmp_path / "host.log", encoding="utf-8") as f:
        refusals = [line for line in f.read().splitlines() if "Already Running" in line]
    assert refusals and set(refusals) == {"Scan Already Running"}
    assert len(refusals) < 5000


# The child: refusals made on the main thread, each inside a run of the same `Api` (a nested run
# is refused at once). A kind "CALL in RUN" names the call refused and the run it is made in.
# After each refusal its lines are let reach the host, so that no line waits behind another.
REFUSALS = r'''
import gc, json, os, tempfile, time
import core
from support import thread_rig as rig

lines = rig.install_log()
folder = tempfile.mkdtemp()
exports = os.path.join(folder, "exports")
os.makedirs(exports)
RUNS = {"scan": ("query", lambda api: api.scene.scanner.upload_buffer()),
        "validation": ("check", lambda api: api.validator.start()),
        "export": ("export", lambda api: api.export.project(exports))}
CALLS = {"scan": lambda api: api.scene.scanner.upload_buffer(),
         "change": lambda api: api.scene.buffer.add([]),
         "validation": lambda api: api.validator.start(),
         "export": lambda api: api.export.project(exports),
         # the host tells the module of a scene it opened
         "scene opened": lambda api: [f() for f in api.scene.scanner._op.opened_callbacks]}


def refusals():
    return [line for line in rig.settle(lines) if rig.REFUSED in line]


def attempt(call, api):
    try:
        return repr(call(api))
    except RuntimeError as error:
        return "RuntimeError: %s" % error


def refuse(api, kind, times):
    """`times` refusals of `kind` on `api`: what the refused calls answered, and the refusal
    lines logged meanwhile."""
    call, run = kind.split(" in ")
    site, start = RUNS[run]
    answers, started = [], []
    before = len(refusals())

    def inside(*args):
        if not started:
            started.append(True)
            for _ in range(times):
                answers.append(attempt(CALLS[call], api))
                rig.settle(lines)
    rig.HOOKS[site] = inside
    try:
        start(api)
    finally:
        del rig.HOOKS[site]
    assert len(answers) == times, (kind, answers)
    return sorted(set(answers)), refusals()[before:]


def api(name):
    return rig.make_api(os.path.join(folder, name))
'''

LINE = {"scan in scan": "Scan Already Running", "change in scan": "Scan Already Running",
        "validation in scan": "Scan Already Running", "export in scan": "Scan Already Running",
        "scene opened in scan": "Scan Already Running",
        "validation in validation": "Validation Already Running",
        "export in export": "Export Already Running"}
REFUSED_ANSWER = {"scan": "False", "change": "RuntimeError: Scan Already Running",
                  "validation": "None", "export": "None", "scene opened": "[None]"}
# Refusals that answer as a call that did nothing (or, for the module's own load at a scene
# opening, tell the host nothing at all), so that their line is their only sign.
ALWAYS = {"validation in scan", "export in scan", "scene opened in scan",
          "validation in validation", "export in export"}


@pytest.mark.parametrize("spent, then, on", [
    ("scan in scan", "scan in scan", "another"),
    ("change in scan", "change in scan", "another"),
    ("scan in scan", "validation in scan", "another"),
    ("scan in scan", "scene opened in scan", "another"),
    ("validation in validation", "validation in validation", "another"),
    ("export in export", "export in export", "another"),
    ("scan in scan", "validation in scan", "the same"),
    ("scan in scan", "export in scan", "the same"),
    ("change in scan", "scene opened in scan", "the same"),
])
def test_a_refusal_is_logged_after_many_of_its_text_on_another_api_or_when_its_line_is_its_only_sign(
        spent, then, on):
    # 25 refusals spend a budget of their `Api`'s; another `Api`'s refusal is logged all the
    # same, and so is a refusal whose line is its only sign on the same `Api`.
    found = child(REFUSALS + f"""
first = api("first")
second = first if {on!r} == "the same" else api("second")
spent = refuse(first, {spent!r}, 25)
then = refuse(second, {then!r}, 1)
print(json.dumps({{"spent": spent, "then": then}}))
""")
    answers, logged = found["spent"]
    assert answers == [REFUSED_ANSWER[spent.split(" in ")[0]]] and len(logged) >= BUDGET, found
    assert found["then"] == [[REFUSED_ANSWER[then.split(" in ")[0]]], [LINE[then]]], found


@pytest.mark.parametrize("kind", sorted(LINE))
def test_a_refusal_whose_line_is_its_only_sign_is_logged_every_time(kind):
    # Refusals come one at a time, each line reaching the host before the next refusal: those
    # whose line is their only sign are all logged; the others (a refused change raises its
    # line, a refused scan is retried by a plug-in that polls) within their `Api`'s budget.
    found = child(REFUSALS + f"""
started = time.monotonic()
answers, logged = refuse(api("one"), {kind!r}, 40)
print(json.dumps({{"answers": answers, "logged": logged, "seconds": time.monotonic() - started}}))
""")
    assert found["answers"] == [REFUSED_ANSWER[kind.split(" in ")[0]]], found
    assert set(found["logged"]) == {LINE[kind]}, found
    if kind in ALWAYS:
        assert len(found["logged"]) == 40
    else:
        assert BUDGET <= len(found["logged"]) <= 40
        assert_within_budget(found["logged"], found["seconds"])


def test_a_new_api_starts_with_a_full_budget_whatever_the_api_before_it_spent():
    # Each `Api` spends its budget and is dropped; the next one, which may be made at the same
    # addresses, logs its first refusals all the same.
    found = child(REFUSALS + """
rounds, ids = [], set()
for n in range(4):
    one = api("api%d" % n)
    ids.add(id(one.scene.buffer))
    rounds.append(refuse(one, "scan in scan", 25))
    del one
    gc.collect()
print(json.dumps({"rounds": rounds, "buffers at": len(ids)}))
""")
    for answers, logged in found["rounds"]:
        assert answers == ["False"] and set(logged) == {"Scan Already Running"}, found
        assert BUDGET <= len(logged) <= 25, found


# The child, beside REFUSALS: the host's handler holds the log thread at a record "hold" until
# the steps are done, so that every line they log waits for the host's logger meanwhile; then
# it lets them through. `held(steps)` answers the messages logged from "hold" on.
HELD = r'''
import threading

entered, release = threading.Event(), threading.Event()


def hold(message):
    if message == "hold":
        entered.set()
        release.wait(90)


rig.HOOKS["log"] = hold


def refuse_held(api, kind, times):
    """`times` refusals of `kind` on `api`, as `refuse` makes them, without waiting for their
    lines: what the refused calls answered."""
    call, run = kind.split(" in ")
    site, start = RUNS[run]
    answers = []

    def inside(*args):
        if not answers:
            answers.extend(attempt(CALLS[call], api) for _ in range(times))
    rig.HOOKS[site] = inside
    try:
        start(api)
    finally:
        del rig.HOOKS[site]
    assert len(answers) == times, (kind, answers)
    return sorted(set(answers))


def held(steps):
    before = len(rig.settle(lines))
    core.Logger.info("hold")
    assert entered.wait(60)
    try:
        steps()
    finally:
        release.set()
    return [line for line in rig.settle(lines)[before:]
            if rig.REFUSED in line or line.startswith("then")]
'''


def lines_between_marks(logged, marks):
    """The refusal lines logged after each mark, up to the next one."""
    counts, mark = {}, None
    for line in logged:
        if line in marks:
            mark = line
            counts[mark] = []
        else:
            assert mark is not None, logged
            counts[mark].append(line)
    return counts


@pytest.mark.parametrize("times", [1, 25, 2000])
@pytest.mark.parametrize("kind", sorted(ALWAYS))
def test_while_the_host_handler_is_slow_each_api_has_its_own_lines_waiting(kind, times):
    # 25 refusals of one `Api` wait for the host's logger: 20 of them do, the others stand for
    # them (so threads looping on refusals keep the queue short); then another `Api`'s refusals
    # of the same text wait beside them, up to 20 of their own.
    found = child(REFUSALS + HELD + f"""
first, second = api("first"), api("second")


answers = []


def steps():
    core.Logger.info("then first")
    answers.append(refuse_held(first, {kind!r}, 25))
    core.Logger.info("then second")
    answers.append(refuse_held(second, {kind!r}, {times!r}))


print(json.dumps({{"lines": held(steps), "answers": answers}}))
""")
    assert found["answers"] == [[REFUSED_ANSWER[kind.split(" in ")[0]]]] * 2, found
    logged = lines_between_marks(found["lines"], {"then first", "then second"})
    assert logged == {"then first": [LINE[kind]] * BUDGET,
                      "then second": [LINE[kind]] * min(times, BUDGET)}, found


def test_threads_refused_beside_a_running_validation_leave_20_lines_of_each_api_waiting():
    # Three threads each start 1000 validations of an `Api` while this thread's validation of it
    # runs (each refused at once), then as many of another `Api`: however many refusals come
    # while the host's handler is slow, 20 lines of each `Api` wait for it.
    found = child(REFUSALS + HELD + """
import threading


def beside_a_validation(one, times, threads=3):
    answers = set()

    def loop():
        answers.update(repr(one.validator.start()) for _ in range(times))

    def inside(*args):
        del rig.HOOKS["check"]
        workers = [threading.Thread(target=loop) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(60)
        assert not any(worker.is_alive() for worker in workers)
    rig.HOOKS["check"] = inside
    one.validator.start()
    return sorted(answers)


first, second = api("first"), api("second")
answers = []


def steps():
    core.Logger.info("then first")
    answers.append(beside_a_validation(first, 1000))
    core.Logger.info("then second")
    answers.append(beside_a_validation(second, 1000))


print(json.dumps({"lines": held(steps), "answers": answers}))
""")
    assert found["answers"] == [["None"], ["None"]], found
    assert lines_between_marks(found["lines"], {"then first", "then second"}) == dict.fromkeys(
        ("then first", "then second"), ["Validation Already Running"] * BUDGET), found


def test_an_object_at_a_dead_ones_address_counts_none_of_its_waiting_lines():
    # Export components of one `Api`, each made as the one before it is dropped, so that the
    # interpreter puts some at a dropped one's address: each refuses 25 exports while the lines
    # wait; each gets its 20 lines through, whatever a dropped one at its address left waiting.
    found = child(REFUSALS + HELD + """
import weakref

one = api("one")
Export, options = type(one.export), one.export.options
exports_at, rounds = [], 8


def steps():
    for n in range(rounds):
        gone = weakref.ref(one.export)
        one.export = None
        assert gone() is None
        one.export = Export(one, one._op, one.scene.buffer, options=options)
        exports_at.append(id(one.export))
        core.Logger.info("then %d" % n)
        assert refuse_held(one, "export in export", 25) == ["None"]


print(json.dumps({"lines": held(steps), "exports at": len(set(exports_at))}))
""")
    marks = {"then %d" % n for n in range(8)}
    assert lines_between_marks(found["lines"], marks) == dict.fromkeys(
        marks, ["Export Already Running"] * BUDGET), found
    if found["exports at"] == 8:
        pytest.skip("the interpreter put no export component at a dropped one's address")
