"""What a check module programs against.

A check module lives in a check directory. Its checks derive from `Check.Base` through a
base class of the author's own (a class deriving from `Check.Base` alone is never listed as
a check), set the class attributes below, declare their inputs in `parameters()` and report
what they find by raising `Error.ValidationError` from `check()`.

A check module imports the module itself, `import core`, and names these classes as
`core.Check.Base`, `core.Parameters.IntRange` and so on. check.pyi is for reading; type
checkers read core.pyi beside it, which holds the classes of check.pyi, constants.pyi and
host.pyi and gives the rest of the module as `Any`: put the module's folder on the checker's
path (`MYPYPATH`).
"""
from typing import Any, Iterable, Iterator, List, Optional, Tuple, overload


class Structure:
    """Containers that checks fill."""

    class NamedBuffer(list[Any]):
        """(see check.pyi stub file)

        A check's result buffer: a list of whatever the check found, with a name. Each run
        of a check gets a new, empty buffer of its own as `self.result`.
        """

        name: Any
        """The buffer's name, as given to the constructor."""

        def __init__(self, name: str = "", items: Iterable[Any] = ()) -> None:
            """A buffer called `name` holding the items of `items`, taken in one pass."""

        def clear(self) -> None:
            """Removes every item, one `pop()` at a time from the end; the name stays."""

        @property
        def length(self) -> int:
            """The number of items (read-only)."""

        def is_empty(self) -> bool:
            """True when the buffer holds no item (when `length` is zero)."""

        def has_issues(self) -> bool:
            """True when the buffer holds items: the opposite of `is_empty()`."""


class Check:
    """The check framework."""

    class Base:
        """(see check.pyi stub file)

        The base of every check. The framework makes a new instance (without arguments) for
        every run on one scene path with one parameter set, and calls `check()` at once.
        """

        class_id: str = ""
        """The check's identity: the key of its stored configuration; the first check found
        for an id is the one listed."""

        long_name: str = ""
        """The check's full title: the name of its results and timing records."""

        short_name: str = ""
        """The name of the check's row in checklists."""

        description: str = ""
        """The description shown with the check's row."""

        category: str = ""
        """The group the check is listed under, compared without regard to case; the values
        of `Constants.Check.Category` come first, in their order."""

        sort_index: int = 0
        """The check's place inside its group, ascending."""

        scene_oriented: bool = False
        """True for a check that runs once on the scene file instead of once per object."""

        could_be_fixed: bool = False
        """Set it to True during `check()` when `fix_result()` can repair what was found."""

        could_be_selected: bool = False
        """Set it to True during `check()` when `select_result()` can select what was found."""

        result: "Structure.NamedBuffer"
        """The check's result buffer; every run starts with an empty buffer of its own."""

        @staticmethod
        def parameters() -> "Parameters.Block":
            """The block that declares the check's inputs; a new, empty block by default.
            Override it as a static method without arguments."""

        def check(self, path: str, parameters: "Parameters.Block.Task") -> None:
            """Checks the object at `path` (the scene file's path for a scene-oriented check)
            with one parameter set. Return to pass; raise `Error.ValidationError` to report an
            issue; any other exception gives an "error" result. Must be overridden."""

        def fix_result(self, path: str, parameters: "Parameters.Block.Task") -> None:
            """Repairs what the last `check()` found; the check runs again afterwards."""

        def select_result(self) -> None:
            """Selects in the host scene what the last `check()` found."""

        def result_message(self) -> str:
            """A text that describes what the last `check()` found; "" by default."""

    _Classes: Any
    """The check classes found in the check directories (for core itself)."""

    _List: Any
    """A checklist, such as `api.validator.checklist.workspace` (for the plug-in)."""

    _Queue: Any
    """The validation queue, `api.validator.queue` (for the plug-in)."""


class Error:
    """The exceptions of core."""

    class ValidationError(Exception):
        """Raised by a check's `check()` to report an issue: the result is "fail", or "info"
        for a parameter set marked as information."""

    class WrongAttributeName(Exception):
        """Raised by an input whose attribute name is not made of ASCII letters, digits and
        underscores, or begins with a digit."""

        def __init__(self, name: str = "") -> None:
            """The error for the attribute name `name`."""

    class PrivateAttributeName(Exception):
        """Raised by an input whose attribute name begins with two underscores."""

        def __init__(self, name: str = "") -> None:
            """The error for the attribute name `name`."""

    class AttributeNameRepeat(Exception):
        """Two inputs of a block share an attribute name: every run of the check gives
        "error"."""

    class ParameterInputType(Exception):
        """A member of a block is not an input: every run of the check gives "error"."""

    class AccessQueueTimeout(Exception):
        """Another process held a shared file longer than the wait for it allows."""

    class NoFeedbackEmail(Exception):
        """Offered to the plug-in; core raises it nowhere."""


class Parameters:
    """The inputs that checks declare."""

    class Block:
        """(see check.pyi stub file)

        A check's declared inputs. Each parameter set of the block (a `Block.Task`) holds its
        own copies of the inputs, which a check reads as attributes named by their `attr`.
        """

        class Task:
            """One parameter set, as `check()` receives it: every input is an attribute of it,
            under the input's attribute name."""

            as_info: bool
            """True when the issues found with this set are reported as information."""

            number: int
            """The set's position in its block, counted from 1."""

            def __getattr__(self, name: str) -> "Parameters._Input":
                """The set's own copy of the input declared under the attribute name `name`:
                `parameters.limit.value` reads the `value` of the input named "limit"."""

        def __init__(self, *inputs: Any) -> None:
            """A block over `inputs`, each an input with a distinct attribute name."""

        @property
        def as_info(self) -> bool:
            """Whether new parameter sets report their issues as information (settable)."""

        @property
        def length(self) -> int:
            """The number of parameter sets (read-only)."""

        def __iter__(self) -> Iterator["Parameters.Block.Task"]:
            """The parameter sets, in order."""

    class _Input:
        """The base of every input kind, and the type under which a parameter set offers
        its inputs. It declares, typed as `Any`, every member that an input kind adds
        (`value`, `text`, `enabled`, `values()`, ...), so that a check reads them without
        naming the kind, and a name that no kind has is reported; after
        `isinstance(parameters.limit, core.Parameters.IntRange)` they have the types of that
        kind."""

        def __init__(self, attr_name: str, label: str = "", help_text: str = "") -> None:
            """An input offered under `attr_name`, with a label and a help text for whoever
            presents it."""

        @property
        def attr(self) -> str:
            """The attribute name under which a parameter set offers the input."""

        @property
        def label(self) -> str:
            """The caption for the user interface."""

        @property
        def help_text(self) -> str:
            """The longer description for the user interface."""

        @property
        def data(self) -> Any:
            """The input's stored form, a new mapping on every read."""

        def load(self, data: Any) -> None:
            """Takes the values of a stored form."""

        def clone(self) -> "Parameters._Input":
            """A new input of the same kind with the same declaration and values."""

        value: Any
        """The number of an `IntRange` or a `FloatRange`."""

        minimum: Any
        """The lower bound of an `IntRange` or a `FloatRange`."""

        maximum: Any
        """The upper bound of an `IntRange` or a `FloatRange`."""

        step: Any
        """The step of an `IntRange` or a `FloatRange`."""

        precision: Any
        """The number of digits that a `FloatRange` shows."""

        @property
        def prefix(self) -> Any:
            """The text shown before the number of an `IntRange` or a `FloatRange`."""

        @property
        def units(self) -> Any:
            """The text shown after the number of an `IntRange` or a `FloatRange`."""

        text: Any
        """The expression of a `RegEx`."""

        enabled: Any
        """Whether a `Switch` is on."""

        def values(self, *args: Any, **kwargs: Any) -> Any:
            """The texts of a `TextInputList` or a `TextMatchList`."""

        def add(self) -> Any:
            """Appends a new item to a `TextInputList`, a `TextMatchList` or an
            `IntSliceList`, and returns it."""

        def pop(self, index: Any) -> Any:
            """Removes the item at `index` from a `TextInputList`, a `TextMatchList` or an
            `IntSliceList`."""

        def __iter__(self) -> Iterator[Any]:
            """The items of a list input or a `ComboBox`, in order."""

        def __len__(self) -> int:
            """The number of items of a `TextInputList` or a `TextMatchList`."""

        def __getitem__(self, index: Any) -> Any:
            """The item at `index` (a list of them for a slice) of a `TextInputList` or a
            `TextMatchList`."""

        def set_selected(self, item: Any) -> Any:
            """Selects `item` of a `ComboBox`."""

        def get_selected(self, text: Any = False) -> Any:
            """The selected item of a `ComboBox`, or its text when `text` is true."""

        @property
        def current_index(self) -> Any:
            """The position of the selected item of a `ComboBox`."""

    class IntRange(_Input):
        """(see check.pyi stub file)

        A whole number between `minimum` and `maximum`; a check reads `value`."""

        value: int
        """The configured number."""

        minimum: int
        """The lower bound."""

        maximum: int
        """The upper bound."""

        step: int
        """The step by which whoever presents the input changes the number."""

        def __init__(self, attr_name: str, minimum: int = 0, maximum: int = 100, step: int = 1,
                     value: int = 50, prefix: str = "", units: str = "", label: str = "",
                     help_text: str = "") -> None:
            """An integer input offered under `attr_name`; the bounds, step, prefix, units,
            label and help text are for whoever presents it."""

        @property
        def attr(self) -> str:
            """The attribute name under which a parameter set offers the input."""

        @property
        def prefix(self) -> str:
            """The text shown before the number."""

        @property
        def units(self) -> str:
            """The text shown after the number."""

    class FloatRange(_Input):
        """(see check.pyi stub file)

        A fractional number between `minimum` and `maximum`; a check reads `value`."""

        value: float
        """The configured number."""

        minimum: float
        """The lower bound."""

        maximum: float
        """The upper bound."""

        step: float
        """The step by which whoever presents the input changes the number."""

        precision: int
        """The number of digits shown."""

        def __init__(self, attr_name: str, minimum: float = 0.0, maximum: float = 1.0,
                     step: float = 0.05, precision: int = 2, value: float = 0.5,
                     prefix: str = "", units: str = "", label: str = "",
                     help_text: str = "") -> None:
            """A floating-point input offered under `attr_name`; `precision` is the number of
            digits shown."""

        @property
        def prefix(self) -> str:
            """The text shown before the number."""

        @property
        def units(self) -> str:
            """The text shown after the number."""

    class RegEx(_Input):
        """(see check.pyi stub file)

        A regular expression; a check reads `text`."""

        text: str
        """The configured expression."""

        def __init__(self, attr_name: str, text: str = ".+", label: str = "",
                     help_text: str = "") -> None:
            """A regular-expression input offered under `attr_name`."""

    class TextInputList(_Input):
        """(see check.pyi stub file)

        A list of texts that can each be switched on or off."""

        def __init__(self, attr_name: str, items: Iterable["Parameters.TextInput"] = (),
                     help_text: str = "") -> None:
            """A list input offered under `attr_name`, holding `items`."""

        def values(self, enabled: bool = True) -> Tuple[str, ...]:
            """The texts of the switched-on items, or of every item when `enabled` is false."""

        def add(self) -> "Parameters.TextInput":
            """Appends a new, empty item that is switched off, and returns it."""

        def pop(self, index: int) -> None:
            """Removes the item at `index`."""

        def __iter__(self) -> Iterator["Parameters.TextInput"]:
            """The items, in order."""

        def __len__(self) -> int:
            """The number of items."""

        @overload
        def __getitem__(self, index: int) -> "Parameters.TextInput":
            """The item at `index`."""

        @overload
        def __getitem__(self, index: slice) -> List["Parameters.TextInput"]:
            """The items of the slice `index`, as a list."""

    class TextInput:
        """(see check.pyi stub file)

        One switchable text of a `TextInputList`."""

        text: str
        """The text."""

        enabled: bool
        """Whether the text is switched on."""

        def __init__(self, text: str = "", enabled: bool = False) -> None:
            """An item holding `text`, switched on when `enabled` is true."""

    class TextMatchList(_Input):
        """(see check.pyi stub file)

        A list of texts."""

        def __init__(self, attr_name: str, items: Iterable["Parameters.TextMatch"] = (),
                     help_text: str = "") -> None:
            """A list input offered under `attr_name`, holding `items`."""

        def values(self) -> Tuple[str, ...]:
            """The texts of every item, in order."""

        def add(self) -> "Parameters.TextMatch":
            """Appends a new, empty item, and returns it."""

        def pop(self, index: int) -> None:
            """Removes the item at `index`."""

        def __iter__(self) -> Iterator["Parameters.TextMatch"]:
            """The items, in order."""

        def __len__(self) -> int:
            """The number of items."""

        @overload
        def __getitem__(self, index: int) -> "Parameters.TextMatch":
            """The item at `index`."""

        @overload
        def __getitem__(self, index: slice) -> List["Parameters.TextMatch"]:
            """The items of the slice `index`, as a list."""

    class TextMatch:
        """(see check.pyi stub file)

        One text of a `TextMatchList`."""

        text: str
        """The text."""

        def __init__(self, text: str = "") -> None:
            """An item holding `text`."""

    class Switch(_Input):
        """(see check.pyi stub file)

        An on/off switch; a check reads `enabled`."""

        enabled: bool
        """Whether the switch is on."""

        def __init__(self, attr_name: str, enabled: bool = False, label: str = "",
                     help_text: str = "") -> None:
            """A switch offered under `attr_name`."""

    class ComboBox(_Input):
        """(see check.pyi stub file)

        A choice of one item among several."""

        class Item:
            """(see check.pyi stub file)

            One choice of a `ComboBox`."""

            def __init__(self, attr_name: str, text: str = "", selected: bool = False) -> None:
                """A choice named `attr_name`, shown as `text`, selected when `selected`."""

            @property
            def attr(self) -> str:
                """The choice's name."""

            @property
            def text(self) -> str:
                """The text shown for the choice."""

            @property
            def selected(self) -> bool:
                """Whether the choice is the selected one."""

        def __init__(self, attr_name: str, items: Iterable["Parameters.ComboBox.Item"],
                     label: str = "", help_text: str = "") -> None:
            """A choice input offered under `attr_name` over `items`."""

        def __iter__(self) -> Iterator["Parameters.ComboBox.Item"]:
            """The items, in order."""

        def set_selected(self, item: "Parameters.ComboBox.Item") -> None:
            """Selects `item`, one of the box's items, and no other."""

        def get_selected(self, text: bool = False) -> Any:
            """The selected item, or its text when `text` is true."""

        @property
        def current_index(self) -> int:
            """The position of the selected item, counted from 0."""

        def __getattr__(self, name: str) -> "Parameters.ComboBox.Item":
            """The item named `name`, unless a member of the box has that name."""

    class IntSlice:
        """(see check.pyi stub file)

        An interval of whole numbers: the `IntRange`s `start` and `stop`."""

        start: "Parameters.IntRange"
        """The start of the interval; read its `value`."""

        stop: "Parameters.IntRange"
        """The end of the interval; read its `value`."""

        def __init__(self, start: "Parameters.IntRange", stop: "Parameters.IntRange") -> None:
            """An interval from `start` to `stop`."""

    class IntSliceList(_Input):
        """(see check.pyi stub file)

        A list of intervals whose bounds come from a template interval."""

        def __init__(self, attr_name: str, default: "Parameters.IntSlice",
                     items: Iterable["Parameters.IntSlice"] = (), help_text: str = "") -> None:
            """A list input offered under `attr_name`; `default` gives every interval's bounds
            and the values of a new one."""

        def add(self) -> "Parameters.IntSlice":
            """Appends a new interval with the bounds and values of the template, and
            returns it."""

        def pop(self, index: int) -> None:
            """Removes the interval at `index`."""

        def __iter__(self) -> Iterator["Parameters.IntSlice"]:
            """The intervals, in order."""

    Group: Any
    """A group of an exporter's options (for the plug-in)."""

    Options: Any
    """An exporter's option set, handed to `Api` as `export_options` (for the plug-in)."""
