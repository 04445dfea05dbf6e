"""Stand-ins for classes of the module that have not landed yet.

`Scene.Operator.__init__` builds a `TypeMapping` from `TYPE_MAPPING`; until the module
declares `TypeMapping`, tests get this minimal one (a table through `_str` and its
values). Remove it once `core.TypeMapping` exists.
"""
import core

if not hasattr(core, "TypeMapping"):

    class TypeMapping:
        def __init__(self, table):
            self._table = {core._str(k): core._str(v) for k, v in table.items()}
            self._types = set(self._table.values())

        def get(self, name):
            return self._table.get(name)

        def exist(self, type):
            return type in self._types

    core.TypeMapping = TypeMapping
