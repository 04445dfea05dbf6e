"""Named callback lists."""
import time

import pytest

import core
from core import _CallBacks

EVENTS = (
    "empty_scan_selection", "used_scan_selection", "empty_scan_result", "lost_export_directory",
    "empty_export_selection", "export_skipped", "export_success", "projects_synchronized",
    "projects_response_closed", "projects_saved", "buffer_loaded", "http_no_response",
)


class Records(list):
    def wait(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while len(self) < count and time.monotonic() < deadline:
            time.sleep(0.005)
        return self


@pytest.fixture
def records(monkeypatch):
    """The messages the facade hands to a stand-in root logger."""
    seen = Records()
    monkeypatch.setattr(core.Logger, "_root", type("Root", (), {
        "error": staticmethod(lambda message, **kw: seen.append(message))}))
    return seen


def test_slots_and_lists():
    callbacks = _CallBacks()
    assert _CallBacks.__slots__ == EVENTS and callbacks.__slots__ == EVENTS
    assert all(type(getattr(callbacks, e)) is _CallBacks.List for e in EVENTS)
    assert len({id(getattr(callbacks, e)) for e in EVENTS}) == 12
    with pytest.raises(AttributeError):
        callbacks.other = 1
    bare = _CallBacks.__new__(_CallBacks)
    with pytest.raises(AttributeError):
        bare.buffer_loaded
    assert not hasattr(core, "List")


def test_register_skips_duplicates_and_non_callables():
    class Host:
        def handler(self):
            return "m"

    host, events = Host(), _CallBacks.List()

    def f():
        pass

    for candidate in (f, f, host.handler, host.handler, "abc", 1):
        events.register(candidate)
    assert events._array == [f, host.handler]
    events.delete(host.handler)
    events.delete(lambda: None)
    assert events._array == [f]


def test_dispatch_ends_at_the_first_handler_that_returns(records):
    events, calls = _CallBacks.List(), []

    def failing(*args, **kwargs):
        calls.append("failing")
        raise ValueError("first failed")

    def none(*args, **kwargs):
        calls.append(("none", args, kwargs))

    def never(*args, **kwargs):
        calls.append("never")

    for handler in (failing, none, never):
        events.register(handler)
    assert events(1, 2, key=3) is None
    assert calls == ["failing", ("none", (1, 2), {"key": 3})]
    assert [str(r) for r in records.wait(1)] == ["first failed"]
    assert isinstance(records[0], ValueError)


def test_no_handler_or_all_failing_gives_none(records):
    events = _CallBacks.List()
    assert events() is None
    events.register(lambda: 1 / 0)
    assert events() is None
    assert len(records.wait(1)) == 1


def test_interrupts_reach_the_firing_code():
    events = _CallBacks.List()

    def interrupt():
        raise KeyboardInterrupt

    events.register(interrupt)
    events.register(lambda: "later")
    with pytest.raises(KeyboardInterrupt):
        events()


def test_skipped_names_arrive_as_separate_arguments(records):
    callbacks = _CallBacks()
    callbacks.export_skipped.register(lambda: "takes none")
    callbacks.export_skipped.register(lambda *names: names)
    assert callbacks.export_skipped("a", "b") == ("a", "b")
    assert "positional argument" in str(records.wait(1)[0])


def test_clear_empties_every_list_in_place():
    callbacks = _CallBacks()
    before = [getattr(callbacks, e) for e in EVENTS]
    for e in EVENTS:
        getattr(callbacks, e).register(print)
    callbacks.clear()
    assert [getattr(callbacks, e) for e in EVENTS] == before
    assert all(getattr(callbacks, e)._array == [] for e in EVENTS)
    callbacks.buffer_loaded.register(print)
    assert callbacks.buffer_loaded._array == [print]
