"""The module's function type behaves like a Python function with the same parameters."""
import copy
import gc
import inspect
import pickle
import weakref

import pytest

import _core_testing as T
import core

# name -> (parameter list, defaults); the reference is a `def` with the same list.
SIGNATURES = {
    "none": ([], {}),
    "one": (["alpha"], {}),
    "two_defaulted": (["alpha", "beta"], {"beta": 1}),
    "three": (["alpha", "beta", "gamma"], {"beta": 2, "gamma": 3}),
    "star": (["alpha", "*args"], {}),
    "starstar": (["alpha", "**kwargs"], {}),
    "all": (["alpha", "beta", "*args", "**kwargs"], {"beta": 2}),
}


def reference(params, defaults):
    parts = []
    for p in params:
        bare = p.lstrip("*")
        parts.append(f"{p}={bare}_default" if bare in defaults else p)
    body = ", ".join(p.lstrip("*") for p in params)
    namespace = {f"{k}_default": v for k, v in defaults.items()}
    exec(f"def f({', '.join(parts)}):\n    return ({body}{',' if params else ''})", namespace)
    return namespace["f"]


def non_interned(text):
    return "".join([text[:1], text[1:]])


CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4), {}),
    ((), {"alpha": 1}),
    ((), {non_interned("alpha"): 1}),
    ((), {"beta": 2}),
    ((), {"alpha": 1, "beta": 2}),
    ((), {"beta": 2, "alpha": 1}),
    ((1,), {"alpha": 1}),
    ((1,), {"beta": 5}),
    ((1,), {"gamma": 5}),
    ((), {"zzz": 1}),
    ((1,), {"zzz": 2, "alpha": 1}),
    ((1, 2, 3), {"zzz": 2}),
    ((1, 2, 3), {"alpha": 2}),
    ((1,), {}),
    ((1,), {"args": 3}),
    ((1,), {"kwargs": 3}),
]


def outcome(function, args, kwargs):
    try:
        return "ok", function(*args, **kwargs)
    except TypeError as error:
        return "TypeError", str(error)


@pytest.mark.parametrize("signature", sorted(SIGNATURES))
def test_binding_matches_a_python_function(signature):
    params, defaults = SIGNATURES[signature]
    ours = T.function("f", params, defaults)
    theirs = reference(params, defaults)
    assert str(inspect.signature(ours)) == str(inspect.signature(theirs))
    for args, kwargs in CALLS:
        assert outcome(ours, args, kwargs) == outcome(theirs, args, kwargs), (args, kwargs)
    assert outcome(ours, (), dict(**{})) == outcome(theirs, (), {})


def test_bound_unbound_and_keyword_receiver():
    class Ours:
        method = T.function("method", ["self", "value"], {"value": 7})

    class Theirs:
        def method(self, value=7):
            return (self, value)

    for cls in (Ours, Theirs):
        obj = cls()
        assert cls.method(obj) == (obj, 7)
        assert obj.method(1) == (obj, 1)
        assert cls.method(self=obj, value=2) == (obj, 2)
        assert inspect.ismethod(obj.method)
    assert str(inspect.signature(Ours().method)) == "(value=7)"
    assert str(inspect.signature(Ours.method)) == "(self, value=7)"


def test_keywords_must_be_text():
    f = T.function("f", ["alpha", "**kwargs"])
    with pytest.raises(TypeError, match="keywords must be strings"):
        f(1, **{1: 2})


def test_defaults_are_read_on_every_call_and_keep_identity():
    marker = object()
    f = T.function("f", ["alpha", "beta"], {"beta": marker})
    assert f(1)[1] is marker
    assert f.__defaults__[0] is marker
    f.__defaults__ = (5,)
    assert f(1) == (1, 5)
    f.__defaults__ = (3, 4)
    assert f() == (3, 4)
    del f.__defaults__
    assert f.__defaults__ is None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'beta'"):
        f(1)


@pytest.mark.parametrize(
    "attribute, value, message",
    [
        ("__name__", 1, "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
        ("__defaults__", [1], "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", (1,), "__kwdefaults__ must be set to a dict object"),
        ("__annotations__", [], "__annotations__ must be set to a dict object"),
    ],
)
def test_attribute_setters_refuse_like_python(attribute, value, message):
    f = T.function("f", ["alpha"])
    with pytest.raises(TypeError, match=message):
        setattr(f, attribute, value)

    def g(alpha):
        pass

    with pytest.raises(TypeError, match=message):
        setattr(g, attribute, value)


def test_attributes():
    f = T.function("f", ["alpha"], None, "Doc text.")
    assert f.__name__ == "f" and f.__qualname__ == "f" and f.__module__ == "core"
    assert f.__doc__ == "Doc text."
    assert f.__kwdefaults__ is None and f.__closure__ is None
    assert f.__annotations__ == {}
    del f.__annotations__
    assert f.__annotations__ == {}
    del f.__doc__
    assert f.__doc__ is None
    f.__name__ = "renamed"
    with pytest.raises(TypeError, match=r"^renamed\(\) missing"):
        f()
    f.extra = 5
    assert f.__dict__ == {"extra": 5}
    with pytest.raises(AttributeError):
        f.__globals__ = {}
    assert repr(f).startswith("<function f at 0x")
    assert f.__code__.co_varnames == ("alpha",) and f.__code__.co_argcount == 1
    assert weakref.ref(f)() is f
    with pytest.raises(TypeError):
        type(f)()


def test_module_functions_know_their_module():
    assert core._str.__globals__ is vars(core)
    assert core._str.__module__ == "core"
    assert core._Str.encoded.__qualname__ == "_Str.encoded"


def test_a_cycle_through_the_defaults_is_collected():
    class Holder:
        pass

    f = T.function("f", ["alpha"], {"alpha": Holder})
    Holder.f = f
    ref = weakref.ref(Holder)
    del Holder, f
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "function", [core._str, core._format, core._Str.encoded, core._Str.__eq__, core.Logger.debug]
)
def test_copies_and_pickles_keep_identity(function):
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function


def test_errors_of_bodies_become_python_exceptions():
    module = type(core)("sample")
    T.declare_sample(module)
    raising = module.Raising()
    with pytest.raises(TypeError, match="^bad$"):
        raising.type_error()
    with pytest.raises(KeyError):
        raising.python_error()
    with pytest.raises(SystemError, match="broken"):
        raising.cpp_error()
