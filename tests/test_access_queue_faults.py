"""_File.Json.AccessQueue under failures: a turn is never left behind, misuse touches nothing,
waits stay interruptible, long names and read-only files, a fair turn under contention, and
forked children that neither hold the parent's folder back nor inherit a held lock."""
import errno
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

from core import _File
from support.subproc import PYTHON, python_env, run_python, spawn_python

Queue = _File.Json.AccessQueue


def markers(folder):
    return sorted(n for n in os.listdir(folder) if ".id." in n or n.endswith(".lock"))


# --- a turn that is not handed on is given back ---------------------------------------------------


class Exploding(Queue):
    """Fails after the markers are placed: while the file is read or the turn shown."""

    def __init__(self, path, error):
        super().__init__(path)
        self.__dict__["error"] = error

    def __setattr__(self, name, value):
        if name in ("_data", "_path_id") and self.__dict__.get("armed"):
            raise self.error
        super().__setattr__(name, value)


@pytest.mark.parametrize("error", [MemoryError(), KeyboardInterrupt(), ValueError("x"),
                                   SystemExit(3)])
def test_a_failure_inside_enter_leaves_no_markers(tmp_path, error):
    q = Exploding(str(tmp_path / "f.json"), error)
    q.__dict__["armed"] = True
    with pytest.raises(type(error)):
        with q:
            pass
    assert markers(tmp_path) == []
    with Queue(str(tmp_path / "f.json"), access_timeout=0.5):
        pass  # the next access goes in at once


def test_an_interrupted_wait_gives_its_turn_back(tmp_path):
    # A signal that lands before the second access waits is told apart, and the child holds
    # out its wait again, until an interrupt lands in the wait itself.
    path = tmp_path / "f.json"
    proc = spawn_python(
        f"""
        import signal, sys, threading
        from core import _File
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even if the runner ignores it
        path = {str(path)!r}
        held, done = threading.Event(), threading.Event()

        def hold():
            with _File.Json.AccessQueue(path):
                held.set()
                done.wait()

        holder = threading.Thread(target=hold)
        holder.start()
        held.wait()
        while True:
            try:
                print("holding", flush=True)
                wait_line = sys._getframe().f_lineno + 2
                # an access of this thread waits for the other thread's turn
                with _File.Json.AccessQueue(path, access_timeout=60):
                    pass
            except KeyboardInterrupt as e:
                tb = e.__traceback__
                while tb.tb_next:
                    tb = tb.tb_next
                if tb.tb_lineno == wait_line:
                    print("interrupted", flush=True)
                    break
                print("early", flush=True)
        done.set()
        holder.join()
        """)
    for _ in range(50):
        assert proc.stdout.readline().strip() == "holding", proc.stderr.read()
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        if proc.stdout.readline().strip() == "interrupted":
            break
    else:
        pytest.fail("no interrupt landed in the wait")
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    assert markers(tmp_path) == []


# --- misuse is refused and touches nothing ----------------------------------------------------


def test_exit_without_enter_is_refused(tmp_path):
    path = tmp_path / "f.json"
    _File.Json.write(str(path), {"keep": 1})
    q = Queue(str(path), write=True)
    with pytest.raises(RuntimeError, match="not entered"):
        q.__exit__(None, None, None)
    assert _File.Json.read(str(path)) == {"keep": 1} and markers(tmp_path) == []


def test_entering_the_same_queue_inside_its_turn_is_refused(tmp_path):
    path = tmp_path / "f.json"
    q = Queue(str(path), write=True)
    with q as data:
        held = markers(tmp_path)
        with pytest.raises(RuntimeError, match="holds its turn already"):
            q.__enter__()
        assert markers(tmp_path) == held  # the outer turn stands
        data["a"] = 1
    assert _File.Json.read(str(path)) == {"a": 1} and markers(tmp_path) == []
    with q:  # the object can serve another access after its block
        pass


def test_a_signal_handler_using_the_waiting_queue_is_refused_not_deadlocked(tmp_path):
    out = run_python(
        f"""
        import os, signal, threading
        from core import _File
        path = {str(tmp_path / "f.json")!r}
        open(path + ".lock", "w").close()  # someone else's turn
        q = _File.Json.AccessQueue(path, access_timeout=5)
        def handler(signum, frame):
            q._get_editors_sequence()
        signal.signal(signal.SIGUSR1, handler)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        try:
            with q:
                pass
        except RuntimeError as e:
            print("refused:", "busy" in str(e))
        print("left:", sorted(n for n in os.listdir({str(tmp_path)!r}) if ".id." in n))
        """, timeout=60)
    assert out.stdout.split("\n")[:2] == ["refused: True", "left: []"]


# --- waits stay interruptible -------------------------------------------------------------------


def test_a_file_that_would_never_answer_is_refused_at_once(tmp_path):
    path = tmp_path / "f.json"
    os.mkfifo(path)  # nobody ever writes into it: opening it to read would wait for good
    proc = spawn_python(
        f"""
        from core import _File
        for access in (lambda: _File.Json.AccessQueue({str(path)!r}).__enter__(),
                       lambda: _File.Json.read({str(path)!r}),
                       lambda: _File.Json.write({str(path)!r}, {{"a": 1}})):
            try:
                access()
            except OSError as e:
                print(e.errno, e.strerror, flush=True)
        """)
    out, err = proc.communicate(timeout=20)
    assert out.splitlines() == ["22 Not a regular file"] * 3, err
    assert markers(tmp_path) == [] and os.listdir(tmp_path) == ["f.json"]
    assert stat.S_ISFIFO(os.lstat(path).st_mode)


# --- names and permissions ----------------------------------------------------------------------


@pytest.mark.parametrize("length", [200, 243, 250, 255])
def test_long_legal_names_are_written(tmp_path, length):
    name = "n" * (length - len(".json")) + ".json"
    path = str(tmp_path / name)
    _File.Json.write(path, {"a": 1})
    _File.Json.write(path, {"a": 2})  # replacing an existing file as well
    assert _File.Json.read(path) == {"a": 2}
    assert os.listdir(tmp_path) == [name]


def long_name(length):
    return "n" * (length - len(".json")) + ".json"


@pytest.mark.parametrize("length", [243, 246, 250, 251, 255])
def test_a_name_too_long_for_its_markers_is_refused_at_every_access(tmp_path, length):
    # The id markers end in a random id of 1 to 9 digits: a name served only when a short
    # id happened to be drawn would be read at one access and written over at another.
    path = tmp_path / long_name(length)
    path.write_bytes(b'{"kept": true}')
    entries = [lambda q: q.__enter__(), lambda q: q._assert_access(), lambda q: q._is_free(),
               lambda q: q._is_next()]
    for attempt in range(200):
        with pytest.raises(OSError) as caught:
            entries[attempt % len(entries)](Queue(str(path), write=True, access_timeout=0.5))
        assert caught.value.errno == errno.ENAMETOOLONG
        assert caught.value.filename == str(path)
    assert os.listdir(tmp_path) == [path.name]
    assert path.read_bytes() == b'{"kept": true}'


def test_the_longest_name_its_markers_fit_is_served_at_every_access(tmp_path):
    path = tmp_path / long_name(242)
    for n in range(50):
        with Queue(str(path), write=True) as data:
            data["n"] = n
    assert json.loads(path.read_text()) == {"n": 49} and os.listdir(tmp_path) == [path.name]


def test_long_non_ascii_names_are_written(tmp_path):
    name = "é" * 125 + ".json"  # 255 bytes
    path = str(tmp_path / name)
    _File.Json.write(path, [1])
    assert _File.Json.read(path) == [1] and os.listdir(tmp_path) == [name]


@pytest.fixture
def open_folder():
    """A folder that every user may write into (pytest's own are the owner's only)."""
    top = tempfile.mkdtemp(prefix="core-shared-", dir="/tmp")
    os.chmod(top, 0o755)
    folder = os.path.join(top, "shared")
    os.mkdir(folder)
    os.chmod(folder, 0o777)
    yield Path(folder)
    shutil.rmtree(top, ignore_errors=True)


def test_a_read_only_file_is_refused_and_kept(open_folder):
    folder = open_folder
    path = folder / "f.json"
    path.write_text('{"keep": 1}')
    path.chmod(0o444)
    code = textwrap.dedent(f"""
        import os
        from core import _File
        try:
            _File.Json.write({str(path)!r}, {{"new": 1}})
            print("written")
        except PermissionError as e:
            print("refused", e.filename == {str(path)!r})
        print(sorted(os.listdir({str(folder)!r})))
    """)
    if os.geteuid() == 0:  # root writes anything: try as an ordinary user
        proc = subprocess.run([PYTHON, "-c", code], env=python_env(), capture_output=True,
                              text=True, timeout=60, user=65534, group=65534)
    else:
        proc = subprocess.run([PYTHON, "-c", code], env=python_env(), capture_output=True,
                              text=True, timeout=60)
    assert proc.stdout.split("\n")[:2] == ["refused True", "['f.json']"], proc.stderr
    assert path.read_text() == '{"keep": 1}'


# --- contention -----------------------------------------------------------------------------------


CONTENDER = """
import sys, time
from core import Error, _File
path, until = sys.argv[1], float(sys.argv[2])
done = timeouts = 0
while time.time() < until or not done:  # a late start still takes a turn
    try:
        with _File.Json.AccessQueue(path, write=True, access_timeout=20.0) as data:
            data["n"] = data.get("n", 0) + 1
        done += 1
    except Error.AccessQueueTimeout:
        timeouts += 1
print(done, timeouts)
"""


def test_contending_processes_all_get_turns_without_time_outs(tmp_path):
    path = str(tmp_path / "f.json")
    until = time.time() + 6.0
    procs = [subprocess.Popen([PYTHON, "-c", CONTENDER, path, str(until)], env=python_env(),
                              stdout=subprocess.PIPE, text=True) for _ in range(6)]
    results = [tuple(map(int, p.communicate(timeout=300)[0].split())) for p in procs]
    assert all(timeouts == 0 for _, timeouts in results), results
    assert all(done > 0 for done, _ in results), results
    assert _File.Json.read(path)["n"] == sum(done for done, _ in results)


# --- a fork ---------------------------------------------------------------------------------------

# A program whose threads access files of `folder` over and over while its main thread forks at
# scattered moments, so that forks land in every step of some thread's access: waiting for the
# interpreter, holding the folder's guard, noting a release. The test's own part follows it.
FORKING = """
import atexit, os, random, signal, subprocess, sys, threading, time

def exit_hooks_ended():
    # Registered before the module is imported, so it runs after the module's exit hook.
    if exit_started is not None:
        os._exit(0 if time.monotonic() - exit_started < 1.0 else 3)

exit_started = None
atexit.register(exit_hooks_ended)

from core import _File
Queue = _File.Json.AccessQueue
stop = threading.Event()

def hammer(i):
    k = 0
    while not stop.is_set():
        k += 1
        with Queue(os.path.join(folder, f"t{i}-{k % 20}.json"), write=k % 2) as data:
            data["k"] = k

threads = [threading.Thread(target=hammer, args=(i,)) for i in range(6)]
for t in threads:
    t.start()

def fork_amid_accesses():
    time.sleep(0.001)
    until = time.perf_counter() + random.random() * 0.0005
    while time.perf_counter() < until:
        pass
    return os.fork()

def stop_accesses():
    stop.set()
    for t in threads:
        t.join()

def wait_all(children, seconds):
    # The exit codes of the children that ended within `seconds`; the others are killed.
    codes, until = {}, time.monotonic() + seconds
    while len(codes) < len(children) and time.monotonic() < until:
        for pid in children:
            if pid not in codes:
                got, status = os.waitpid(pid, os.WNOHANG)
                if got:
                    codes[pid] = os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    for pid in children:
        if pid not in codes:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    return codes
"""

# Accesses a file of `folder` over and over for `seconds`; prints how many accesses it finished.
COUNT = """
def count(folder, seconds):
    done, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        with _File.Json.AccessQueue(os.path.join(folder, "other.json"), write=True) as data:
            data["n"] = done
        done += 1
    return done
"""
COUNTER = "import os, sys, time\nfrom core import _File\n" + COUNT + \
    "print(count(sys.argv[1], float(sys.argv[2])))\n"


def forking(folder, part):
    return (f"folder = {str(folder)!r}\n" + FORKING + COUNT + f"counter = {COUNTER!r}\n"
            + textwrap.dedent(part))


# The sanitizer's allocator is not locked around a fork: a child forked while another thread of
# the parent allocates may wait in malloc for ever, whatever the module does.
amid_threads = pytest.mark.skipif(
    bool(os.environ.get("CORE_SANITIZED")),
    reason="the sanitizer's allocator is not fork-safe while other threads allocate")


@amid_threads
def test_children_forked_amid_accesses_never_hold_the_folder_back(tmp_path):
    # The children live on (workers) while this process and an independent one access the
    # folder. While a child held the folder's guard each access would wait the guard's
    # time-out (2 s), so only one or two would finish in a few seconds.
    proc = run_python(forking(tmp_path, """
        r, w = os.pipe()
        children = []
        for _ in range(60):
            pid = fork_amid_accesses()
            if pid == 0:
                os.close(w)
                os.read(r, 1)  # lives until this process ends
                os._exit(0)
            children.append(pid)
        stop_accesses()
        other = subprocess.run([sys.executable, "-c", counter, folder, "3"], capture_output=True,
                               text=True, timeout=60)
        print(count(folder, 3), flush=True)
        print(other.stdout.strip() or other.stderr, flush=True)
        os.close(w)
        for pid in children:
            os.waitpid(pid, 0)
        """), timeout=240)
    own, other = proc.stdout.split("\n")[:2]
    assert own.isdigit() and other.isdigit(), proc.stdout
    assert int(own) >= 10 and int(other) >= 10, proc.stdout


@amid_threads
def test_children_forked_amid_accesses_use_the_shared_files_and_exit(tmp_path):
    # Each child takes a turn on one file of the folder while the others do, and exits the
    # normal way. None may hang (a lock of the parent's threads copied held), fail or lose its
    # record. A fork may also land while other threads are on their way back into the
    # interpreter: the child has none of those threads, so its exit hooks have nobody to wait
    # for (they would wait up to 2 s); a child whose hooks took a second or more exits with 3.
    proc = run_python(forking(tmp_path, """
        children = []
        for _ in range(20):
            pid = fork_amid_accesses()
            if pid == 0:
                with Queue(os.path.join(folder, "shared.json"), write=True) as data:
                    data[str(os.getpid())] = True
                atexit.register(lambda: globals().update(exit_started=time.monotonic()))
                sys.exit(0)
            children.append(pid)
        stop_accesses()
        codes = wait_all(children, 120)
        written = _File.Json.read(os.path.join(folder, "shared.json"))
        print(len(children) - len(codes), sorted(codes.values()),
              sorted(written) == sorted(map(str, children)), flush=True)
        """), timeout=240)
    assert proc.stdout.split("\n")[0] == f"0 {[0] * 20} True", proc.stdout + proc.stderr
