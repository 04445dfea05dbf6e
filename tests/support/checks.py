"""Stand-ins for the neighbours of check runs: a statistics recorder and a scene operator
whose selection manager notes what happens inside it; the source of a check module with one
check that always passes, for a check package written into a temporary folder."""
import core

PASSING_CHECK = '''
import core


class _Base(core.Check.Base):
    category = "object"


class Passing(_Base):
    class_id, long_name, short_name = "passing", "Passing", "pass"

    def check(self, path, parameters):
        pass
'''


class Recorder:
    """Keeps every record handed to `add`, as the statistics store keeps them in memory."""

    def __init__(self):
        self.records = []

    def add(self, record):
        self.records.append(record)

    @property
    def data(self):
        return [record.data for record in self.records]


class Manager:
    def __init__(self, op):
        self.op = op

    def __enter__(self):
        self.op.events.append("enter")
        return self

    def __exit__(self, kind, value, traceback):
        self.op.events.append(("exit", kind))
        return self.op.swallow


class Operator:
    """Only `selection_manager()` of the scene operator, with a log of its use."""

    def __init__(self, swallow=False):
        self.events = []
        self.swallow = swallow

    def selection_manager(self):
        self.events.append("manager")
        return Manager(self)


class AuthorBase(core.Check.Base):
    """A check author's own base class, as check modules declare one."""


def block_task(*inputs, data=None, as_info=False):
    """The first parameter task of a block over `inputs`, loaded with `data`."""
    block = core.Parameters.Block(*inputs)
    block.as_info = as_info
    block.load(data or [])
    return next(iter(block))
