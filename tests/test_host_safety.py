"""Calls that must raise, never crash the host: wrong types reaching concrete fast paths,
recursion through the module's functions, the log worker at exit and under a thread rush,
reloading the module."""
import gc
import threading

import pytest

import core
from core import Logger, Parameters as P, _CallBacks, _Str
from support.subproc import run_python


# --- text ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("value", [b"bytes", 5, None, 1.5, ("a",)])
def test_str_hash_and_compare_refuse_what_is_not_text(value):
    key = b"bytes"
    table = {key: 1}
    with pytest.raises(TypeError, match="requires a 'str' object"):
        _Str.__hash__(value)
    with pytest.raises(TypeError):
        _Str.__eq__(value, "x")
    assert table[b"bytes"] == 1 and hash(key) == hash(b"bytes")  # nothing overwritten


@pytest.mark.parametrize("cls, message", [
    (object, "is not a subtype of str"),
    (int, "is not a subtype of str"),
    (5, "is not a type object"),
    (None, "is not a type object"),
])
def test_str_new_refuses_what_is_not_a_text_type(cls, message):
    with pytest.raises(TypeError, match=message):
        _Str.__new__(cls, "x")
    with pytest.raises(TypeError, match=message):
        str.__new__(cls, "x")  # the same refusal as the text type's own


def test_str_new_still_makes_text_subtypes():
    class Sub(_Str):
        pass

    made = _Str.__new__(Sub, 12)
    assert type(made) is Sub and made == "12"
    assert type(_Str.__new__(str, "a")) is str


# --- attributes of the wrong type ---------------------------------------------------------------


@pytest.mark.parametrize("array", [("a",), ["a"], None, 5, "text"])
def test_callback_list_with_a_replaced_array(array):
    calls = []
    handlers = _CallBacks.List()
    handlers._array = array if array != ("a",) else (lambda *a: calls.append(a) or 1,)
    try:
        handlers(1, 2)
        handlers.register(print)
        handlers.delete(print)
        handlers.clear()
    except (TypeError, AttributeError):
        pass  # what a Python body would raise for the value
    if array == ("a",):
        assert calls == [(1, 2)]


def test_callback_list_over_a_tuple_runs_its_handlers():
    seen = []
    handlers = _CallBacks.List()
    handlers._array = (lambda *a: seen.append(a),)
    assert handlers("x") is None
    assert seen == [("x",)]


@pytest.mark.parametrize("tasks", [(), (1, 2), None, "ab", {"a": 1}])
def test_block_with_replaced_tasks(tasks):
    block = P.Block(P.Switch("flag"))
    task = block.append_task()
    block._tasks = tasks
    for call in (lambda: block.remove_task(task), block.reset, block.update_numerator,
                 lambda: block.data, block.append_task):
        try:
            call()
        except (TypeError, AttributeError, KeyError):
            pass


def test_remove_task_on_a_list_subclass_with_its_own_len():
    class Short(list):
        def __len__(self):
            return 0

    block = P.Block(P.Switch("flag"))
    task = block.append_task()
    block._tasks = Short(block._tasks)
    block.remove_task(task)  # nothing found through the abstract protocol, nothing read past
    assert list.__len__(block._tasks) == 1


@pytest.mark.parametrize("items, error", [
    ([["a", 1]], None),  # pairs as lists unpack as Python unpacks them
    ([5], TypeError),
    ([("a", 1, 2)], ValueError),
    ([()], ValueError),
])
def test_json_clean_unpacks_whatever_a_mapping_subclass_answers(items, error):
    class Odd(dict):
        def items(self):
            return items

    if error is None:
        assert core._Assert.Json.clean(Odd(a=1)) == {"a": 1}
    else:
        with pytest.raises(error):
            core._Assert.Json.clean(Odd(a=1))


class OddMeta(type):
    @property
    def __mro__(cls):
        return (1, None, "text", object())


def test_member_names_are_checked_against_the_types_own_mro():
    class OddTask(P.Block.Task, metaclass=OddMeta):
        pass

    class OddCombo(P.ComboBox, metaclass=OddMeta):
        pass

    # Building checks every input's name against the members of the classes;
    # it must look at the real classes, not at what the metaclass reports.
    task = OddTask([P.Switch("flag"), P.Switch("load")])
    assert task.flag.attr == "flag"
    assert "load" in task._build_exceptions[0].args[0] if task._build_exceptions else True
    combo = OddCombo("pick", [P.ComboBox.Item("first"), P.ComboBox.Item("clone")])
    gc.collect()
    assert combo.first.attr == "first" and callable(combo.clone)


@pytest.mark.parametrize("member", [core.Mask._Set.__init__, core.Mask.Item.__init__])
@pytest.mark.parametrize("receiver", [5, None, (), "text"])
def test_list_members_refuse_a_receiver_that_is_no_list(member, receiver):
    with pytest.raises(TypeError, match="requires a 'list' object"):
        member(receiver)


# --- the log facade -----------------------------------------------------------------------------


@pytest.mark.parametrize("args, kwargs", [(None, {}), ([1], {}), ((), None), ((), [("a", 1)]),
                                          ("ab", {})])
def test_logger_call_refuses_wrong_argument_kinds(args, kwargs):
    with pytest.raises(TypeError, match="must be a"):
        Logger._call(print, args, kwargs)


def test_logger_call_takes_subclasses():
    done = threading.Event()

    class T(tuple):
        pass

    class D(dict):
        pass

    Logger._call(lambda a, b: done.set(), T((1,)), D(b=2))
    assert done.wait(5)


def test_one_worker_however_many_threads_log_first():
    out = run_python(
        """
        import logging, sys, threading
        logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(thread)d %(message)s")
        import core
        go = threading.Barrier(16)
        def log(n):
            go.wait()
            for i in range(50):
                core.Logger.info(f"{n} {i}")
        threads = [threading.Thread(target=log, args=(n,)) for n in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        print("workers", sum(t.name == "core-log" for t in threading.enumerate()), file=sys.stderr)
        """
    )
    assert out.stderr.strip() == "workers 1"
    records = [line.split() for line in out.stdout.split("\n") if line]
    assert len(records) == 16 * 50
    assert len({thread for thread, _, _ in records}) == 1
    for n in range(16):
        assert [int(i) for _, m, i in records if int(m) == n] == list(range(50))


def test_a_slow_handler_delays_exit_but_loses_and_crashes_nothing():
    out = run_python(
        """
        import logging, sys, time
        class Slow(logging.StreamHandler):
            def emit(self, record):
                time.sleep(0.05)
                super().emit(record)
        logging.basicConfig(level=logging.DEBUG, format="%(message)s", handlers=[Slow(sys.stdout)])
        import core
        for i in range(60):  # three seconds of backlog
            core.Logger.info(i)
        """, timeout=60)
    assert out.stdout.split() == [str(i) for i in range(60)]


def test_records_logged_by_exit_handlers_are_delivered():
    out = run_python(
        """
        import atexit, logging, sys
        logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(message)s")
        import core
        atexit.register(lambda: core.Logger.info("late, before core logged"))
        core.Logger.info("first")
        atexit.register(lambda: core.Logger.info("registered last, runs first"))
        """)
    assert out.stdout.split("\n")[:3] == ["first", "registered last, runs first",
                                          "late, before core logged"]


def test_exit_while_a_daemon_thread_waits_in_the_access_queue(tmp_path):
    out = run_python(
        f"""
import threading, time
import core
path = {str(tmp_path / "f.json")!r}
open(path + ".lock", "w").close()  # a holder that never leaves
def wait():
    with core._File.Json.AccessQueue(path, access_timeout=60):
        pass
threading.Thread(target=wait, daemon=True).start()
time.sleep(0.3)
print("exiting")
""", timeout=60, check=False)
    assert out.returncode == 0 and out.stdout.strip() == "exiting", out.stderr
    assert "terminate" not in out.stderr and "Fatal" not in out.stderr


def test_exit_while_a_daemon_thread_logs_through_a_slow_handler():
    out = run_python(
        """
import logging, sys, threading, time
class SlowHandler(logging.Handler):
    def emit(self, record):
        time.sleep(0.01)
logging.basicConfig(level=logging.DEBUG, handlers=[SlowHandler()])
import core
def spam():
    while True:
        core.Logger.info("x")
        time.sleep(0.001)
threading.Thread(target=spam, daemon=True).start()
time.sleep(0.3)
print("exiting")
""", timeout=120, check=False)
    assert out.returncode == 0 and out.stdout.strip() == "exiting", out.stderr


# --- recursion ----------------------------------------------------------------------------------


def test_a_group_that_contains_itself_raises_recursion_error():
    group = P.Group("G", [])
    group._contents = (group,)
    with pytest.raises(RecursionError):
        group.clone()
    with pytest.raises(RecursionError):
        P.Options("Set", contents=(group,))


def test_calls_of_module_functions_count_against_the_limit():
    out = run_python(
        """
        import sys
        import core
        group = core.Parameters.Group("g", [])
        for _ in range(100):  # deep, not cyclic
            group = core.Parameters.Group("g", [group])
        group.clone()
        sys.setrecursionlimit(60)
        try:
            group.clone()
        except RecursionError:
            print("recursion error")
        """)
    assert out.stdout.strip() == "recursion error"


@pytest.mark.parametrize("limit", [10_000, 1_000_000])
def test_a_recursion_limit_beyond_the_stack_still_raises_recursion_error(limit):
    out = run_python(
        f"""
        import sys, threading
        import core
        sys.setrecursionlimit({limit})
        group = core.Parameters.Group("G", [])
        group._contents = (group,)
        def clone():
            try:
                group.clone()
            except RecursionError:
                print("recursion error")
        clone()
        threading.stack_size(1 << 20)  # a small thread stack too
        thread = threading.Thread(target=clone)
        thread.start()
        thread.join()
        """, check=False)
    assert out.returncode == 0 and out.stdout.split() == ["recursion", "error"] * 2, out.stderr


# --- the function type and the module -----------------------------------------------------------


def test_functions_show_no_raw_offsets():
    def plain():
        pass

    for name in ("__vectorcalloffset__", "__dictoffset__", "__weaklistoffset__"):
        assert not hasattr(plain, name)
        assert not hasattr(core._str, name) and name not in vars(type(core._str))
    core._str.attribute = 1  # the slots those offsets placed still work
    assert vars(core._str)["attribute"] == 1 and core._str("x") == "x"
    del core._str.attribute


def test_importing_again_after_deleting_the_entry_leaks_nothing():
    out = run_python(
        """
        import gc, sys, tracemalloc
        import core
        def rounds(n):
            for _ in range(n):
                del sys.modules["core"]
                import core
            gc.collect()
            return len(tracemalloc.take_snapshot().traces)  # blocks, of any size
        tracemalloc.start()
        rounds(2000)  # caches of the import system fill up
        first = rounds(2000)
        print(rounds(2000) - first)
        """)
    assert int(out.stdout) < 1000  # a block left behind by every import: 2000

