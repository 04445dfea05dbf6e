"""The Error namespace and its exception classes."""
import pytest

from core import Error

TEXTS = [
    ("WrongAttributeName", "Wrong Name for Attribute"),
    ("PrivateAttributeName", "Used Private Name for Attribute"),
    ("AttributeNameRepeat", "Attribute Name Repeat"),
    ("ParameterInputType", "Used Wrong Class Type in Parameter Block"),
    ("AccessQueueTimeout", "Await Time for File Access is Out"),
    ("NoFeedbackEmail", "Lost Email to Send Feedback Message"),
    ("ValidationError", "Check Task Found Issue"),
]


def test_namespace():
    assert [k for k in vars(Error) if not k.startswith("__")] == [n for n, _ in TEXTS]
    assert not issubclass(Error, BaseException) and Error.__doc__ is None


@pytest.mark.parametrize("name, text", TEXTS)
def test_fixed_text_bases_and_handlers(name, text):
    cls = getattr(Error, name)
    assert cls.__bases__ == (Exception,) and cls.__qualname__ == f"Error.{name}"
    assert cls.__doc__ == ("Issue found while validation process." if name == "ValidationError"
                           else None)
    assert str(cls()) == text
    with pytest.raises(cls) as caught:
        raise cls
    assert str(caught.value) == text
    for other, _ in TEXTS:
        if other != name:
            with pytest.raises(cls):
                try:
                    raise cls()
                except getattr(Error, other):
                    pytest.fail(f"{other} caught {name}")


def test_arguments_never_reach_the_text():
    error = Error.ValidationError("message", 2)
    assert error.args == ("message", 2) and str(error) == "Check Task Found Issue"


@pytest.mark.parametrize("cls, text", [(Error.WrongAttributeName, "Wrong Name for Attribute"),
                                       (Error.PrivateAttributeName,
                                        "Used Private Name for Attribute")])
@pytest.mark.parametrize("args, kwargs, suffix", [
    ((), {}, ""),
    (("1abc",), {}, ' - "1abc"'),
    ((), {"name": "1abc"}, ' - "1abc"'),
    ((7,), {}, ' - "7"'),
    (("",), {}, ""),
    ((None,), {}, ""),
    ((0,), {}, ""),
])
def test_attribute_name_errors(cls, text, args, kwargs, suffix):
    error = cls(*args, **kwargs)
    assert str(error) == text + suffix and error._text == text + suffix


def test_attribute_name_errors_take_one_name():
    with pytest.raises(TypeError):
        Error.WrongAttributeName("a", "b")
