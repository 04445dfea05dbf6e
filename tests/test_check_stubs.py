"""The stub files for check authors hold what the loaded module offers."""
import ast
import inspect
from pathlib import Path

import pytest

import core

STUBS = {"check.pyi": "(see check.pyi stub file)",
         "constants.pyi": "(see constants.pyi stub file)"}


def instance_of(cls):
    """An instance, for the attributes that only instances carry."""
    P = core.Parameters
    if cls is P.IntSlice:
        return cls(P.IntRange("start"), P.IntRange("stop"))
    if cls is P.Block.Task:
        block = P.Block()
        block.load([])
        return next(iter(block))
    if cls in (P.IntRange, P.FloatRange, P.RegEx, P.Switch):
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


@pytest.fixture(params=sorted(STUBS))
def stub(request):
    path = Path(core.__file__).with_name(request.param)
    assert path.is_file(), "the stub file is installed beside the module"
    return request.param, ast.parse(path.read_text(encoding="utf-8"))


def test_every_stub_member_exists_with_its_signature(stub):
    _, tree = stub
    for path, owner, node in members(tree):
        name = path.rsplit(".", 1)[-1]
        if isinstance(node, ast.ClassDef):
            cls = getattr(owner, name)
            assert inspect.isclass(cls), path
            stub_bases = [ast.unparse(base).rsplit(".", 1)[-1] for base in node.bases]
            if stub_bases:
                assert stub_bases == [base.__name__ for base in cls.__bases__], path
            continue
        if isinstance(node, ast.AnnAssign):
            if node.value is not None:
                assert getattr(owner, name) == ast.literal_eval(node.value), path
            else:
                holder = owner if hasattr(owner, name) else instance_of(owner)
                assert hasattr(holder, name), path
            continue
        member = inspect.getattr_static(owner, name)
        decorators = [ast.unparse(d) for d in node.decorator_list]
        if "property" in decorators:
            assert isinstance(member, property), path
            continue
        if "staticmethod" in decorators:
            assert isinstance(member, staticmethod), path
            member = member.__func__
        assert str(inspect.signature(member)) == str(plain_signature(node)), path


def test_every_stub_member_says_what_it_is_for(stub):
    _, tree = stub
    assert documented(tree) == []


def test_every_class_that_points_to_a_stub_is_in_it(stub):
    name, tree = stub
    declared = {path for path, _, node in members(tree) if isinstance(node, ast.ClassDef)}
    pointing = set()

    def walk(cls, prefix):
        for key, value in vars(cls).items():
            if inspect.isclass(value) and value.__qualname__ == prefix + key:
                if value.__doc__ == STUBS[name]:
                    pointing.add(prefix + key)
                walk(value, prefix + key + ".")

    for key, value in vars(core).items():
        if inspect.isclass(value) and value.__module__ == "core":
            if value.__doc__ == STUBS[name]:
                pointing.add(key)
            walk(value, key + ".")
    assert pointing and pointing <= declared
