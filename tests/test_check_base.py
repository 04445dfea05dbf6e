"""The check base class and the result buffer that check authors program against."""
import inspect

import pytest

import core

Base = core.Check.Base
NamedBuffer = core.Structure.NamedBuffer


def test_new_buffer_is_an_empty_named_list():
    buffer = NamedBuffer()
    assert isinstance(buffer, list)
    assert (buffer.name, buffer.length, buffer.is_empty(), buffer.has_issues()) == ("", 0, True,
                                                                                   False)


def test_buffer_takes_items_once_in_order_and_clear_keeps_the_name():
    buffer = NamedBuffer("faces", (i * i for i in range(4)))
    assert buffer == [0, 1, 4, 9] and buffer.length == 4 and buffer.has_issues()
    assert buffer.clear() is None
    assert buffer == [] and buffer.name == "faces"


def test_buffer_adds_nothing_when_its_items_fail():
    def items():
        yield 1
        raise KeyError("late")

    with pytest.raises(KeyError):
        NamedBuffer("x", items())


def test_buffer_members_rest_on_each_other():
    class Tolerant(NamedBuffer):
        def is_empty(self):  # ignores warnings
            return all(item.startswith("warn") for item in self)

    class Counted(NamedBuffer):
        popped = 0

        def pop(self, *args):
            Counted.popped += 1
            return super().pop(*args)

    assert not Tolerant("t", ["warn: a"]).has_issues()
    assert Tolerant("t", ["warn: a", "bad"]).has_issues()
    Counted("c", "abc").clear()
    assert Counted.popped == 3


def test_buffer_equality_and_read_only_length():
    assert NamedBuffer("a", [1]) == NamedBuffer("b", [1]) == [1]
    with pytest.raises(AttributeError):
        NamedBuffer().length = 3


@pytest.mark.parametrize("receiver", [5, None, "text", (1,)])
def test_buffer_members_refuse_a_receiver_that_is_no_list(receiver):
    with pytest.raises(TypeError):
        NamedBuffer.__init__(receiver)


def test_base_declarations_and_defaults():
    assert Base.__mro__ == (Base, object)
    assert Base.__doc__ == NamedBuffer.__doc__ == "(see check.pyi stub file)"
    expected = dict(class_id="", long_name="", short_name="", description="", category="",
                    sort_index=0, scene_oriented=False, could_be_fixed=False,
                    could_be_selected=False)
    for name, value in expected.items():
        assert type(getattr(Base, name)) is type(value) and getattr(Base, name) == value
    assert isinstance(Base.result, NamedBuffer) and Base.result == [] and Base.result.name == ""


def test_base_operations():
    check = Base()
    with pytest.raises(NotImplementedError) as caught:
        check.check("|a", None)
    assert caught.value.args == ()
    assert check.fix_result("|a", None) is None
    assert check.select_result() is None
    assert check.result_message() == ""
    first, second = Base.parameters(), check.parameters()
    assert isinstance(first, core.Parameters.Block) and first is not second
    assert first.empty and first.length == 0


def test_signatures():
    assert str(inspect.signature(Base.check)) == "(self, path, parameters)"
    assert str(inspect.signature(Base.fix_result)) == "(self, path, parameters)"
    assert str(inspect.signature(Base.select_result)) == "(self)"
    assert str(inspect.signature(Base.parameters)) == "()"
    assert str(inspect.signature(NamedBuffer.__init__)) == "(self, name='', items=())"


def test_classes_without_a_buffer_of_their_own_share_the_default():
    class A(Base):
        pass

    class B(A):
        pass

    class Own(A):
        result = NamedBuffer("own")

    try:
        A.result.append("seen")
        assert B.result is Base.result and Base.result == ["seen"]
        assert Own.result == [] and Own.result is not Base.result
    finally:
        Base.result.clear()
