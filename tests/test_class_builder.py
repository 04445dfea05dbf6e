"""Classes made by the declaration scheme are plain Python classes."""
import inspect

import pytest

import _core_testing as T
import core


@pytest.fixture(scope="module")
def sample():
    module = type(core)("sample")
    T.declare_sample(module)
    return module


def test_namespace_holds_each_kind_wrapped_as_python_does(sample):
    ns = sample.Sample.__dict__
    assert list(ns)[:4] == ["__module__", "__doc__", "shared", "made_at_load"]
    assert isinstance(ns["__new__"], staticmethod)
    assert isinstance(ns["twice"], staticmethod)
    assert isinstance(ns["make"], classmethod)
    assert isinstance(ns["value"], property) and ns["value"].fset is None
    assert isinstance(ns["name"], property)
    assert ns["name"].fget.__qualname__ == ns["name"].fset.__qualname__ == "Sample.name"
    assert ns["get"].__qualname__ == "Sample.get"
    assert type(sample.Sample) is type


def test_docstrings_and_names(sample):
    assert sample.Sample.__doc__ == "A sample.\n\n    Keeps trailing spaces   \n    "
    assert sample.Sample.value.__doc__ == "The value."
    assert sample.Sample.Inner.__qualname__ == "Sample.Inner"
    assert sample.Sample.Inner.__module__ == "core"
    assert sample.Text.__doc__ is None and sample.Items.__doc__ is None
    assert sample.Failure.__doc__ is None


def test_members_behave(sample):
    obj = sample.Sample(3)
    assert obj.get() == 3 and obj.value == 3
    assert sample.Sample.twice(4) == 8 and obj.twice("a") == "aa"
    made = sample.Sample.make(5)
    assert type(made) is sample.Sample and made.value == 5
    obj.name = "new"
    assert obj.name == "new"
    with pytest.raises(AttributeError):
        obj.value = 1
    with pytest.raises(AttributeError):
        del obj.value
    with pytest.raises(AttributeError):
        del obj.name
    assert obj.get() == 3
    assert sample.Sample.Inner().hello() == "hello"
    assert str(inspect.signature(sample.Sample.make)) == "(value)"


def test_class_attributes_are_made_once_and_shared(sample):
    a, b = sample.Sample(), sample.Sample()
    assert a.shared is b.shared is sample.Sample.shared
    a.shared.append(1)
    assert sample.Sample.shared == [1]
    sample.Sample.shared.clear()


def test_python_subclasses_override_and_extend(sample):
    class Mine(sample.Sample):
        def get(self):
            return ("mine", super().get())

    obj = Mine(9)
    assert obj.get() == ("mine", 9) and obj.value == 9
    assert Mine.__mro__[1] is sample.Sample


def test_builtin_bases_and_slots(sample):
    assert sample.Text("ab").shout() == "AB" and isinstance(sample.Text("x"), str)
    assert sample.Items([1, 2]).size() == 2 and isinstance(sample.Items(), list)
    assert str(sample.Failure("ignored")) == "fixed text"
    with pytest.raises(sample.Failure):
        raise sample.Failure()
    slotted = sample.Slotted()
    slotted.put(1)
    assert slotted.a == 1
    with pytest.raises(AttributeError):
        slotted.b = 2
    assert not hasattr(slotted, "__dict__")


def test_declared_module_classes_use_static_wrappers():
    assert isinstance(core._Str.__dict__["__new__"], staticmethod)
    assert isinstance(core._Str.__dict__["encoded"], staticmethod)
    for name in ("debug", "info", "warning", "error", "exception", "_call"):
        assert isinstance(core.Logger.__dict__[name], staticmethod)
