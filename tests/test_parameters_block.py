"""Parameter blocks and their tasks."""
import inspect

import pytest

from core import Error, Parameters

P = Parameters


class Percent(P.IntRange):
    """A check author's input kind that stores its value as a fraction."""

    @property
    def data(self):
        return {"fraction": self.value / 100}

    def load(self, data):
        self.value = round(data.get("fraction", 0.5) * 100)

    def clone(self):
        return Percent(self.attr, value=self.value, label=self.label)


class NameCheck:
    """Stands in for a check class: declares its block with keyword arguments."""

    @staticmethod
    def parameters():
        return P.Block(
            P.IntRange(attr_name="limit", minimum=0, maximum=10, value=3, label="Limit"),
            P.Switch(attr_name="strict", enabled=True, help_text="Stop at the first issue"),
            Percent(attr_name="share", value=20),
            P.ComboBox(
                attr_name="mode",
                items=[
                    P.ComboBox.Item(attr_name="fast", text="Fast"),
                    P.ComboBox.Item(attr_name="full", text="Full", selected=True),
                ],
            ),
            P.TextInputList(attr_name="names", items=[P.TextInput(text="a", enabled=True)]),
        )

    def check(self, path, parameters):
        if parameters.limit.value > 5 and parameters.strict.enabled:
            raise Error.ValidationError()


DECLARED = {
    "limit": {"value": 3},
    "strict": {"enabled": True},
    "share": {"fraction": 0.2},
    "mode": {"selected_attr": "full"},
    "names": [{"text": "a", "enabled": True}],
}


@pytest.fixture
def block():
    return NameCheck.parameters()


def numbers(block):
    return [task.number for task in block]


def test_check_author_block_defaults_and_tasks(block):
    assert block.defaults == [{"as_info": False, "state": DECLARED}]
    block.load([{"state": {"limit": {"value": 8}, "share": {"fraction": 0.5}}}, {}])
    first, second = block
    assert block.length == len(block) == 2 and numbers(block) == [1, 2]
    assert first.limit.value == 8 and first.share.value == 50 and type(first.share) is Percent
    assert first.mode.get_selected().attr == "full" and first.names.values() == ("a",)
    assert second.data == {"as_info": False, "state": DECLARED}
    assert block.data == [
        {"as_info": False, "state": dict(DECLARED, limit={"value": 8}, share={"fraction": 0.5})},
        {"as_info": False, "state": DECLARED},
    ]
    with pytest.raises(Error.ValidationError):
        NameCheck().check("|a", first.clone())
    NameCheck().check("|a", second.clone())


def test_tasks_work_on_clones_of_the_declared_inputs(block):
    block.load(None)
    block.append_task()
    first, second = block
    declared = block._inputs[0]
    assert first.limit is not declared and first.limit is not second.limit
    first.limit.value = 9
    assert declared.value == 3 and second.limit.value == 3
    assert [i.attr for i in first] == ["limit", "strict", "share", "mode", "names"]


def test_block_without_members():
    block = P.Block()
    assert block.empty is True and block.complex is False and block.as_info is False
    assert block.defaults == [{"as_info": False, "state": {}}]
    block.load(None)
    (task,) = block
    assert task.number == 1 and task.state == {} and task.data == block.defaults[0]


@pytest.mark.parametrize("data", [None, [], {}, "", [{}]])
def test_empty_stored_forms_give_one_default_task(block, data):
    block.as_info = True
    block.load(data)
    (task,) = block
    assert task.number == 1 and task.as_info is True and task.state == DECLARED


def test_as_info_of_entries_is_kept_unchanged_and_setters_store_truth(block):
    block.load([{"as_info": "yes"}, {"as_info": 0}])
    assert [t.as_info for t in block] == ["yes", 0]
    assert [entry["as_info"] for entry in block.data] == ["yes", 0]
    block.as_info = 1
    block.complex = []
    assert block.as_info is True and block.complex is False


def test_block_as_info_affects_only_later_tasks(block):
    block.load(None)
    block.as_info = True
    appended = block.append_task()
    assert block.defaults[0]["as_info"] is True
    assert [t.as_info for t in block] == [False, True] and appended.number == 2
    block.load([{"state": {}}])
    assert [t.as_info for t in block] == [True]


def test_unknown_input_in_state_is_recorded_and_stops_the_load(block):
    block.load([{"state": {"missing": {"value": 1}, "limit": {"value": 9}}}])
    (task,) = block
    assert len(task._load_exceptions) == 1
    with pytest.raises(AttributeError) as caught:
        task.assert_no_errors()
    assert caught.value is task._load_exceptions[0]
    assert task.limit.value == 3 and task.data["state"] == DECLARED


def test_pairs_before_a_failing_input_load_are_kept(block):
    block.load([{"state": {"limit": {"value": 9}, "names": 5, "strict": {"enabled": False}}}])
    (task,) = block
    assert task.limit.value == 9 and task.strict.enabled is True
    with pytest.raises(TypeError):
        task.assert_no_errors()


@pytest.mark.parametrize("state", [None, 5, ["limit"]])
def test_a_state_that_is_no_mapping_is_recorded(block, state):
    block.load([{"state": state}])
    (task,) = block
    with pytest.raises(AttributeError):
        task.assert_no_errors()
    assert task.state == DECLARED


def test_partial_state_keeps_the_declared_values(block):
    block.load([{"state": {"strict": {"enabled": False}}}])
    (task,) = block
    assert task.state == dict(DECLARED, strict={"enabled": False})
    task.assert_no_errors()


def test_repeated_attribute_names_are_recorded_by_every_task():
    block = P.Block(P.IntRange("a", value=1), P.IntRange("a", value=2))
    assert block.defaults[0]["state"] == {"a": {"value": 2}}
    block.load([{}, {}])
    for task in block:
        with pytest.raises(Error.AttributeNameRepeat) as caught:
            task.assert_no_errors()
        assert str(caught.value) == "Attribute Name Repeat"
        assert task.state == {} and task.data["state"] == {}
        assert task.a.value == 1  # the input before the fault stays an attribute


def test_member_that_clones_into_no_input():
    block = P.Block(P.TextInput("t"), P.IntRange("later"))
    assert block.defaults[0]["state"] == {"later": {"value": 50}}
    block.load(None)
    (task,) = block
    with pytest.raises(Error.ParameterInputType) as caught:
        task.assert_no_errors()
    assert str(caught.value) == "Used Wrong Class Type in Parameter Block"
    assert not hasattr(task, "later") and len(list(task)) == 2


def test_build_error_is_raised_before_load_errors():
    block = P.Block(P.Switch("a"), P.Switch("a"))
    block.load([{"state": {"a": {"enabled": True}}}])
    (task,) = block
    assert len(task._load_exceptions) == 1 and isinstance(task._load_exceptions[0], AttributeError)
    with pytest.raises(Error.AttributeNameRepeat):
        task.assert_no_errors()


def test_member_without_clone():
    block = P.Block(P.Switch("a"), "text")
    assert block.defaults[0]["state"] == {"a": {"enabled": False}}
    with pytest.raises(AttributeError):
        block.load(None)
    with pytest.raises(AttributeError):
        block.append_task()
    assert block.length == 0
    # With tasks in place: append_task leaves them, load has removed them first.
    block._inputs = block._inputs[:1]
    block.load([{}, {}])
    block._inputs += (3,)
    with pytest.raises(AttributeError):
        block.append_task()
    assert block.length == 2
    with pytest.raises(AttributeError):
        block.load(None)
    assert block.length == 0


def test_members_whose_data_fails():
    with pytest.raises(NotImplementedError):
        P.Block(P._Input("a"))

    class Broken(P.Switch):
        @property
        def data(self):
            raise KeyError("broken")

    with pytest.raises(KeyError):
        P.Block(Broken("a"))


def test_entries_that_are_no_mappings(block):
    with pytest.raises(AttributeError):
        block.load([{}, "entry"])
    assert numbers(block) == [0]
    with pytest.raises(AttributeError):
        block.load({"state": {}})
    with pytest.raises(TypeError):
        block.load(5)


def test_remove_task_by_identity(block):
    block.load([{}, {}, {}])
    first, second, third = block
    other = NameCheck.parameters()
    other.load(None)
    block.remove_task(list(other)[0])
    assert numbers(block) == [1, 2, 3]
    block.remove_task(first)
    assert list(block) == [second, third] and numbers(block) == [1, 2]
    block.remove_task(first)
    assert block.length == 2


def test_append_task_numbers_and_defaults(block):
    block.load([{"state": {"limit": {"value": 9}}}, {}])
    task = block.append_task()
    assert task.number == 3 and task.state == DECLARED and list(block)[-1] is task


def test_task_clone(block):
    block.load([{"as_info": True, "state": {"limit": {"value": 7}, "nope": {}}}])
    (task,) = block
    copy = task.clone()
    assert copy.number == 0 and copy.as_info is True and copy.state == task.state
    assert copy.limit is not task.limit
    with pytest.raises(AttributeError):
        copy.assert_no_errors()
    # the copy's own load of the task's state succeeded; the source's error is carried over
    assert copy._load_exceptions == task._load_exceptions
    clean = P.Block(P.Switch("a"))
    clean.load(None)
    list(clean)[0].clone().assert_no_errors()


def test_task_clone_of_a_failed_build_records_the_same_kind():
    block = P.Block(P.TextInput())
    block.load(None)
    copy = list(block)[0].clone()
    with pytest.raises(Error.ParameterInputType):
        copy.assert_no_errors()


def test_block_clone(block):
    block.as_info = True
    block.complex = True
    block.load(None)
    copy = block.clone()
    assert copy.as_info is True and copy.complex is True
    assert copy.defaults == block.defaults and copy.length == 0
    assert copy._inputs == block._inputs


def test_reset(block):
    block.load([{}, {}])
    tasks = block._tasks
    block.reset()
    assert block.length == 0 and block.data == [] and block._tasks is tasks
    block.load(block.data)
    assert block.length == 1


def test_defaults_hand_out_a_copy(block):
    block.defaults[0]["state"]["limit"]["value"] = 99
    block.defaults[0]["state"].clear()
    assert block.defaults[0]["state"] == DECLARED
    block.load(None)
    assert list(block)[0].limit.value == 3


def test_block_takes_no_named_arguments():
    with pytest.raises(TypeError):
        P.Block(inputs=[])


def test_task_constructed_directly():
    task = P.Block.Task([P.Switch("a"), P.IntRange("b")], as_info="info")
    assert task.as_info == "info" and task.number == 0 and task.state == {
        "a": {"enabled": False}, "b": {"value": 50}}
    task.load({"b": {"value": 1}})
    task.load({"a": 1})
    assert task.b.value == 1 and len(task._load_exceptions) == 1


@pytest.mark.parametrize("name", ["number", "as_info", "clone", "data", "_table", "load"])
def test_inputs_named_like_a_task_member_are_refused(name):
    block = P.Block(P.Switch(name))
    block.load(None)
    (task,) = block
    with pytest.raises(AttributeError, match="taken by the parameter task"):
        task.assert_no_errors()
    assert task.number == 1 and task.clone().number == 0 and task.state == {}


def test_names_taken_follow_changes_of_the_class():
    """Whether a name is a member is answered for the class as it is at each build."""

    class Tagged(P.Block.Task):
        pass

    def refused():
        task = Tagged([P.Switch("flag")])
        try:
            task.assert_no_errors()
        except AttributeError:
            return True
        return False

    assert not refused()
    Tagged.flag = None
    assert refused()
    del Tagged.flag
    assert not refused()
    P.Block.Task.flag = None  # a base of the class
    try:
        assert refused()
    finally:
        del P.Block.Task.flag
    assert not refused()


def test_errors_outside_the_exception_family_pass_through():
    class Stop(BaseException):
        pass

    class Halting(P.Switch):
        def load(self, data):
            raise Stop()

        def clone(self):
            return Halting(self.attr)

    block = P.Block(Halting("a"))
    with pytest.raises(Stop):
        block.load([{"state": {"a": {}}}])


def test_declared_surface():
    assert P.Block.__doc__ == "(see check.pyi stub file)" and P.Block.Task.__doc__ is None
    assert str(inspect.signature(P.Block.__init__)) == "(self, *inputs)"
    assert str(inspect.signature(P.Block.Task.__init__)) == "(self, inputs, as_info=False)"
    assert isinstance(vars(P.Block)["_get_state"], staticmethod)
    assert P.Block._get_state([P.Switch("a"), "x", 3]) == {"a": {"enabled": False}}
    members = [k for k in vars(P.Block) if k not in ("__module__", "__doc__")]
    assert members[:3] == ["Task", "defaults", "data"]
    with pytest.raises(AttributeError):
        P.Block().length = 3


def test_a_mapping_like_state_is_unpacked_pair_by_pair(block):
    class State:
        def items(self):
            return [("limit", {"value": 9}), ("strict", {}, "extra"), ("share", {})]

    block.load([{"state": State()}])
    (task,) = block
    assert task.limit.value == 9 and task.share.value == 20
    with pytest.raises(ValueError):
        task.assert_no_errors()
