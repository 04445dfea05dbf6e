import gc

import pytest

import core


def mask_of(*types):
    return core.Mask(core.TypeMapping({"host_%d" % i: t for i, t in enumerate(types)}))


def names(group):
    return [item.name for item in group]


ALL_TYPES = ("sceneRoot", "transform", "locator", "lodGroup", "mesh")


@pytest.mark.parametrize(
    "types, ghost, kinds",
    [
        ((), [], ["Any"]),
        (
            ("transform", "locator"),
            ["group", "locator", "group or locator"],
            ["Loc. or Group", "Locator", "Group", "Any"],
        ),
        (("transform",), ["group"], ["Group", "Any"]),
        (
            ALL_TYPES,
            ["scene root", "group", "locator", "group or locator"],
            ["Loc. or Group", "Locator", "Group", "LOD Group", "Mesh", "Any"],
        ),
    ],
)
def test_groups_are_trimmed_to_the_produced_types(types, ghost, kinds):
    mask = mask_of(*types)
    assert names(mask.Ghost) == ghost
    assert names(mask.Type) == kinds
    assert names(mask.Result) == ["Fail", "Fail & Info"]
    assert mask.Result == [["fail"], ["fail", "info"]]


def test_the_test_reads_mapping_values_not_keys():
    mask = core.Mask(core.TypeMapping({"mesh": "transform"}))
    assert "Mesh" not in names(mask.Type)
    assert names(mask.Type) == ["Group", "Any"]


def test_dropped_items_stay_members_of_their_group():
    mask = mask_of("transform")
    assert "LOD Group" not in names(mask.Type)
    assert mask.Type.LodGroup.name == "LOD Group"
    assert mask.Type.LodGroup == ["lodGroup"]


def test_fixed_items_and_their_fields():
    mask = mask_of(*ALL_TYPES)
    assert len(mask.Type.Any) == 0 and mask.Type.Any == []
    assert mask.Ghost.TransformLocator == ["locator", "transform"]
    assert mask.Type.TransformLocator == ["locator", "transform"]
    assert mask.Ghost.TransformLocator is not mask.Type.TransformLocator
    item = mask.Type.Mesh
    assert (item.name, item.attr, item.mapped) == ("Mesh", "Mesh", True)
    assert type(item.name) is core._Str and type(item.attr) is core._Str
    assert mask.Type.Any.mapped is False
    assert mask.Result.FailInfo.mapped is False
    assert all(type(c) is core._Str for group in (mask.Ghost, mask.Type) for i in group for c in i)
    assert isinstance(mask.Ghost, core.Mask.Ghost) and isinstance(mask.Ghost, core.Mask._Set)
    assert core.Mask.Ghost is not mask.Ghost


def test_every_mask_owns_its_groups_and_items():
    first, second = mask_of("mesh"), mask_of("mesh")
    assert first.Type == second.Type and first.Type is not second.Type
    assert first.Type.Mesh is not second.Type.Mesh
    first.Type.Mesh.append("changed")
    assert second.Type.Mesh == ["mesh"]


def test_an_item_without_named_arguments():
    item = core.Mask.Item("a", "b")
    assert (item.name, item.attr, item.mapped) == ("", "", False)
    assert item == ["a", "b"]
    group = core.Mask._Set(item)
    assert list(group) == [item] and group[0] is item
    assert not hasattr(group, "")


def test_item_keeps_non_text_fields_unchanged_and_ignores_other_keywords():
    item = core.Mask.Item(name=None, attr=5, mapped=0, colour="red")
    assert item.name is None and item.attr == 5 and item.mapped == 0
    with pytest.raises(AttributeError):
        item.name = "x"


def test_items_compare_as_lists_and_are_unhashable():
    a = core.Mask.Item("mesh", name="A", attr="A", mapped=True)
    b = core.Mask.Item("mesh", name="B")
    assert a == b == ["mesh"]
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        hash(core.Mask._Set())


def test_set_members_by_attr_later_item_wins_both_stay():
    first = core.Mask.Item("a", attr="X")
    second = core.Mask.Item("b", attr="X")
    group = core.Mask._Set(first, second)
    assert group.X is second
    assert list(group) == [first, second]
    with pytest.raises(AttributeError):
        group.Missing
    assert group.count(first) == 1


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: core.Mask._Set(object()), AttributeError),
        (lambda: core.Mask._Set(core.Mask.Item(attr=7)), TypeError),
        (lambda: core.Mask._Set(items=[]), TypeError),
        (lambda: core.Mask.Ghost(1), TypeError),
    ],
)
def test_building_a_group_fails(make, error):
    with pytest.raises(error):
        make()


class Failing:
    def exist(self, type):
        raise RuntimeError("host failure")


@pytest.mark.parametrize("mapping, error", [(None, AttributeError), (Failing(), RuntimeError)])
def test_a_mapping_without_a_working_exist_fails_the_mask(mapping, error):
    with pytest.raises(error):
        core.Mask(mapping)


def test_exist_is_asked_until_the_first_missing_constant():
    asked = []

    class Recorder:
        def exist(self, type):
            asked.append(str(type))
            return type == "transform"

    mask = core.Mask(Recorder())
    assert mask._mapping.__class__ is Recorder
    # Ghost: sceneRoot (no), transform (yes), locator (no), locator (no: stop)
    assert asked[:4] == ["sceneRoot", "transform", "locator", "locator"]
    assert names(mask.Ghost) == ["group"]


@pytest.fixture
def host_set_kind():
    """A host's own group kind, derived directly from Mask._Set."""

    class Special(core.Mask._Set):
        def __init__(self):
            super().__init__(
                core.Mask.Item("mesh", name="Meshes", attr="Meshes", mapped=True),
                core.Mask.Item("lodGroup", "mesh", name="Lods", attr="Lods", mapped=True),
                core.Mask.Item(name="Anything", attr="Anything"),
            )

    yield Special
    del Special
    gc.collect()


def test_a_host_set_kind_joins_every_mask_after_the_fixed_ones(host_set_kind):
    mask = mask_of("mesh")
    assert list(vars(mask)) == ["_mapping", "Ghost", "Type", "Result", "Special"]
    assert isinstance(mask.Special, host_set_kind)
    assert names(mask.Special) == ["Meshes", "Anything"]
    assert mask.Special.Lods.name == "Lods"


def test_a_host_set_kind_needing_arguments_fails_every_mask():
    class NeedsArgs(core.Mask._Set):
        def __init__(self, value):
            super().__init__()

    try:
        with pytest.raises(TypeError):
            mask_of("mesh")
    finally:
        del NeedsArgs
        gc.collect()
    assert names(mask_of("mesh").Type) == ["Mesh", "Any"]


def test_grandchildren_of_set_are_not_visited():
    class MoreGhosts(core.Mask.Ghost):
        pass

    assert "MoreGhosts" not in vars(mask_of())


def test_declared_surface():
    assert core.Mask.__doc__ == "Groups of constants for assign or filter purpose in user interface."
    assert core.Mask._Set.__doc__ is None and core.Mask.Item.__doc__ is None
    assert core.Mask._Set.__subclasses__()[:3] == [core.Mask.Ghost, core.Mask.Type, core.Mask.Result]
    assert core.Mask._Set.__qualname__ == "Mask._Set"
    assert core.TypeMapping.__doc__.endswith("scene.\n    ")
    assert "__getattribute__" in vars(core.Mask._Set)
