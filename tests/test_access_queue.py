"""_File.Json.AccessQueue: turns on one shared file through marker files, across threads and processes."""
import errno
import fcntl
import os
import re
import signal
import stat
import threading
import time

import pytest

from core import Error, _File
from support.preload import UNLOCKED, preloaded
from support.subproc import run_python, spawn_python, wait_stopped

Queue = _File.Json.AccessQueue


def markers(folder):
    return sorted(n for n in os.listdir(folder) if ".id." in n or n.endswith(".lock"))


def age(path, seconds):
    """Sets the marker's modification time `seconds` into the past."""
    then = time.time() - seconds
    os.utime(path, (then, then), follow_symlinks=False)


# --- construction -------------------------------------------------------------------------------


def test_fields(tmp_path):
    raw = str(tmp_path) + "//a/./b/../settings.json"
    q = Queue(raw)
    path = str(tmp_path / "a" / "settings.json")
    assert list(vars(q))[:9] == ["_path", "_directory", "_filename", "_path_lock", "_path_id",
                                 "_write", "_access_timeout", "_life_duration_threshold", "_data"]
    assert q._path == path and q._directory == str(tmp_path / "a")
    assert q._filename == "settings.json" and q._path_lock == path + ".lock"
    assert re.fullmatch(re.escape(path) + r"\.id\.(0|[1-9]\d{0,8})", q._path_id)
    assert (q._write, q._access_timeout, q._life_duration_threshold) == (False, 30.0, 35.0)
    assert os.listdir(tmp_path) == []  # nothing touched


@pytest.mark.parametrize("args, kwargs, expected", [
    ((True, 30, 10), {}, (True, 30, 30)),
    ((), {"life_duration_threshold": 40, "access_timeout": 2.5, "write": 1}, (1, 2.5, 40)),
    ((False, 5.0), {}, (False, 5.0, 35.0)),
])
def test_durations(tmp_path, args, kwargs, expected):
    q = Queue(str(tmp_path / "f.json"), *args, **kwargs)
    assert (q._write, q._access_timeout, q._life_duration_threshold) == expected


# --- one access ---------------------------------------------------------------------------------


def test_markers_during_the_turn_and_none_after(tmp_path):
    path = tmp_path / "settings.json"
    q = Queue(str(path), write=True)
    with q as data:
        assert data == {} and data is q._data
        assert markers(tmp_path) == sorted(["settings.json.lock", os.path.basename(q._path_id)])
        for name in markers(tmp_path):
            assert (tmp_path / name).stat().st_size == 0
        data["a"] = 1
    assert os.listdir(tmp_path) == ["settings.json"]
    with Queue(str(path)) as data:
        assert data == {"a": 1}
        data["b"] = 2  # read only: never written
    assert _File.Json.read(str(path)) == {"a": 1}


def test_reading_a_missing_file_creates_nothing(tmp_path):
    with Queue(str(tmp_path / "f.json")) as data:
        assert data == {}
    assert os.listdir(tmp_path) == []


def test_a_block_that_raises_writes_nothing(tmp_path):
    path = tmp_path / "f.json"
    _File.Json.write(str(path), {"a": 1})
    with pytest.raises(KeyError):
        with Queue(str(path), write=True) as data:
            data["a"] = 2
            raise KeyError("x")
    assert _File.Json.read(str(path)) == {"a": 1}
    assert markers(tmp_path) == []


def _break_release(q):
    """Puts a directory in place of the own id marker, so giving up the turn fails."""
    os.remove(q._path_id)
    os.mkdir(q._path_id)
    open(os.path.join(q._path_id, "x"), "w").close()


def test_the_blocks_exception_wins_over_a_failed_release(tmp_path, root_records):
    q = Queue(str(tmp_path / "f.json"), write=True)
    with pytest.raises(ZeroDivisionError):
        with q:
            _break_release(q)
            1 / 0
    [logged] = root_records.settle()
    assert logged.startswith("IsADirectoryError: ")
    q2 = Queue(str(tmp_path / "g.json"))
    with pytest.raises(IsADirectoryError):
        with q2:
            _break_release(q2)
    # Without its id marker the turn is no longer the access's: its write is refused, and the
    # failed release is logged.
    q3 = Queue(str(tmp_path / "h.json"), write=True)
    with pytest.raises(OSError) as caught:
        with q3:
            _break_release(q3)
    assert caught.value.errno == errno.EBUSY and "turn was taken over" in str(caught.value)
    assert root_records.settle()[-1].startswith("IsADirectoryError: ")
    assert not os.path.exists(tmp_path / "g.json") and not os.path.exists(tmp_path / "h.json")


def test_a_failed_write_releases_and_goes_on(tmp_path):
    path = tmp_path / "f.json"
    path.write_bytes(b'{"a": 1}')
    with pytest.raises(TypeError):
        with Queue(str(path), write=True) as data:
            data["bad"] = {1, 2}
    assert path.read_bytes() == b'{"a": 1}' and markers(tmp_path) == []


def test_a_damaged_file_fails_entering_and_releases(tmp_path):
    (tmp_path / "f.json").write_bytes(b"\xef\xbb\xbf{}")
    with pytest.raises(ValueError):
        with Queue(str(tmp_path / "f.json")):
            pytest.fail("entered")
    assert markers(tmp_path) == []


def test_missing_or_empty_directory(tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError):
        with Queue(str(tmp_path / "nope" / "f.json")):
            pass
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError):
        with Queue("f.json"):
            pass
    assert os.listdir(tmp_path) == []


# --- markers of others --------------------------------------------------------------------------


def test_an_abandoned_lock_marker_is_deleted_and_a_live_one_waited_for(tmp_path):
    lock = tmp_path / "f.json.lock"
    lock.touch()
    with pytest.raises(Error.AccessQueueTimeout):
        with Queue(str(tmp_path / "f.json"), access_timeout=0.2, life_duration_threshold=30):
            pass
    assert markers(tmp_path) == ["f.json.lock"]  # another access's marker stays
    age(lock, 31)
    with Queue(str(tmp_path / "f.json"), True, 0.2, 30) as data:
        data["ok"] = True
    assert markers(tmp_path) == [] and _File.Json.read(str(tmp_path / "f.json")) == {"ok": True}


def test_live_id_markers(tmp_path):
    names = ["f.json.id.5", "f.json.id.7", "f.json.id.12abc", "f.jsonXid.3", "f.json.id.",
             "f.json.id.x", "g.json.id.3", "xf.json.id.4", "f.json.lock"]
    for name in names:
        (tmp_path / name).touch()
    age(tmp_path / "f.json.id.5", 40)
    age(tmp_path / "f.jsonXid.3", 40)
    q = Queue(str(tmp_path / "f.json"))
    assert sorted(q._get_editors_sequence()) == [str(tmp_path / "f.json.id.12abc"),
                                                 str(tmp_path / "f.json.id.7")]
    assert sorted(os.listdir(tmp_path)) == sorted(set(names) - {"f.json.id.5"})


def test_delete_outdated(tmp_path):
    q = Queue(str(tmp_path / "f.json"), access_timeout=1, life_duration_threshold=10)
    old, fresh = tmp_path / "old", tmp_path / "fresh"
    old.touch()
    fresh.touch()
    age(old, 11)
    age(fresh, 9)
    for p in (old, fresh, tmp_path / "missing"):
        q._delete_outdated(str(p))
    assert os.listdir(tmp_path) == ["fresh"]


def test_a_taken_id_is_drawn_again(tmp_path):
    q = Queue(str(tmp_path / "f.json"), True, 0.3, 30)
    planted = q._path_id
    with open(planted, "w") as f:
        f.write("someone else's")
    # The planted marker is a live access: the turn may go to it first.
    try:
        with q as data:
            data["n"] = 1
    except Error.AccessQueueTimeout:
        pass
    assert q._path_id != planted and not os.path.exists(q._path_id)
    assert open(planted).read() == "someone else's"
    assert os.path.basename(planted) in markers(tmp_path)


def test_winning_the_turn_refreshes_the_own_markers(tmp_path):
    q = Queue(str(tmp_path / "f.json"), access_timeout=5)
    assert q._is_free()
    age(q._path_lock, 4)  # as if it had waited in line that long
    assert q._is_next()
    assert time.time() - os.lstat(q._path_lock).st_mtime < 2
    q._release_access()
    assert markers(tmp_path) == []


def test_planted_symbolic_links_are_never_followed(tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("precious")
    out = run_python(f"""
        import os, time
        from core import _File, Error
        folder, victim = {str(tmp_path)!r}, {str(victim)!r}
        path = os.path.join(folder, "f.json")
        q = _File.Json.AccessQueue(path, write=True, access_timeout=0.2)
        planted = q._path_id
        os.symlink(victim, planted)             # in place of the own id marker
        os.symlink(victim, q._path_lock)        # in place of the lock marker, live
        try:
            with q:
                pass
        except Error.AccessQueueTimeout:
            print("waited")
        then = time.time() - 60                 # now both abandoned
        for link in (planted, q._path_lock):
            os.utime(link, (then, then), follow_symlinks=False)
        with q as data:
            data["n"] = 1
        print(q._path_id != planted, sorted(os.listdir(folder)))
    """).stdout
    assert out == "waited\nTrue ['f.json', 'victim']\n"
    assert victim.read_text() == "precious"
    assert _File.Json.read(str(tmp_path / "f.json")) == {"n": 1}


# --- turns in one process -----------------------------------------------------------------------


def test_threads_take_turns(tmp_path):
    path = str(tmp_path / "c.json")

    def work():
        for _ in range(40):
            with Queue(path, write=True) as data:
                data["n"] = data.get("n", 0) + 1

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert _File.Json.read(path) == {"n": 160} and markers(tmp_path) == []


def test_a_queue_inside_the_turn_of_another_on_the_same_file_times_out(tmp_path):
    path = str(tmp_path / "f.json")
    with Queue(path, write=True) as outer:
        with pytest.raises(Error.AccessQueueTimeout):
            with Queue(path, access_timeout=0.3):
                pass
        outer["n"] = 1
    assert _File.Json.read(path) == {"n": 1} and markers(tmp_path) == []


def test_an_interrupt_ends_the_wait(tmp_path):
    (tmp_path / "f.json.lock").touch()
    waiter = spawn_python(f"""
        import signal
        from core import _File
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even if the runner ignores it
        print("waiting", flush=True)
        with _File.Json.AccessQueue({str(tmp_path / "f.json")!r}):
            pass
    """)
    assert waiter.stdout.readline() == "waiting\n"
    time.sleep(0.3)
    waiter.send_signal(signal.SIGINT)
    _, err = waiter.communicate(timeout=120)
    assert waiter.returncode != 0 and "KeyboardInterrupt" in err


# --- turns across processes ---------------------------------------------------------------------


def counters(path, processes, count, timeout=30.0, threshold=35.0):
    """Starts processes that each add `count` to the counter in the file, one access at a time."""
    return [spawn_python(f"""
        from core import _File
        for _ in range({count}):
            with _File.Json.AccessQueue({str(path)!r}, True, {timeout}, {threshold}) as data:
                data["n"] = data.get("n", 0) + 1
    """) for _ in range(processes)]


def finish(procs):
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err


def test_eight_processes_increment_one_counter(tmp_path):
    path = tmp_path / "counter.json"
    finish(counters(path, 8, 200))
    assert _File.Json.read(str(path)) == {"n": 1600}
    assert os.listdir(tmp_path) == ["counter.json"]


def killed_holder(path, env=None):
    """Starts a process that takes the turn of `path`, and kills it while it holds the turn."""
    _File.Json.write(str(path), {"n": 0})
    holder = spawn_python(f"""
        import time
        from core import _File
        with _File.Json.AccessQueue({str(path)!r}, write=True) as data:
            data["n"] = 1000
            print("held", flush=True)
            time.sleep(600)
    """, env=env)
    assert holder.stdout.readline() == "held\n"
    holder.send_signal(signal.SIGKILL)
    holder.communicate()
    assert len(markers(path.parent)) == 2


def test_a_killed_holder_never_blocks_others(tmp_path):
    # Its markers' locks went with it: the next access takes the turn at once, however new
    # the markers are.
    path = tmp_path / "counter.json"
    killed_holder(path)
    with Queue(str(path), write=True, access_timeout=0.3) as data:
        data["n"] += 1
    assert _File.Json.read(str(path)) == {"n": 1} and markers(tmp_path) == []


def test_a_holder_killed_before_it_marks_its_marker_leaves_it_to_its_age(tmp_path):
    # The holder placed its lock marker and took its lock, and is killed before it marks it. The
    # lock went with it, but the marker carries no mark: it is judged by its age, not its lock.
    path = tmp_path / "f.json"
    lock = str(path) + ".lock"
    holder = spawn_python(f"""
        from core import _File
        with _File.Json.AccessQueue({str(path)!r}, write=True) as data:
            data["n"] = 1000
    """, env=preloaded(CORE_STALL_FLOCK="mark"))
    try:
        assert holder.stdout.readline() == "stalled %s\n" % lock, holder.stderr.read()
        wait_stopped(holder)
    finally:
        holder.kill()
        holder.communicate(timeout=120)
    assert markers(tmp_path) == ["f.json.lock"] and not os.stat(lock).st_mode & stat.S_IXUSR
    with pytest.raises(Error.AccessQueueTimeout):
        with Queue(str(path), write=True, access_timeout=0.3):
            pass
    assert markers(tmp_path) == ["f.json.lock"]
    # Once older than the threshold it is abandoned, and the next access takes the turn.
    long_ago = time.time() - 60
    os.utime(lock, (long_ago, long_ago))
    with Queue(str(path), write=True, access_timeout=5.0) as data:
        data["n"] = 1
    assert _File.Json.read(str(path)) == {"n": 1} and markers(tmp_path) == []


def test_a_marker_placed_under_the_number_of_one_given_back_during_a_look_stays(tmp_path):
    # A waiter reads a live holder's marked lock marker, and is stopped before it takes the
    # marker's lock to look. Meanwhile the holder gives its turn back and the next access places
    # its marker, which the file system gives the freed number, and has not locked it yet. The
    # waiter's look finds the lock free on that number: no holder left that marker, so it stays
    # and the waiter waits for it.
    path = tmp_path / "f.json"
    lock = str(path) + ".lock"
    holder = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    fcntl.flock(holder, fcntl.LOCK_EX)
    os.fchmod(holder, 0o744)                      # marked held, as a live holder marks it
    number = os.fstat(holder).st_ino
    waiter = spawn_python(f"""
        from core import Error, _File
        try:
            with _File.Json.AccessQueue({str(path)!r}, True, 3.0):
                print("turn", flush=True)
        except Error.AccessQueueTimeout:
            print("waited", flush=True)
    """, env=preloaded(CORE_STALL_FLOCK="look"))
    try:
        assert waiter.stdout.readline() == "stalled %s\n" % lock, waiter.stderr.read()
        wait_stopped(waiter)
        os.unlink(lock)                           # the holder gives its turn back
        os.close(holder)
        placed = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        if os.fstat(placed).st_ino != number:
            pytest.skip("this file system gives a new marker a new number")
        os.kill(waiter.pid, signal.SIGCONT)
        out, err = waiter.communicate(timeout=120)
        assert out == "waited\n", err
        assert os.fstat(placed).st_nlink == 1 and os.lstat(lock).st_ino == number
        os.unlink(lock)
        os.close(placed)
    finally:
        if waiter.poll() is None:
            waiter.kill()
            waiter.communicate()
    assert markers(tmp_path) == []


def test_a_killed_holder_without_locks_blocks_others_until_its_markers_are_abandoned(tmp_path):
    # A holder that took no lock on its markers (a build before the markers' locks, or a file
    # system without flock): they are judged by their age.
    path = tmp_path / "counter.json"
    killed_holder(path, env=UNLOCKED)
    with pytest.raises(Error.AccessQueueTimeout):
        with Queue(str(path), access_timeout=0.3):
            pass
    assert len(markers(tmp_path)) == 2
    # With a threshold of two seconds the markers are abandoned two seconds after the turn was
    # won; waiters that start a second later, with three seconds of patience, still have two left
    # by then for the ten turns each (a loaded machine starts them late).
    time.sleep(1.0)
    finish(counters(path, 4, 10, timeout=3, threshold=2))
    assert _File.Json.read(str(path)) == {"n": 40}
    assert markers(tmp_path) == []
