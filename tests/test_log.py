"""The log facade: records reach the host's root logger off the caller's thread, in order."""
import logging
import threading
import time

import pytest

import core
from core import Logger
from support.subproc import run_python


class Collector(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self.ready = threading.Condition()

    def emit(self, record):
        with self.ready:
            self.records.append(record)
            self.ready.notify_all()

    def wait(self, count, timeout=5.0):
        with self.ready:
            self.ready.wait_for(lambda: len(self.records) >= count, timeout)
        return self.records


@pytest.fixture
def root():
    logger = logging.getLogger()
    collector = Collector()
    level = logger.level
    logger.addHandler(collector)
    logger.setLevel(logging.DEBUG)
    yield collector
    logger.removeHandler(collector)
    logger.setLevel(level)


def test_root_is_the_hosts_root_logger():
    assert Logger._root is logging.getLogger()


def test_the_logger_class_holds_its_declared_names_only():
    # What the class-and-function layer makes for every class (`__module__`, `__doc__`, ...)
    # aside, the class holds its declared members and nothing a test or the module added.
    own = {name for name in vars(Logger) if not (name.startswith("__") and name.endswith("__"))}
    assert own == {"_root", "debug", "info", "warning", "error", "exception", "_call"}


def test_records_keep_their_order_and_leave_the_callers_thread(root):
    caller = threading.get_ident()
    for i in range(300):
        Logger.debug(i)
    records = root.wait(300)
    assert [r.msg for r in records] == list(range(300))
    assert all(r.thread != caller for r in records)
    assert len({r.thread for r in records}) == 1


def test_levels_and_keywords(root):
    Logger.info("i")
    Logger.warning("w", extra={"tag": "x"})
    try:
        raise KeyError("inside")
    except KeyError:
        Logger.error("e", exc_info=True)
        Logger.exception("\n\nfirst\nsecond \n\n")
    Logger.exception(ValueError("the text"))
    Logger.exception("end \n")
    records = root.wait(6)
    assert [(r.levelname, r.getMessage()) for r in records] == [
        ("INFO", "i"), ("WARNING", "w"), ("ERROR", "e"), ("ERROR", "first\nsecond "),
        ("ERROR", "the text"), ("ERROR", "end "),
    ]
    assert records[1].tag == "x"
    assert all(r.exc_info in (None, False) for r in records)
    assert isinstance(records[4].msg, ValueError)


def test_a_refused_keyword_stays_on_the_logging_thread(root, monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    Logger.info("bad", bogus=1)
    Logger.info("after")
    assert [r.getMessage() for r in root.wait(1)] == ["after"]
    assert type(reported[0].exc_value) is TypeError


def test_host_level_filters(root):
    logging.getLogger().setLevel(logging.WARNING)
    Logger.debug("d")
    Logger.info("i")
    Logger.warning("w")
    Logger.error("e")
    Logger.exception("x")
    assert [r.getMessage() for r in root.wait(3)] == ["w", "e", "x"]


def test_call_runs_the_function_off_thread():
    done = threading.Event()
    seen = []
    Logger._call(lambda a, b=0: (seen.append((a, b, threading.get_ident())), done.set()),
                 (1,), {"b": 2})
    assert done.wait(5)
    assert seen[0][:2] == (1, 2) and seen[0][2] != threading.get_ident()


def test_records_still_queued_at_exit_are_delivered_and_exit_is_prompt():
    start = time.monotonic()
    out = run_python(
        """
        import logging, sys
        logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(message)s")
        import core
        for i in range(50):
            core.Logger.info(i)
        """
    )
    assert out.stdout.split() == [str(i) for i in range(50)]
    assert time.monotonic() - start < 10


def test_a_forked_child_logs_through_a_worker_of_its_own():
    out = run_python(
        """
        import logging, os, sys
        logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(process)d %(message)s")
        import core
        core.Logger.info("parent")
        pid = os.fork()
        if pid == 0:
            core.Logger.info("child")
            sys.exit(0)
        os.waitpid(pid, 0)
        """
    )
    lines = out.stdout.split("\n")
    assert any(line.endswith(" child") for line in lines)
    assert any(line.endswith(" parent") for line in lines)


# -- the budgets of repeated warnings --------------------------------------------------------
#
# Played on the test-only module's own copy of the budget table (`_core_testing.repeat`), which
# answers whether a repeated warning would be logged now and spends its line. The first
# REPEAT_BUDGET lines of one owner and text all are: these tests look at no others.

REPEAT_BUDGET = 20


class Owner:
    """An object that takes turns, as a buffer of an `Api` does."""


def test_each_owner_has_a_budget_of_its_own_for_each_text():
    import _core_testing as T

    first, second = Owner(), Owner()
    assert all(T.repeat(first, "Scan Already Running") for _ in range(REPEAT_BUDGET))
    assert T.repeat(second, "Scan Already Running")
    assert T.repeat(first, "Buffer Change Already Running")


def test_an_object_at_the_address_of_a_dead_owner_starts_with_a_full_budget():
    import _core_testing as T

    reused = 0
    for _ in range(50):
        dead = Owner()
        assert all(T.repeat(dead, "Scan Already Running") for _ in range(REPEAT_BUDGET))
        address = id(dead)
        del dead
        later = Owner()
        if id(later) == address:
            reused += 1
            assert T.repeat(later, "Scan Already Running")
    if not reused:
        pytest.skip("the interpreter put no new object at a dead one's address")


class Slotted:
    __slots__ = ("value",)


@pytest.mark.parametrize("owner", [7, None, "text", (1, 2), object(), Slotted(), Owner, int],
                         ids=["int", "None", "str", "tuple", "object", "slotted", "class",
                              "builtin class"])
def test_any_object_can_own_a_budget_even_one_that_takes_no_weak_reference(owner):
    import _core_testing as T

    assert T.repeat(owner, "Owned by %r" % (owner,))


def test_the_table_keeps_the_budgets_of_live_owners_and_lets_the_others_go():
    import _core_testing as T

    for _ in range(300):
        T.repeat(Owner(), "Scan Already Running")       # its owner is gone at once
    assert T.repeat_budgets() <= 64
    kept = [Owner() for _ in range(200)]
    for owner in kept:
        T.repeat(owner, "Scan Already Running")
    assert T.repeat_budgets() >= 200                    # a budget in use stays
    for owner in kept:
        assert T.repeat(owner, "Scan Already Running")  # the second line of each
    del kept
    for _ in range(500):
        T.repeat(Owner(), "Scan Already Running")
    assert T.repeat_budgets() <= 64
