"""The stub files beside the built module hold what the loaded module offers, and a type
checker accepts a check written as checks are (`import core`) and reports its mistakes."""
import ast
import inspect
import shutil
from pathlib import Path

import pytest

import core
from conftest import ROOT
from support.typecheck import reported, run_mypy, write_mistakes

# The stubs to read, and the text that the module's classes described there carry as
# their docstring.
POINTERS = {"check.pyi": "(see check.pyi stub file)",
            "constants.pyi": "(see constants.pyi stub file)"}
READ = [*POINTERS, "host.pyi"]     # the stubs to read, of which core.pyi is made
STUBS = [*READ, "core.pyi"]

# Static methods that core asks the instance for, typed as ordinary methods so that a host's
# override of either kind passes: (class, name).
ASKED_OF_INSTANCES = {(core.Scene.Operator, "selection_manager")}


def input_kinds():
    """The classes of `Parameters` that derive from the input base."""
    P = core.Parameters
    return [value for value in vars(P).values()
            if inspect.isclass(value) and issubclass(value, P._Input) and value is not P._Input]


def instance_of(cls):
    """An instance, for the attributes that only instances carry."""
    P = core.Parameters
    if cls is P.IntSlice:
        return cls(P.IntRange("start"), P.IntRange("stop"))
    if cls is P.Block.Task:
        block = P.Block()
        block.load([])
        return next(iter(block))
    if cls is P.ComboBox:
        return cls("x", [cls.Item("first")])
    if cls is P.IntSliceList:
        return cls("x", instance_of(P.IntSlice))
    if cls is core.Scene._Buffer.DataBucket:
        return cls(core.Scene._Buffer.DataJoint())
    if issubclass(cls, P._Input):
        return cls("x")
    return cls()


def members(tree):
    """(dotted path, class, node) of every class and member the stub declares."""
    def walk(body, owner, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                cls = getattr(owner, node.name)
                yield prefix + node.name, owner, node
                yield from walk(node.body, cls, prefix + node.name + ".")
            elif isinstance(node, ast.FunctionDef) and node.name == "__getattr__":
                continue  # what it stands for is held against the module on its own
            elif isinstance(node, (ast.FunctionDef, ast.AnnAssign)):
                yield prefix + (node.name if isinstance(node, ast.FunctionDef)
                                else node.target.id), owner, node
    yield from walk(tree.body, core, "")


def plain_signature(node):
    """The signature of a stub function, without annotations."""
    node = ast.parse(ast.unparse(node)).body[0]
    for arg in node.args.args + node.args.kwonlyargs + [node.args.vararg, node.args.kwarg]:
        if arg is not None:
            arg.annotation = None
    node.returns, node.decorator_list, node.body = None, [], [ast.Pass()]
    namespace = {}
    exec(compile(ast.fix_missing_locations(ast.Module([node], [])), "<stub>", "exec"), namespace)
    return inspect.signature(namespace[node.name])


def offers(owner, name, node, loose=False):
    """Whether the class `owner` (or its instances) has the member `name` as the stub's
    `node` declares it. With `loose`, a method declared as taking `*args, **kwargs` stands
    for a method of any parameters."""
    if isinstance(node, ast.AnnAssign):
        if node.value is not None:
            return hasattr(owner, name) and getattr(owner, name) == ast.literal_eval(node.value)
        return hasattr(owner, name) or hasattr(instance_of(owner), name)
    member = inspect.getattr_static(owner, name, None)
    decorators = [ast.unparse(d) for d in node.decorator_list]
    if "property" in decorators:
        return isinstance(member, property)
    if "staticmethod" in decorators:
        if not isinstance(member, staticmethod):
            return False
        member = member.__func__
    if member is None or isinstance(member, property):
        return False
    declared = plain_signature(node)
    if isinstance(member, staticmethod) and (owner, name) in ASKED_OF_INSTANCES:
        unbound = list(declared.parameters.values())[1:]
        return str(inspect.signature(member.__func__)) == str(declared.replace(parameters=unbound))
    kinds = [parameter.kind for parameter in declared.parameters.values()][1:]
    if loose and kinds == [inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD]:
        return callable(member)
    return str(inspect.signature(member)) == str(declared)


def documented(tree):
    """Names of the stub's classes, functions and attributes without a docstring."""
    missing = []
    for parent in ast.walk(tree):
        body = getattr(parent, "body", None)
        if not isinstance(body, list):
            continue
        for index, node in enumerate(body):
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not ast.get_docstring(node):
                missing.append(node.name)
            if isinstance(node, ast.AnnAssign):
                after = body[index + 1] if index + 1 < len(body) else None
                if not (isinstance(after, ast.Expr) and isinstance(after.value, ast.Constant)
                        and isinstance(after.value.value, str)):
                    missing.append(node.target.id)
    return missing


def read_stub(name):
    path = Path(core.__file__).with_name(name)
    assert path.is_file(), "the stub file is installed beside the module"
    return ast.parse(path.read_text(encoding="utf-8"))


@pytest.fixture(params=STUBS)
def stub(request):
    return request.param, read_stub(request.param)


def test_every_stub_member_exists_with_its_signature(stub):
    _, tree = stub
    input_base = core.Parameters._Input
    for path, owner, node in members(tree):
        name = path.rsplit(".", 1)[-1]
        if isinstance(node, ast.ClassDef):
            cls = getattr(owner, name)
            assert inspect.isclass(cls), path
            stub_bases = [ast.unparse(base.value if isinstance(base, ast.Subscript) else base)
                          .rsplit(".", 1)[-1] for base in node.bases]  # list[Any] is the list type
            assert (stub_bases or ["object"]) == [base.__name__ for base in cls.__bases__], path
            continue
        if owner is input_base and name not in vars(input_base):
            # declared on the base for the kinds that have it: at least one of them does
            assert any(offers(kind, name, node, loose=True) for kind in input_kinds()), path
            continue
        assert offers(owner, name, node), path


def test_each_input_kind_is_declared_with_its_members_and_the_base_with_theirs():
    """A check reads an input's members through the input base until it narrows the type to
    the input's kind: the stub declares every member that a kind has on the kind, and every
    member that a kind declares on the base as well."""
    P = core.Parameters
    parameters = next(node for node in read_stub("check.pyi").body
                      if isinstance(node, ast.ClassDef) and node.name == "Parameters")
    classes = {node.name: node for node in parameters.body if isinstance(node, ast.ClassDef)}

    def declared(node, *types):
        return {child.name if hasattr(child, "name") else child.target.id
                for child in node.body if isinstance(child, types)}

    def public(name):   # protocol methods count, those that every object has do not
        dunder = name.startswith("__") and name.endswith("__")
        return not name.startswith("_") or dunder and not hasattr(object, name)

    on_base = declared(classes["_Input"], ast.FunctionDef, ast.AnnAssign)
    inherited = {name for name in on_base if name in vars(P._Input)}
    for kind in input_kinds():
        node = classes[kind.__name__]
        on_kind = declared(node, ast.FunctionDef, ast.AnnAssign) - {"__init__", "__getattr__"}
        assert sorted(on_kind - on_base) == [], kind.__name__
        instance = instance_of(kind)
        offered = {name for name in {*vars(kind), *vars(instance)} if public(name)
                   and not isinstance(getattr(instance, name), P.ComboBox.Item)}  # by item name
        nested = declared(node, ast.ClassDef)
        assert sorted(offered - on_kind - nested - inherited) == [], kind.__name__


def test_every_stub_member_says_what_it_is_for(stub):
    _, tree = stub
    assert documented(tree) == []


@pytest.mark.parametrize("name", sorted(POINTERS))
def test_every_class_that_points_to_a_stub_is_in_it(name):
    tree = read_stub(name)
    declared = {path for path, _, node in members(tree) if isinstance(node, ast.ClassDef)}
    pointing = set()

    def walk(cls, prefix):
        for key, value in vars(cls).items():
            if inspect.isclass(value) and value.__qualname__ == prefix + key:
                if value.__doc__ == POINTERS[name]:
                    pointing.add(prefix + key)
                walk(value, prefix + key + ".")

    for key, value in vars(core).items():
        if inspect.isclass(value) and value.__module__ == "core":
            if value.__doc__ == POINTERS[name]:
                pointing.add(key)
            walk(value, key + ".")
    assert pointing and pointing <= declared


def test_core_stub_holds_the_classes_of_the_stubs_to_read():
    """core.pyi, what type checkers read for `import core`, declares exactly what the three
    stubs to read declare, and gives every other module member through `__getattr__`."""
    classes = {node.name: ast.dump(node) for node in read_stub("core.pyi").body
               if isinstance(node, ast.ClassDef)}
    expected = {node.name: ast.dump(node) for name in READ
                for node in read_stub(name).body if isinstance(node, ast.ClassDef)}
    assert classes == expected
    functions = [node.name for node in read_stub("core.pyi").body
                 if isinstance(node, ast.FunctionDef)]
    assert functions == ["__getattr__"]


def test_every_member_of_a_declared_namespace_is_declared():
    """A namespace the stub declares (a class of classes and values: `Check`, `Parameters`,
    `Error`, the `Constants` groups, ...) lists all its classes, so that a type checker
    never refuses one."""
    missing = []

    def walk(node, cls, prefix):
        declared = {child.name if isinstance(child, ast.ClassDef) else child.target.id
                    for child in node.body if isinstance(child, (ast.ClassDef, ast.AnnAssign))}
        if not any(inspect.isroutine(value) for value in vars(cls).values()):
            missing.extend(prefix + key for key, value in vars(cls).items()
                           if inspect.isclass(value) and value.__qualname__ == prefix + key
                           and key not in declared)
        for child in node.body:
            if isinstance(child, ast.ClassDef):
                walk(child, getattr(cls, child.name), prefix + child.name + ".")

    for node in read_stub("core.pyi").body:
        if isinstance(node, ast.ClassDef):
            walk(node, getattr(core, node.name), node.name + ".")
    assert missing == []


def test_a_task_offers_its_inputs_as_attributes_of_the_input_base_type():
    """What the stub's `Task.__getattr__` and `ComboBox.__getattr__` stand for."""
    P = core.Parameters
    block = P.Block(P.IntRange("limit", value=7), P.Switch("strict"),
                    P.TextInputList("names", [P.TextInput("a", True)]),
                    P.ComboBox("mode", [P.ComboBox.Item("fast", "Fast")]))
    block.load([])
    task = next(iter(block))
    assert isinstance(task.limit, P._Input) and task.limit.value == 7
    assert isinstance(task.strict, P._Input) and task.strict.enabled is False
    assert list(task.names.values()) == ["a"]
    assert isinstance(task.mode.fast, P.ComboBox.Item) and task.mode.fast.text == "Fast"
    assert len(input_kinds()) == 8


# -- a type checker over checks written as checks are -------------------------------------

GOOD_CHECK = '''
import core


class StudioCheck(core.Check.Base):
    """The studio's own base: not a check itself."""

    def fail(self, *offenders: str) -> None:
        self.result.extend(offenders)
        raise core.Error.ValidationError()

    def result_message(self) -> str:
        return ", ".join(str(item) for item in self.result)


class TriangleBudget(StudioCheck):
    class_id = "triangle_budget"
    long_name = "Triangle Budget"
    short_name = "Triangles"
    description = "A mesh stays within the triangle limit."
    category = core.Constants.Check.Category.Mesh
    sort_index = 2

    @staticmethod
    def parameters() -> core.Parameters.Block:
        return core.Parameters.Block(
            core.Parameters.IntRange("limit", minimum=0, maximum=100000, value=5000),
            core.Parameters.Switch("strict", enabled=True, label="Strict"),
            core.Parameters.TextInputList("names", [core.Parameters.TextInput("LOD", True)]),
            core.Parameters.ComboBox("mode", [core.Parameters.ComboBox.Item("fast", "Fast"),
                                              core.Parameters.ComboBox.Item("full", "Full")]))

    def check(self, path: str, parameters: core.Parameters.Block.Task) -> None:
        triangles = len(path)
        if parameters.strict.enabled and triangles > parameters.limit.value:
            self.could_be_fixed = True
            self.fail("%d triangles over %d" % (triangles, parameters.limit.value))
        limit, strict = parameters.limit, parameters.strict
        if isinstance(limit, core.Parameters.IntRange) and limit.value > limit.maximum:
            self.fail(limit.prefix + str(limit.value - limit.maximum) + limit.units)
        if isinstance(strict, core.Parameters.Switch) and not strict.enabled:
            return
        names = parameters.names
        if isinstance(names, core.Parameters.TextInputList):
            for item in names:
                if item.enabled and item.text not in path:
                    self.fail(item.text)
            if len(names) > 1 and not names[0].enabled:
                self.fail(*(item.text for item in names[1:]))
        mode = parameters.mode
        if isinstance(mode, core.Parameters.ComboBox) and mode.full.selected:
            self.result.append("%s, choice %d" % (mode.get_selected(text=True), mode.current_index))
        if parameters.as_info and parameters.number > 1:
            raise core.Error.ValidationError("reported as information")

    def fix_result(self, path: str, parameters: core.Parameters.Block.Task) -> None:
        self.result.clear()
'''

# (name, text in GOOD_CHECK, its replacement, what the type checker says about it)
MISTAKES = [
    ("class_id_not_text", 'class_id = "triangle_budget"', "class_id = 7",
     'base class "Base" defined the type as "str"'),
    ("sort_index_not_int", "sort_index = 2", 'sort_index = "2"',
     'base class "Base" defined the type as "int"'),
    ("check_without_parameters",
     "def check(self, path: str, parameters: core.Parameters.Block.Task) -> None:",
     "def check(self, path: str) -> None:",
     'Signature of "check" incompatible with supertype "Base"'),
    ("parameters_not_static", "@staticmethod\n    def parameters() -> core.Parameters.Block:",
     "def parameters(self) -> core.Parameters.Block:",
     'Signature of "parameters" incompatible with supertype "Base"'),
    ("parameters_not_a_block", "def parameters() -> core.Parameters.Block:",
     "def parameters() -> list[core.Parameters.IntRange]:",
     'incompatible with return type "Block" in supertype "Base"'),
    ("int_input_given_a_float", "value=5000)", "value=5000.0)",
     'Argument "value" to "IntRange" has incompatible type "float"; expected "int"'),
    ("text_item_given_a_number", 'core.Parameters.TextInput("LOD", True)',
     "core.Parameters.TextInput(5, True)",
     'Argument 1 to "TextInput" has incompatible type "int"; expected "str"'),
    ("error_class_misspelt", "raise core.Error.ValidationError()",
     "raise core.Error.ValidatonError()", 'has no attribute "ValidatonError"'),
    ("category_misspelt", "core.Constants.Check.Category.Mesh",
     "core.Constants.Check.Category.Meshes", 'has no attribute "Meshes"'),
    ("flag_not_bool", "self.could_be_fixed = True", 'self.could_be_fixed = "yes"',
     'Incompatible types in assignment (expression has type "str", variable has type "bool")'),
    ("buffer_member_misspelt", "self.result.extend(offenders)", "self.result.extnd(offenders)",
     '"NamedBuffer" has no attribute "extnd"'),
    ("input_name_compared_as_number", "triangles > parameters.limit.value",
     "triangles > parameters.limit.attr", 'Unsupported operand types for > ("int" and "str")'),
    ("input_member_misspelt", "triangles > parameters.limit.value",
     "triangles > parameters.limit.valeu", '"_Input" has no attribute "valeu"'),
    ("narrowed_input_member_misspelt", "limit.value > limit.maximum",
     "limit.valeu > limit.maximum", '"IntRange" has no attribute "valeu"'),
    ("switch_member_misspelt", "parameters.strict.enabled and",
     "parameters.strict.enabeld and", '"_Input" has no attribute "enabeld"'),
    ("narrowed_switch_member_misspelt", "not strict.enabled", "not strict.enabeld",
     '"Switch" has no attribute "enabeld"'),
    ("narrowed_number_added_to_text", "str(limit.value - limit.maximum)",
     "limit.value - limit.maximum", 'Unsupported operand types for + ("str" and "int")'),
]

@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """One mypy run, strict, over the correct check and one copy of it per mistake."""
    folder = tmp_path_factory.mktemp("typed_checks")
    files = write_mistakes(folder, "good_check.py", GOOD_CHECK, MISTAKES)
    return run_mypy(files, folder, folder / "cache", "--strict")


def test_mypy_accepts_a_check_written_with_import_core(mypy_errors):
    assert mypy_errors.get("good_check.py", []) == []
    assert "core.pyi" not in mypy_errors   # the stub itself passes the strict mode


@pytest.mark.parametrize("name, old, new, said", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_mypy_reports_each_mistake(mypy_errors, name, old, new, said):
    assert reported(mypy_errors, f"{name}.py", said), mypy_errors.get(f"{name}.py")


# A misspelt member in each annotated check of the example, of an input, of the check or of
# the host's scene: (module, text, its replacement, what the type checker says about it).
EXAMPLE_MISTAKES = [
    ("budget", "triangles > parameters.limit.value", "triangles > parameters.limit.valeu",
     '"_Input" has no attribute "valeu"'),
    ("depth", "limit = parameters.max_depth.value", "limit = parameters.max_depth.valeu",
     '"_Input" has no attribute "valeu"'),
    ("transforms", "scene.types.get(path)", "scene.typs.get(path)",
     '"SceneFile" has no attribute "typs"'),
    ("naming", "self.fail(*(", "self.fial(*(", '"NameCharacters" has no attribute "fial"'),
]


@pytest.fixture(scope="module")
def example_copy(tmp_path_factory):
    """The example's checks and the host module they import, with one misspelt copy of a
    check module beside its original per mistake (`budget_misspelt.py`, ...)."""
    folder = tmp_path_factory.mktemp("example_checks")
    shutil.copytree(ROOT / "examples" / "studio_checks", folder / "studio_checks",
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(ROOT / "examples" / "scene_file.py", folder)
    for module, old, new, _ in EXAMPLE_MISTAKES:
        text = (folder / "studio_checks" / f"{module}.py").read_text()
        assert text.count(old) == 1, module
        (folder / "studio_checks" / f"{module}_misspelt.py").write_text(text.replace(old, new))
    return folder


# The README's command (no option: mypy looks into annotated functions), and the strict
# mode with the host module the checks import left out of the report.
MYPY_MODES = {"plain": (), "strict": ("--strict", "--follow-imports=silent")}


@pytest.mark.parametrize("mode", MYPY_MODES)
def test_mypy_reports_a_misspelling_in_an_annotated_example_check(example_copy, tmp_path, mode):
    errors = run_mypy(["-p", "studio_checks"], example_copy, tmp_path, *MYPY_MODES[mode])
    for module, _, _, said in EXAMPLE_MISTAKES:
        reported = errors.pop(f"{module}_misspelt.py", [])
        assert any(said in text for text in reported), (module, reported)
    assert errors == {}   # the example's own checks pass


def test_mypy_accepts_the_example_checks_as_they_are_written(tmp_path):
    """The example's checks are annotated, and pass the strict mode; the host module they
    import is not a check and is left out of the report."""
    errors = run_mypy(["-p", "studio_checks"], ROOT / "examples", tmp_path, *MYPY_MODES["strict"])
    assert errors == {}
