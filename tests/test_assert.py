"""Tests of outside objects and JSON cleaning (`_Assert`)."""
import inspect
import pathlib

import pytest

import core

A = core._Assert


@pytest.fixture
def logged(root_records):
    """Returns a function giving the messages logged so far (waits for the log worker)."""
    return root_records.settle


# -- attribute names of inputs ------------------------------------------------


@pytest.mark.parametrize(
    "name, error, text",
    [
        (5, TypeError, "Wrong Type for Attribute Name"),
        ([], TypeError, "Wrong Type for Attribute Name"),  # the type test comes first
        (None, TypeError, "Wrong Type for Attribute Name"),
        (b"abc", TypeError, "Wrong Type for Attribute Name"),
        ("", ValueError, "Empty Attribute Name"),
        ("1abc", core.Error.WrongAttributeName, 'Wrong Name for Attribute - "1abc"'),
        ("a b", core.Error.WrongAttributeName, 'Wrong Name for Attribute - "a b"'),
        ("a-b", core.Error.WrongAttributeName, 'Wrong Name for Attribute - "a-b"'),
        ("имя", core.Error.WrongAttributeName, 'Wrong Name for Attribute - "имя"'),
        ("__hidden", core.Error.PrivateAttributeName,
         'Used Private Name for Attribute - "__hidden"'),
        ("__a-b", core.Error.WrongAttributeName, 'Wrong Name for Attribute - "__a-b"'),
    ],
)
def test_input_attribute_refuses(name, error, text):
    with pytest.raises(error) as caught:
        A.Parameters.Input.attribute(name)
    assert type(caught.value) is error
    assert str(caught.value) == text


@pytest.mark.parametrize("name", ["_x", "_", "__", "abc", "A1_b", core._Str("value")])
def test_input_attribute_accepts(name):
    assert A.Parameters.Input.attribute(name) is None


# -- JSON cleaning ------------------------------------------------------------


class RecordingDict(dict):
    def __init__(self, *args, log):
        super().__init__(*args)
        self.log = log

    def __setitem__(self, key, value):
        self.log.append(key)
        super().__setitem__(key, value)


class RecordingList(list):
    def __init__(self, *args, log):
        super().__init__(*args)
        self.log = log

    def __setitem__(self, index, value):
        self.log.append(index)
        super().__setitem__(index, value)


@pytest.mark.parametrize("value", ["text", core._Str("text"), 5, 1.5, True, None, b"x", {1, 2}])
def test_clean_gives_scalars_back(value):
    assert A.Json.clean(value) is value


def test_clean_visits_every_level_in_place():
    log = []
    inner = RecordingDict({"b": "x", "a": [1, "y"]}, log=log)
    middle = RecordingList([inner, "z"], log=log)
    outer = RecordingDict({"k": middle, "n": None}, log=log)
    copy = {"k": [{"b": "x", "a": [1, "y"]}, "z"], "n": None}
    assert A.Json.clean(outer) is outer
    assert outer == copy
    assert outer["k"] is middle and middle[0] is inner
    # Each level is visited in its own order: the outer keys around the inner ones.
    assert log == ["b", "a", 0, 1, "k", "n"]


@pytest.mark.parametrize("value", [{}, [], RecordingDict(log=[]), ()])
def test_clean_of_empty_containers(value):
    assert A.Json.clean(value) is value


def test_clean_leaves_tuples_unvisited():
    log = []
    inside = RecordingDict({"a": "b"}, log=log)
    data = ("x", inside)
    assert A.Json.clean(data) is data
    assert log == []


def test_clean_lets_the_datas_own_errors_through():
    class Frozen(dict):
        def __setitem__(self, key, value):
            raise RuntimeError("read only")

    with pytest.raises(RuntimeError):
        A.Json.clean({"a": Frozen({"b": "c"})})


def test_clean_of_deep_nesting_raises_instead_of_crashing():
    data = []
    for _ in range(200000):
        data = [data]
    with pytest.raises(RecursionError):
        A.Json.clean(data)


# -- the plug-in's environment ------------------------------------------------


class HostEnvironment:
    """Answers text from all six members and records what is called."""

    def __init__(self, calls):
        self.calls = calls

    def _answer(self, name, *args):
        self.calls.append((name,) + args)
        return "C:/" + name

    def get_settings_file(self):
        return self._answer("get_settings_file")

    def get_settings_directory(self):
        return self._answer("get_settings_directory")

    def get_projects_directory(self):
        return self._answer("get_projects_directory")

    def get_statistics_file(self):
        return self._answer("get_statistics_file")

    def decode_user(self, path):
        return self._answer("decode_user", path)

    def encode_user(self, path):
        return self._answer("encode_user", path)


GETTERS = ["get_settings_file", "get_settings_directory", "get_projects_directory",
           "get_statistics_file"]


def test_environment_with_six_text_answers_passes(logged):
    calls = []
    assert A.Environment.is_valid(HostEnvironment(calls)) is True
    assert calls == [(g,) for g in GETTERS] + [("decode_user", "~"), ("encode_user", "~")]
    assert logged() == []


def test_environment_members_are_read_twice_and_called_once():
    reads = []

    class Counting(HostEnvironment):
        def __getattribute__(self, name):
            if not name.startswith("_") and name != "calls":
                reads.append(name)
            return super().__getattribute__(name)

    calls = []
    assert A.Environment.is_valid(Counting(calls)) is True
    expected = GETTERS + ["decode_user", "encode_user"]
    assert reads == [name for name in expected for _ in (1, 2)]
    assert [c[0] for c in calls] == expected


def test_environment_none_fails_without_a_record(logged):
    assert A.Environment.is_valid(None) is False
    assert logged() == []


def test_environment_left_abstract_fails_at_the_first_getter(logged):
    calls = []

    class Partial(core.Environment):
        def get_settings_directory(self):
            calls.append("get_settings_directory")
            return "x"

    instance = Partial.__new__(Partial)
    assert A.Environment.is_valid(instance) is False
    assert calls == []
    assert logged() == ["NotImplementedError: "]


@pytest.mark.parametrize(
    "member, value",
    [
        ("get_projects_directory", lambda self: pathlib.PurePosixPath("/p")),
        ("get_statistics_file", lambda self: None),
        ("get_statistics_file", "not callable"),
        ("get_settings_file", None),
        ("encode_user", staticmethod(lambda path: b"~")),
    ],
)
def test_environment_without_text_fails_without_a_record(logged, member, value):
    calls = []
    broken = type("Broken", (HostEnvironment,), {member: value})
    assert A.Environment.is_valid(broken(calls)) is False
    assert logged() == []
    # The members after the failing one are neither read nor called.
    order = GETTERS + ["decode_user", "encode_user"]
    assert all(order.index(c[0]) < order.index(member) for c in calls)


def test_environment_answers_of_the_text_subclass_pass():
    class Host(HostEnvironment):
        def get_settings_file(self):
            return core._Str("C:/settings.json")

    assert A.Environment.is_valid(Host([])) is True


def test_environment_whose_target_raises_still_passes():
    class Host(HostEnvironment):
        @property
        def target(self):
            raise RuntimeError("no target")

    assert A.Environment.is_valid(Host([])) is True


def test_environment_member_that_raises_is_logged(logged):
    class Host(HostEnvironment):
        def decode_user(self, path):
            raise ValueError("bad path")

    calls = []
    assert A.Environment.is_valid(Host(calls)) is False
    assert logged() == ["ValueError: bad path"]
    assert ("encode_user", "~") not in calls


def test_environment_attribute_read_that_raises_counts_as_absent(logged):
    class Host(HostEnvironment):
        @property
        def get_statistics_file(self):
            raise RuntimeError("broken property")

    assert A.Environment.is_valid(Host([])) is False
    assert logged() == []


@pytest.mark.parametrize("where", ["read", "call"])
def test_environment_interrupts_pass_through(where):
    def interrupt(*args):
        raise KeyboardInterrupt

    member = property(interrupt) if where == "read" else interrupt
    host = type("Host", (HostEnvironment,), {"get_settings_directory": member})
    with pytest.raises(KeyboardInterrupt):
        A.Environment.is_valid(host([]))


# -- check classes ------------------------------------------------------------


@pytest.fixture
def base(monkeypatch):
    """Stand-in `Check` (and, when absent, `Parameters`) namespaces in the module."""
    if not hasattr(core, "Parameters"):
        block = type("Block", (), {})
        monkeypatch.setattr(core, "Parameters", type("Parameters", (), {"Block": block}),
                            raising=False)

    class Base:
        class_id = short_name = long_name = description = category = ""
        sort_index = 0
        scene_oriented = could_be_fixed = could_be_selected = False

        @staticmethod
        def parameters():
            return core.Parameters.Block()

        def check(self, path, parameters):
            pass

        def fix_result(self, path, parameters):
            pass

        def select_result(self):
            pass

        def result_message(self):
            pass

    monkeypatch.setattr(core, "Check", type("Check", (), {"Base": Base}), raising=False)
    return type("OwnBase", (Base,), {})


def test_a_sound_check_class_passes_each_time(base, logged):
    made = []

    class Good(base):
        class_id = core._Str("good")
        category = "mesh"
        sort_index = True  # a truth value is an integer

        def __init__(self):
            made.append(self)

    assert A.Check.is_valid(Good) is True
    assert A.Check.is_valid(Good) is True
    assert len(made) == 2 and made[0] is not made[1]
    assert logged() == []


def _needs_self(self):
    return core.Parameters.Block()


def _declares_bad_input():
    A.Parameters.Input.attribute("1abc")  # as an input's constructor does


def _takes_an_argument(self, value):
    pass


def _sets_check(self):
    self.check = 5


@pytest.mark.parametrize(
    "members, record",
    [
        ({"parameters": _needs_self}, "TypeError: "),
        ({"parameters": staticmethod(lambda: [])}, None),
        ({"parameters": staticmethod(_declares_bad_input)},
         'WrongAttributeName: Wrong Name for Attribute - "1abc"'),
        ({"parameters": 5}, None),
        ({"category": None}, None),
        ({"class_id": b"id"}, None),
        ({"sort_index": 1.0}, None),
        ({"scene_oriented": 1}, None),
        ({"could_be_selected": None}, None),
        ({"__init__": _takes_an_argument}, "TypeError: "),
        ({"__init__": _sets_check}, None),
        ({"result_message": None}, None),
    ],
)
def test_check_class_refused(base, logged, members, record):
    cls = type("Candidate", (base,), members)
    assert A.Check.is_valid(cls) is False
    records = logged()
    if record is None:
        assert records == []
    else:
        assert len(records) == 1 and records[0].startswith(record)


def test_check_class_must_make_a_check_base_instance(base, logged):
    outsider = type("Outsider", (), {k: v for k, v in vars(base.__mro__[1]).items()
                                     if not k.startswith("__")})
    assert A.Check.is_valid(outsider) is False
    assert A.Check.is_valid(type("Empty", (), {})) is False
    assert logged() == []


def test_check_class_whose_declaration_cannot_be_read(base, logged):
    class Meta(type):
        @property
        def long_name(cls):
            raise RuntimeError("unreadable")

    cls = Meta("Candidate", (base,), {})
    assert A.Check.is_valid(cls) is False
    assert logged() == []


@pytest.mark.parametrize("where", ["read", "call"])
def test_check_class_interrupts_pass_through(base, where):
    def interrupt(*args):
        raise KeyboardInterrupt

    if where == "read":
        meta = type("Meta", (type,), {"description": property(interrupt)})
        cls = meta("Candidate", (base,), {})
    else:
        cls = type("Candidate", (base,), {"parameters": staticmethod(interrupt)})
    with pytest.raises(KeyboardInterrupt):
        A.Check.is_valid(cls)


def test_check_class_sees_the_module_names_when_it_runs(base, monkeypatch):
    class Good(base):
        pass

    assert A.Check.is_valid(Good) is True
    monkeypatch.setattr(core.Check, "Base", type("Other", (), {}))
    assert A.Check.is_valid(Good) is False


def test_declarations():
    assert [k for k in vars(A) if not k.startswith("__")] == [
        "Check", "Parameters", "Environment", "Json"]
    assert A.Json.__qualname__ == "_Assert.Json"
    assert A.Parameters.Input.__qualname__ == "_Assert.Parameters.Input"
    for cls, name, param in [(A.Check, "is_valid", "_class"),
                             (A.Parameters.Input, "attribute", "name"),
                             (A.Environment, "is_valid", "instance"),
                             (A.Json, "clean", "data")]:
        assert isinstance(vars(cls)[name], staticmethod)
        assert str(inspect.signature(getattr(cls, name))) == f"({param})"
        assert cls.__doc__ is None
    assert core.Environment is not A.Environment
