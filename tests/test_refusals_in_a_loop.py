"""Threads that retry a refused run in a loop, as a plug-in does since a refused run answers at
once: the host's log gets the refusal's line within a budget per text (docs/threads.md, "How
often a refusal is logged"), the refused calls answer as ever, and a quit while they loop ends.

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
         "export": "Export Already Running"}
ANSWERS = {"scan": {"True", "False"}, "validation": {"None"}, "export": {"None"}}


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
        "export": lambda: api.export.project(exports)}}[KIND]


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
    # The refused calls answer as ever; only their lines are limited.
    assert set(found["answers"]) <= ANSWERS[kind], found["answers"]
    refusals = [line for line in found["lines"] if "Already Running" in line]
    assert refusals and set(refusals) == {LINES[kind]}, set(refusals)
    assert_within_budget(refusals, found["seconds"])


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
        # 200 refusals each: the first ones all logged, then about one a second.
        assert BUDGET <= flood.count(text), (text, flood.count(text))
    assert_within_budget(flood, found["seconds"])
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
