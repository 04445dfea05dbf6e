"""Check runs: one result per check, path and parameter set, with its status, its timing
records and the fix, select and message actions on the same check instance."""
import pytest

import core
from support.checks import AuthorBase, Operator, Recorder, block_task

Result = core.Check._Queue.Task.Result
P = core.Parameters


@pytest.fixture
def logged(root_records):
    return root_records.settle


class Probe(AuthorBase):
    """Does what its path says: 'pass', 'fail', 'sub' (a subclass of ValidationError),
    'value' (ValueError('x')), and keeps a note of every call on the class."""

    long_name = "Probe"
    calls = []

    class Finding(core.Error.ValidationError):
        pass

    def check(self, path, parameters):
        Probe.calls.append(("check", path, parameters))
        self.result.append(path)
        self.could_be_fixed = self.could_be_selected = True
        if path == "fail":
            raise core.Error.ValidationError()
        if path == "sub":
            raise Probe.Finding()
        if path == "value":
            raise ValueError("x")

    def fix_result(self, path, parameters):
        Probe.calls.append(("fix", path, parameters))
        if getattr(self, "fix_fails", False):
            raise RuntimeError("cannot fix")
        self.fixed = True

    def select_result(self):
        raise LookupError("nothing to select")


@pytest.fixture(autouse=True)
def fresh_calls():
    Probe.calls = []


def run(path, check=Probe, task=None, **kwargs):
    recorder = Recorder()
    result = Result(path, check, task or block_task(), recorder, Operator(), **kwargs)
    return result, recorder


@pytest.mark.parametrize(
    "path, as_info, status",
    [
        ("pass", False, "pass"),
        ("pass", True, "pass"),
        ("fail", False, "fail"),
        ("fail", True, "info"),
        ("sub", False, "fail"),
        ("sub", True, "info"),
        ("value", False, "error"),
        ("value", True, "error"),
    ],
)
def test_status_of_a_run(path, as_info, status, logged):
    result, recorder = run(path, task=block_task(as_info=as_info))
    assert result.status == status
    assert type(result.status) is core._Str
    assert logged() == (["ValueError: x"] if path == "value" else [])
    assert [r["result"] for r in recorder.data] == [status]


def test_a_run_hands_the_check_its_own_parameter_copy_and_path():
    task = block_task(P.IntRange(attr_name="limit", value=3))
    result, _ = run("pass", task=task)
    (kind, path, given), = Probe.calls
    assert (kind, path) == ("check", "pass")
    assert given is not task and given.limit.value == 3 and given.number == 0
    result.check()
    assert Probe.calls[1][2] is given  # every run gets the same copy


def test_buffer_holds_only_the_last_run():
    result, _ = run("pass")
    result.check()
    buffer = result._check.result
    assert buffer == ["pass"] and type(buffer) is core.Structure.NamedBuffer
    assert Probe.result == [] and buffer is not Probe.result
    assert buffer.name == "" and vars(buffer) == {"name": ""}


def count_clear(*buffer):
    CountedBuffer.clears += 1


class CountedBuffer(core.Structure.NamedBuffer):
    clears = 0

    def clear(self):
        count_clear()
        super().clear()


class Rebuffered(AuthorBase):
    """Puts another `clear` on its buffer as `how` says, then finds nothing."""

    how = None

    def check(self, path, parameters):
        if Rebuffered.how == "subclass" and type(self.result) is not CountedBuffer:
            self.result = CountedBuffer()
        elif Rebuffered.how == "instance":
            self.result.clear = count_clear


@pytest.mark.parametrize("how", ["subclass", "instance", "class"])
def test_an_empty_buffer_is_cleared_through_its_own_clear(monkeypatch, how):
    """Each run clears the buffer through its `clear`, even an empty one, wherever a
    check or a plug-in has put another `clear`."""
    CountedBuffer.clears = 0
    Rebuffered.how = how
    if how == "class":
        monkeypatch.setattr(core.Structure.NamedBuffer, "clear", count_clear)
    result, _ = run("|a", check=Rebuffered)
    before = CountedBuffer.clears
    result.check()
    result.check()
    assert CountedBuffer.clears == before + 2


@pytest.mark.parametrize(
    "kwargs, number, name",
    [({}, 1, "Probe"), ({"single": True}, 2, "Probe"), ({"single": False}, 1, "Probe (Task 01)"),
     ({"single": False}, 12, "Probe (Task 12)"), ({"single": 0}, 123, "Probe (Task 123)")],
)
def test_name_carries_the_task_number_unless_single(kwargs, number, name):
    block = P.Block()
    block.load([{}] * number)
    result, recorder = run("pass", task=list(block)[-1], **kwargs)
    assert result.name == name
    assert recorder.data[0]["name"] == name
    assert Probe.long_name == "Probe"


def test_record_of_a_run():
    result, recorder = run("fail")
    (record,) = recorder.records
    assert record.key == "checks"
    assert set(record.data) == {"name", "result", "timestamp", "speed"}
    assert record.data["result"] == "fail" and record.data["name"] == "Probe"
    assert isinstance(record.data["timestamp"], float) and record.data["speed"] >= 0


def test_parameter_fault_gives_error_without_calling_the_check(logged):
    class Declared(AuthorBase):
        could_be_fixed = True

        def check(self, path, parameters):
            raise AssertionError("must not run")

    task = block_task(data=[{"as_info": False, "state": {"missing": {}}}])
    result, recorder = run("pass", check=Declared, task=task)
    assert result.status == "error"
    assert (result.could_be_fixed, result.could_be_selected) == (True, False)
    assert logged() == ["AttributeError: Parameter task has no input named 'missing'"]
    assert len(recorder.records) == 1


def test_parameter_set_that_cannot_be_copied_gives_error(logged):
    # a stored value of the wrong type loads, but the copy refuses it
    task = block_task(P.IntRange(attr_name="limit"),
                      data=[{"as_info": False, "state": {"limit": {"value": "many"}}}])
    result, recorder = run("pass", task=task)
    assert result.status == "error" and Probe.calls == []
    result.fix_result()  # nothing to fix; the re-run is still an error
    assert result.status == "error" and len(recorder.records) == 2
    assert logged() == ["TypeError: "] * 2


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Refusing(AuthorBase):
    long_name = "Refusing"

    def __init__(self):
        raise Unprintable()


class Raising(AuthorBase):
    def check(self, path, parameters):
        raise Unprintable()


@pytest.mark.parametrize("check", [Refusing, Raising])
def test_exception_without_text_gives_error_and_a_log_line(check, logged):
    result, recorder = run("pass", check=check)
    assert result.status == "error"
    assert logged() == ["Unprintable: <exception str() failed>"]
    assert len(recorder.records) == 1


def test_check_that_cannot_be_made_gives_an_error_result(logged):
    class Broken(AuthorBase):
        long_name = "Broken"
        scene_oriented = True

        def __init__(self):
            raise KeyError("setup")

    result, recorder = run("pass", check=Broken, single=False)
    assert (result.status, result.name, result.scene_oriented) == ("error", "Broken (Task 01)",
                                                                    True)
    assert (result.could_be_fixed, result.could_be_selected) == (False, False)
    assert result.result_message() == "" and result.select_result() is None
    result.fix_result()
    assert logged() == ["KeyError: 'setup'"] * 2
    assert [r["name"] for r in recorder.data] == ["Broken (Task 01)"] * 2


@pytest.mark.parametrize("stage", ["init", "check"])
def test_exceptions_outside_exception_pass_out(stage):
    class Interrupted(AuthorBase):
        def __init__(self):
            if stage == "init":
                raise KeyboardInterrupt

        def check(self, path, parameters):
            raise KeyboardInterrupt

    recorder = Recorder()
    with pytest.raises(KeyboardInterrupt):
        Result("p", Interrupted, block_task(), recorder, Operator())
    assert recorder.records == []


def test_fix_runs_inside_the_selection_manager_then_reruns():
    op, recorder = Operator(), Recorder()
    result = Result("fail", Probe, block_task(), recorder, op)
    assert result.could_be_fixed
    result.fix_result()
    assert [call[0] for call in Probe.calls] == ["check", "fix", "check"]
    assert op.events == ["manager", "enter", ("exit", None)]
    assert len(recorder.records) == 2


def test_failing_fix_is_logged_and_the_check_reruns(logged):
    class Fixless(Probe):
        fix_fails = True

    op, recorder = Operator(), Recorder()
    result = Result("pass", Fixless, block_task(), recorder, op)
    result.fix_result()
    assert logged() == ["RuntimeError: cannot fix"]
    assert [call[0] for call in Probe.calls] == ["check", "fix", "check"]
    assert len(recorder.records) == 2


@pytest.mark.parametrize("swallow", [False, True])
def test_error_leaving_the_fix_reaches_the_managers_exit(swallow):
    class Store(Recorder):
        def add(self, record):
            if len(self.records) == 1:
                raise KeyboardInterrupt
            super().add(record)

    op = Operator(swallow=swallow)
    result = Result("pass", Probe, block_task(), Store(), op)
    if swallow:
        result.fix_result()
    else:
        with pytest.raises(KeyboardInterrupt):
            result.fix_result()
    assert op.events[-1] == ("exit", KeyboardInterrupt)


def test_rerun_sets_flags_and_status_anew():
    class Once(AuthorBase):
        def check(self, path, parameters):
            if not getattr(self, "fixed", False):
                self.could_be_fixed = True
                raise core.Error.ValidationError()

        def fix_result(self, path, parameters):
            self.fixed = True

    result, _ = run("p", check=Once)
    assert (result.status, result.could_be_fixed) == ("fail", True)
    result.fix_result()
    assert (result.status, result.could_be_fixed) == ("pass", False)


@pytest.mark.parametrize("message, expected", [
    ("3 faces", "3 faces"), (None, ""), (5, ""), (["a"], ""), (core._Str("s"), "s")])
def test_message_is_text_or_empty(message, expected):
    class Talking(AuthorBase):
        def check(self, path, parameters):
            pass

        def result_message(self):
            return message

    result, _ = run("p", check=Talking)
    assert result.result_message() == expected


def test_failing_message_and_select_are_logged(logged):
    class Talking(Probe):
        def result_message(self):
            raise ValueError("no message")

    result, _ = run("pass", check=Talking)
    assert result.result_message() == ""
    assert result.select_result() is None
    assert logged() == ["ValueError: no message", "LookupError: nothing to select"]


def test_result_list():
    results = Result.List()
    assert len(results) == 0 and list(results) == []
    first, _ = run("pass")
    second, _ = run("fail")
    results.add(first)
    results.add(second)
    assert len(results) == 2 and list(results) == [first, second]
