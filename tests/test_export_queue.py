"""The export queue and its tasks."""
import inspect

import pytest

from core import Constants, Parameters, _Export

Queue, Task = _Export.Queue, _Export.Queue.Task
Status = Constants.Plugin.Status


def test_queue_keeps_tasks_in_order_until_cleared():
    queue = Queue()
    assert queue.is_empty() and len(queue) == 0 and list(queue) == []
    tasks = [Task("a"), Task("b"), Task("a")]
    for task in tasks:
        queue.add(task)
    assert not queue.is_empty() and len(queue) == 3
    assert list(queue) == tasks and queue._tasks == tasks
    queue.clear()
    assert queue.is_empty() and len(queue) == 0 and list(queue) == []


def test_task_collects_roots_in_order():
    task = Task("Car")
    assert (task.name, task.roots, task.is_empty()) == ("Car", [], True)
    task.add()
    assert task.roots == [] and task.is_empty()
    task.add("|rig|Car", "|props|Car")
    task.add("|x")
    assert task.roots == ["|rig|Car", "|props|Car", "|x"] and not task.is_empty()


def test_task_confirmation():
    task = Task("Car")
    assert task.is_confirmed() is Status.Failure
    task.confirm()
    assert task.is_confirmed() is Status.Success
    assert task._confirmed is Status.Success


@pytest.mark.parametrize(
    "member, signature",
    [
        (Queue.__init__, "(self)"),
        (Queue.add, "(self, task)"),
        (Task.__init__, "(self, name)"),
        (Task.add, "(self, *paths)"),
        (Task.is_confirmed, "(self)"),
    ],
)
def test_signatures(member, signature):
    assert str(inspect.signature(member)) == signature


def test_declarations():
    assert [n for n in vars(Queue) if n[:2] != "__" or n in ("__init__", "__iter__", "__len__")] \
        == ["__init__", "__iter__", "__len__", "add", "clear", "is_empty", "Task"]
    assert Task.__qualname__ == "_Export.Queue.Task" and Task.__module__ == "core"
    assert not hasattr(Task, "__len__") and not hasattr(Task, "__iter__")
    assert Task is not Parameters.Block.Task
    with pytest.raises(TypeError):
        Task()
    with pytest.raises(TypeError):
        Queue(1)


def test_a_replaced_task_list_fails_like_python():
    queue = Queue()
    queue._tasks = 5
    with pytest.raises(TypeError):
        len(queue)
    with pytest.raises(AttributeError):
        queue.add(Task("a"))
    task = Task("a")
    task.roots = None
    with pytest.raises(AttributeError):
        task.add("x")
    assert task.is_empty()
