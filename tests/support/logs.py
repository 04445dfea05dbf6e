"""The records that reach the host's root logger, for tests of what the module logs."""
import logging
import threading

import pytest


class RootRecords(logging.Handler):
    """Collects the messages of the root logger's records."""

    MARKER = "-- end of records --"

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.messages = []
        self.ready = threading.Condition()

    def emit(self, record):
        with self.ready:
            self.messages.append(record.getMessage())
            self.ready.notify_all()

    def settle(self, timeout=10.0):
        """The messages logged so far: records are delivered in order, so once a marker
        logged now has arrived, nothing logged before it is pending."""
        import core

        core.Logger.error(self.MARKER)
        with self.ready:
            assert self.ready.wait_for(lambda: self.MARKER in self.messages, timeout)
            self.messages.remove(self.MARKER)
            return list(self.messages)


@pytest.fixture
def root_records():
    root = logging.getLogger()
    handler, level = RootRecords(), root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    # Records of earlier tests may still be on their way from the log worker:
    # let them arrive, then start from nothing.
    handler.settle()
    handler.messages.clear()
    yield handler
    root.removeHandler(handler)
    root.setLevel(level)
