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
