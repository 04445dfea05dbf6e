"""The validation queue: tasks, their worst status, and the offered fixes."""
import pytest

import core
from support.checks import AuthorBase, Operator, Recorder, block_task

Queue = core.Check._Queue
Task = Queue.Task
Result = Task.Result


class Stub:
    """A result as the task reads it."""

    def __init__(self, status="pass", could_be_fixed=False, log=None):
        self.status, self.could_be_fixed, self.log = status, could_be_fixed, log

    def fix_result(self):
        self.log.append(self)
        self.could_be_fixed = False


def task_of(*results, path="|a"):
    task = Task(path, [])
    for result in results:
        task.results.add(result)
    return task


@pytest.mark.parametrize(
    "statuses, worst",
    [
        ([], "pass"),
        (["pass", "info"], "info"),
        (["pass", "fail", "info"], "fail"),
        (["info", "error", "pass"], "error"),
        (["fail", "error"], "error"),
        (["bogus", None, "pass"], "pass"),
        (["bogus", "info"], "info"),
    ],
)
def test_task_status_is_the_worst(statuses, worst):
    task = task_of(*[Stub(status) for status in statuses])
    assert task.status == worst and type(task.status) is core._Str
    assert task.empty is (not statuses)


@pytest.mark.parametrize("name, shown", [(None, "|a|b"), ("", "|a|b"), ("Scene", "Scene")])
def test_task_fields(name, shown):
    controls = ["row"]
    task = Task("|a|b", controls, name)
    assert (task.name, task.path, task.icon) == (shown, "|a|b", None)
    assert task.check_controls is controls
    assert len(task.results) == 0
    assert Task("p", [], icon="mesh.png").icon == "mesh.png"


def test_empty_queue():
    queue = Queue()
    assert queue.is_empty() and len(queue) == 0 and list(queue) == []
    assert not queue.fix_exists()
    assert queue.fix_all() is None
    queue.clear()
    assert len(queue) == 0


def test_queue_keeps_tasks_in_order_and_clears_the_same_list():
    queue = Queue()
    tasks = [task_of(path=p) for p in "abc"]
    for task in tasks:
        queue.add(task)
    held = queue._tasks
    assert list(queue) == tasks and len(queue) == 3 and not queue.is_empty()
    queue.clear()
    assert queue._tasks is held and held == [] and queue.is_empty()


def test_fix_all_fixes_each_offered_fix_once_in_order():
    log = []
    offered = [Stub("fail", True, log), Stub("fail", False, log), Stub("error", True, log)]
    queue = Queue()
    queue.add(task_of(offered[0], offered[1]))
    queue.add(task_of(offered[2]))
    assert queue.fix_exists()
    queue.fix_all()
    assert log == [offered[0], offered[2]]
    assert not queue.fix_exists()


def test_fix_all_over_real_results_frames_each_fix():
    class Fixable(AuthorBase):
        def check(self, path, parameters):
            if not getattr(self, "fixed", False):
                self.could_be_fixed = True
                raise core.Error.ValidationError()

        def fix_result(self, path, parameters):
            self.fixed = True

    op, recorder = Operator(), Recorder()
    queue = Queue()
    task = Task("|a", [])
    for _ in range(2):
        task.results.add(Result("|a", Fixable, block_task(), recorder, op))
    queue.add(task)
    assert task.status == "fail"
    queue.fix_all()
    assert task.status == "pass" and not queue.fix_exists()
    assert op.events.count("enter") == 2 and len(recorder.records) == 4


def test_error_out_of_a_fix_ends_fix_all():
    class Failing(Stub):
        def fix_result(self):
            raise KeyboardInterrupt

    log = []
    queue = Queue()
    queue.add(task_of(Failing("fail", True), Stub("fail", True, log)))
    with pytest.raises(KeyboardInterrupt):
        queue.fix_all()
    assert log == []
