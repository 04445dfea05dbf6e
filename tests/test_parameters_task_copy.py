"""The copy of a parameter task that every result makes (`Block.Task.clone`).

For a task whose classes and inputs are the system's own, the copy is made natively; for
anything else (a subclass, a changed class, a replaced member, an odd field) it goes through
the members. Both must give the same task, field by field, with fresh objects for every input
and every list or mapping an input holds. The ordinary path is reached here by changing the
task class for the moment (a changed class always takes it).
"""
import contextlib
import math
import tracemalloc
import types

import pytest

import core
from support.checks import AuthorBase, Operator, Recorder

P = core.Parameters
Task = P.Block.Task


@contextlib.contextmanager
def ordinary_path():
    """While the task class carries an attribute of its own, it counts as changed."""
    Task._changed_for_the_test = True
    try:
        yield
    finally:
        del Task._changed_for_the_test


def ours(value):
    return type(value).__module__ == "core" or isinstance(value, P._Input)


def assert_same(a, b, where="copy", seen=None):
    """`b` has the shape of `a`: the same types, fields in the same order, equal values,
    and the same objects shared in the same places."""
    seen = {} if seen is None else seen
    assert type(a) is type(b), f"{where}: {type(a).__name__} vs {type(b).__name__}"
    if isinstance(a, BaseException):
        assert (a.args, str(a)) == (b.args, str(b)), where
        return
    if isinstance(a, (list, dict)) or ours(a):
        if id(a) in seen:
            assert seen[id(a)][1] is b, f"{where}: shared differently"
            return
        seen[id(a)] = (a, b)  # keeps `a` alive, so its id is not reused
    if isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{i}]", seen)
    elif isinstance(a, dict):
        assert list(a) == list(b), where
        for key in a:
            assert_same(a[key], b[key], f"{where}[{key!r}]", seen)
    elif ours(a):
        assert list(vars(a)) == list(vars(b)), where
        for key, value in vars(a).items():
            assert_same(value, vars(b)[key], f"{where}.{key}", seen)
    elif isinstance(a, float) and math.isnan(a):
        assert math.isnan(b), where
    elif isinstance(a, types.FunctionType):
        assert a.__code__ is b.__code__, where
    else:
        assert a == b, where


def mutables(root):
    """Every list, mapping and object of ours reachable from `root`, by id. The default slice
    of an integer slice list is shared by every copy of the list by design, and recorded
    errors are carried over as they are, so neither is followed."""
    found, stack = {}, [root]
    while stack:
        value = stack.pop()
        if id(value) in found or not (isinstance(value, (list, dict)) or ours(value)):
            continue
        found[id(value)] = value
        if isinstance(value, dict):
            stack.extend(value.values())
        elif isinstance(value, list):
            stack.extend(value)
        else:
            stack.extend(v for k, v in vars(value).items()
                         if k not in ("_default", "_build_exceptions", "_load_exceptions"))
    return found


def assert_nothing_shared(copy, source):
    shared = mutables(copy).keys() & mutables(source).keys()
    assert not shared, [type(mutables(copy)[i]).__name__ for i in shared]


def every_kind():
    """One input of every kind, declared with odd but accepted values."""
    return [
        # A value outside the bounds, a negative step, a boolean value.
        P.IntRange("count", -5, 5, -1, True, "at", "mm", "Count", "How many"),
        # The minimum above the maximum, a zero step, a value that is no number.
        P.FloatRange("ratio", 1.0, 0.0, 0.0, 7, float("nan"), label="Ratio"),
        P.RegEx("pattern", "(unclosed", help_text="ünïcödé \"quoted\""),
        P.Switch("strict", True),
        # "label" names a member of the input: that item is reached through iteration only.
        P.ComboBox("mode", [P.ComboBox.Item("fast", "Fast"),
                            P.ComboBox.Item("full", "", selected=True),
                            P.ComboBox.Item("label", "Label")], "Mode"),
        P.TextInputList("names", [P.TextInput("a", True), P.TextInput("", False)], "Names"),
        P.TextMatchList("patterns", [P.TextMatch("x"), P.TextMatch("x"), P.TextMatch("")], "Pat"),
        P.IntSliceList("spans",
                       P.IntSlice(P.IntRange("from", 2, -10, 10, 2, prefix="at"),
                                  P.IntRange("to", 8, units="f", label="To")),
                       [P.IntSlice(P.IntRange("a", value=1000, prefix="own"),
                                   P.IntRange("b", value=-3, label="B"))],
                       "Frames"),
    ]


ODD_STATE = {
    "count": {"value": 10 ** 30},
    "ratio": {"value": -0.0, "extra": 1},
    "pattern": {"text": ""},
    "strict": {},
    "mode": {"selected_attr": "label"},
    "names": [{"text": "b", "enabled": True}, {}],
    "patterns": [{"text": "p"}, {}],
    "spans": [{"start": {"value": 4}}, {}, {"stop": {"value": 99}}],
}


def task_of(*inputs, data=None, as_info=False):
    block = P.Block(*inputs)
    block.as_info = as_info
    block.load(data or [])
    return next(iter(block))


def declared():
    return task_of(*every_kind())


def loaded():
    return task_of(*every_kind(), data=[{"as_info": "yes", "state": ODD_STATE}])


def nothing_selected():
    task = declared()
    task.mode.set_selected(P.ComboBox.Item("outside"))
    return task


def without_items():
    default = P.IntSlice(P.IntRange("s"), P.IntRange("e"))
    return task_of(P.ComboBox("mode", []), P.TextInputList("names"), P.TextMatchList("patterns"),
                   P.IntSliceList("spans", default), P.Block())  # a member that is no input


def with_load_faults():
    task = task_of(*every_kind(), data=[{"state": {"count": {"value": 3}, "missing": {}}}])
    task.load({"names": 5})  # recorded: no iterable
    task.load(None)  # recorded: no mapping
    return task


def with_a_build_fault():
    return task_of(P.Switch("twice"), P.IntRange("twice"))


def edited_after_load():
    task = loaded()
    task.count.value = -1
    task.ratio.precision = False
    task.names[0].text = "changed"
    task.names[1].enabled = True
    task.patterns.add()
    task.spans.add().start.value = 0
    return task


SOURCES = [declared, loaded, nothing_selected, without_items, with_load_faults,
           with_a_build_fault, edited_after_load]


def outcome(make, mutate=None):
    """The source and what copying it gives (the copy, or the error raised)."""
    source = make()
    if mutate:
        mutate(source)
    try:
        return source, source.clone()
    except Exception as error:  # noqa: BLE001 -- compared below
        return source, error


def both(make, mutate=None):
    native = outcome(make, mutate)
    with ordinary_path():
        general = outcome(make, mutate)
    return native, general


@pytest.mark.parametrize("make", SOURCES, ids=lambda f: f.__name__)
def test_native_copy_equals_the_ordinary_path(make):
    (source, copy), (general_source, general_copy) = both(make)
    assert not isinstance(copy, Exception), copy
    assert_same(general_copy, copy)
    # What reading the source's state changes in it, the native copy changes too.
    assert_same(general_source, source, "source")
    assert copy.number == 0 and copy.as_info == source.as_info
    assert_nothing_shared(copy, source)
    assert_nothing_shared(general_copy, general_source)


@pytest.mark.parametrize("make", SOURCES, ids=lambda f: f.__name__)
def test_copies_of_one_task_share_no_mutable_value(make):
    source = make()
    first, second = source.clone(), source.clone()
    assert_same(first, second)
    assert_nothing_shared(first, second)
    assert_nothing_shared(first, source)
    if not first._build_exceptions:
        for one, other in zip(first, source):
            assert one is not other


def test_load_faults_are_carried_over_after_the_copies_own():
    source = with_load_faults()
    copy = source.clone()
    assert [type(e) for e in copy._load_exceptions] == [AttributeError, TypeError, AttributeError]
    assert copy._load_exceptions == source._load_exceptions
    assert copy._load_exceptions is not source._load_exceptions
    with pytest.raises(AttributeError) as raised:
        copy.assert_no_errors()
    assert raised.value is source._load_exceptions[0]


def test_a_choice_without_selection_selects_the_first_item_in_both():
    source = nothing_selected()
    copy = source.clone()
    assert [item.selected for item in source.mode] == [True, False, False]
    assert [item.selected for item in copy.mode] == [True, False, False]
    # The item named like a member is reached through iteration only.
    assert copy.mode.fast is copy.mode._array[0] and copy.mode.label == "Mode"


def fail_int_value(task):
    task.count.value = "text"


def fail_float_value(task):
    task.ratio.value = 1


def fail_item_text(task):
    task.patterns[0].text = 5


def fail_input_item(task):
    task.names[0].enabled = 1


def fail_choice_flag(task):
    task.mode._array[0]._selected = 1


def fail_slice_value(task):
    next(iter(task.spans)).stop.value = 2.5


def bad_name(task):
    task.count._attr = "not a name"


def number_name(task):
    task.strict._attr = 7


def renamed(task):
    task.strict._attr = "other"  # the table still holds it as "strict"


def replaced_clone(task):
    task.count.clone = lambda: P.IntRange("count", label="replaced")


def extra_field(task):
    task.switch_note = task.strict.note = "kept on the source only"


def missing_field(task):
    del task.ratio.precision


def odd_dict(task):
    class Fields(dict):
        pass

    task.pattern.__dict__ = Fields(vars(task.pattern))


def tuple_items(task):
    task.mode._array = tuple(task.mode._array)


def no_items(task):
    task.patterns._array = None


def foreign_item(task):
    task.names._array.append("not an item")


def repeated_choice(task):
    task.mode._array[1]._attr = "fast"


def foreign_default(task):
    task.spans._default = 3


def odd_default_bound(task):
    task.spans._default.start.minimum = [1]


def odd_default_prefix(task):
    task.spans._default.stop._prefix = 5


def foreign_slice(task):
    task.spans._array.append(P.IntRange("x"))


def inputs_text(task):
    task._inputs = "abc"


def inputs_tuple(task):
    task._inputs = tuple(task._inputs)


def table_list(task):
    task._table = [1, 2]


def table_shuffled(task):
    task._table = dict(reversed(list(task._table.items())))


def table_short(task):
    del task._table["strict"]


def errors_none(task):
    task._load_exceptions = None


def errors_tuple(task):
    task._load_exceptions = (ValueError("x"),)


def input_replaced_by_text(task):
    task._inputs[2] = "pattern"


def rebuilt(task):
    task.count._attr = "renamed"
    task._build()


ODD = object()


def as_info_odd(task):
    task.as_info = ODD


def as_info_removed(task):
    del task.as_info


MUTATIONS = [fail_int_value, fail_float_value, fail_item_text, fail_input_item, fail_choice_flag,
             fail_slice_value, bad_name, number_name, renamed, replaced_clone, extra_field,
             missing_field, odd_dict, tuple_items, no_items, foreign_item, repeated_choice,
             foreign_default, odd_default_bound, odd_default_prefix, foreign_slice, inputs_text,
             inputs_tuple, table_list, table_shuffled, table_short, errors_none, errors_tuple,
             input_replaced_by_text, rebuilt, as_info_odd, as_info_removed]


@pytest.mark.parametrize("mutate", MUTATIONS, ids=lambda f: f.__name__)
def test_odd_fields_give_what_the_ordinary_path_gives(mutate):
    (source, copy), (general_source, general_copy) = both(loaded, mutate)
    assert_same(general_copy, copy)
    assert_same(general_source, source, "source")
    if not isinstance(copy, Exception):
        assert_nothing_shared(copy, source)


def test_a_replaced_clone_on_an_input_is_called():
    source = loaded()
    replaced_clone(source)
    copy = source.clone()
    assert (copy.count.label, copy.count.value) == ("replaced", 10 ** 30)


class Percent(P.IntRange):
    """A check author's input kind: its own stored form and copy."""

    calls = []

    @property
    def data(self):
        Percent.calls.append("data")
        return {"fraction": self.value / 100}

    def load(self, data):
        Percent.calls.append("load")
        self.value = round(data.get("fraction", 0.5) * 100)

    def clone(self):
        Percent.calls.append("clone")
        return Percent(self.attr, value=self.value)


def test_a_subclassed_input_takes_its_own_members():
    Percent.calls.clear()
    source = task_of(P.Switch("strict"), Percent("share", value=20), data=[
        {"state": {"share": {"fraction": 0.4}}}])
    Percent.calls.clear()
    copy = source.clone()
    assert Percent.calls == ["clone", "data", "load"]
    assert type(copy.share) is Percent and copy.share.value == 40
    assert copy.share is not source.share and copy.strict is not source.strict


@pytest.mark.parametrize("kind, member", [
    (P.IntRange, "clone"), (P.IntRange, "__init__"), (P._Input, "attr"), (P.Switch, "load"),
    (P.TextMatchList, "_build"), (P.TextMatch, "clone"), (P.ComboBox.Item, "clone"),
    (P.ComboBox, "get_selected"), (P.IntSlice, "load"), (P.IntSliceList, "_apply_spec"),
    (P.IntSliceList._InputSpec, "__init__"), (Task, "_build"), (Task, "load"),
])
def test_a_changed_member_of_a_class_is_called(monkeypatch, kind, member):
    calls = []
    original = kind.__dict__[member]
    if isinstance(original, staticmethod):
        def wrapped(*args):
            calls.append(member)
            return original.__func__(*args)
        wrapped = staticmethod(wrapped)
    elif isinstance(original, property):
        wrapped = property(lambda self: calls.append(member) or original.fget(self))
    else:
        def wrapped(*args, **kwargs):
            calls.append(member)
            return original(*args, **kwargs)
    source = loaded()
    reference = source.clone()
    monkeypatch.setattr(kind, member, wrapped)
    copy = source.clone()
    assert calls
    assert_same(reference, copy)
    monkeypatch.undo()
    calls.clear()
    assert_same(reference, source.clone())
    assert not calls


def test_a_class_attribute_that_shadows_a_field_is_seen(monkeypatch):
    source = loaded()
    monkeypatch.setattr(P.Switch, "enabled", property(lambda self: "from the class"),
                        raising=False)
    with pytest.raises(TypeError):
        source.clone()


def test_a_subclassed_task_takes_its_own_clone():
    class Counted(Task):
        copies = 0

        def clone(self):
            Counted.copies += 1
            return super().clone()

    source = Counted(every_kind())
    copy = source.clone()
    assert Counted.copies == 1 and type(copy) is Task
    assert_same(declared().clone(), copy)


def test_the_copy_skips_the_ordinary_paths_stored_forms():
    """The native copy builds the task directly; the ordinary path builds and drops the
    task's state and every input's stored form on the way, so it needs more at its peak."""
    def peak(copy):
        copy()  # the first copy of a source may set it up
        tracemalloc.start()
        try:
            copy()
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    source = loaded()
    native = peak(source.clone)
    with ordinary_path():
        general = peak(source.clone)
    assert native < general


class Writer(AuthorBase):
    """Writes to every input it is given."""

    long_name = "Writer"
    seen = []

    @staticmethod
    def parameters():
        return P.Block(*every_kind())

    def check(self, path, parameters):
        Writer.seen.append((parameters.count.value, parameters.names.values(),
                            parameters.patterns.values(), parameters.mode.current_index))
        parameters.count.value = 99
        parameters.names[0].text = "written"
        parameters.names.add()
        parameters.patterns.pop(0)
        parameters.mode.set_selected(parameters.mode.fast)
        next(iter(parameters.spans)).start.value = 0


def test_a_check_that_writes_to_its_inputs_changes_nothing_else():
    block = Writer.parameters()
    block.load([{"state": ODD_STATE}])
    saved = block.data
    task = next(iter(block))
    Writer.seen.clear()
    results = [core.Check._Queue.Task.Result(path, Writer, task, Recorder(), Operator())
               for path in ("|a", "|b")]
    assert [r.status for r in results] == ["pass", "pass"]
    assert Writer.seen[0] == Writer.seen[1] == (10 ** 30, ("b",), ("p", ""), 2)
    assert block.data == saved
    # A re-check sees the values of validation time, not the block's later ones.
    block.load([])
    results[0].check()
    assert Writer.seen[2] == (99, ("written",), ("",), 0)
