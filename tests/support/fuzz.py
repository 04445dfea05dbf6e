"""The surface fuzzer's walk and its child driver.

`surface(core)` lists every class and function the module offers, nested classes
included, as dotted names. Run as a script, this file is one child interpreter of
the fuzzer: it reads a JSON job (targets, seed, progress file) from argv[1],
calls every target with the hostile values below and with instances whose
attributes were replaced by values of the wrong type, and prints "FUZZ-DONE" at
the end. Any exception of a call is a pass; a crash, an abort or a hang of the
child is what the parent reports.
"""
import faulthandler
import inspect
import itertools
import json
import logging
import os
import random
import signal
import sys
import tempfile
import traceback
import types

# A call that runs longer than SOFT seconds is interrupted with CallTimeout (our
# waits poll for signals, so a legitimately blocking call ends there and counts
# as passed); one that does not come back HARD seconds later is a hang. A member
# whose calls were interrupted SLOW_BUDGET times (a wait for a file's turn that
# an earlier call holds, say) is not called again in this child.
SOFT = 0.5
HARD = 20.0
SLOW_BUDGET = 3

# Members that are not called at all, with the reason. Keep it short: a member
# belongs here only when calling it with arbitrary values cannot end in time
# even when it is interrupted (every wait of the module polls for signals).
SKIP = {
    # "Namespace.Class.member": "why",
}


class CallTimeout(BaseException):
    """Raised into a call that outlived SOFT seconds."""


# --- the walk ---------------------------------------------------------------------------------


def _is_ours(obj, core):
    return getattr(obj, "__module__", None) == core.__name__


def _members(cls, function_type):
    """(name, kind, object) for every member declared in the class body."""
    for name, value in list(vars(cls).items()):
        if isinstance(value, staticmethod):
            if isinstance(value.__func__, function_type):
                yield name, "static", value.__func__
        elif isinstance(value, classmethod):
            if isinstance(value.__func__, function_type):
                yield name, "class", value.__func__
        elif isinstance(value, property):
            yield name, "property", value
        elif isinstance(value, function_type):
            yield name, "method", value


def surface(core):
    """The dotted names of every class and function of the module, in a stable order."""
    function_type = type(core._str)
    names, seen = [], set()

    def walk_class(cls, path):
        if id(cls) in seen:
            return
        seen.add(id(cls))
        names.append(path)
        for name, _kind, _value in _members(cls, function_type):
            names.append(f"{path}.{name}")
        for name, value in list(vars(cls).items()):
            if isinstance(value, type) and _is_ours(value, core) and \
                    value.__qualname__ == f"{cls.__qualname__}.{name}":
                walk_class(value, f"{path}.{name}")

    for name, value in sorted(vars(core).items()):
        if isinstance(value, function_type):
            names.append(name)
        elif isinstance(value, type) and _is_ours(value, core) and value.__qualname__ == name:
            walk_class(value, name)
    return names


def resolve(core, dotted):
    """(kind, object, owner class or None) for a name from `surface`."""
    function_type = type(core._str)
    parts = dotted.split(".")
    owner, obj = None, core
    for part in parts[:-1]:
        obj = vars(obj)[part] if isinstance(obj, type) else getattr(obj, part)
    last = parts[-1]
    if isinstance(obj, type):
        owner = obj
        value = vars(obj)[last]
    else:
        value = getattr(obj, last)
    if isinstance(value, type):
        return "class", value, owner
    if owner is None:
        return "function", value, None
    for name, kind, member in _members(owner, function_type):
        if name == last:
            return kind, member, owner
    raise LookupError(dotted)


# --- hostile values ---------------------------------------------------------------------------


class Raises(Exception):
    pass


def _raise(*_args, **_kwargs):
    raise Raises("hostile")


class BadEq:
    __eq__ = __ne__ = __lt__ = __gt__ = _raise
    __hash__ = object.__hash__


class BadHash:
    __hash__ = _raise


class BadLen:
    __len__ = _raise

    def __iter__(self):
        return iter(())


class BadIter:
    __iter__ = _raise

    def __len__(self):
        return 1


class BadBool:
    __bool__ = _raise


class BadStr:
    __str__ = __repr__ = __format__ = _raise


class BadIndex:
    __index__ = __int__ = __float__ = _raise


class BadAttr:
    __getattr__ = _raise

    def __getattribute__(self, name):
        if name.startswith("__") and name.endswith("__"):
            return object.__getattribute__(self, name)
        raise Raises(name)


class HugeLen:
    def __len__(self):
        return sys.maxsize

    def __iter__(self):
        return itertools.repeat(None, 3)


class NegativeLen:
    def __len__(self):
        return -1


class Chameleon:
    """Answers every attribute and every call with itself."""

    def __getattr__(self, name):
        return self

    def __call__(self, *args, **kwargs):
        return self


class TextSub(str):
    pass


class EvilText(str):
    __eq__ = __ne__ = __hash__ = __len__ = __iter__ = __contains__ = _raise

    def __getattribute__(self, name):
        if name in ("__class__", "__dict__"):
            return object.__getattribute__(self, name)
        raise Raises(name)


class IntSub(int):
    pass


class ListSub(list):
    pass


class EvilList(list):
    __len__ = __iter__ = __getitem__ = __contains__ = _raise


class DictSub(dict):
    pass


class EvilDict(dict):
    __getitem__ = __iter__ = __len__ = keys = items = get = __contains__ = _raise


class TupleSub(tuple):
    pass


class OddMeta(type):
    """A metaclass whose classes report a strange __mro__."""

    @property
    def __mro__(cls):
        return (1, None, "x")

    def mro(cls):
        return type.mro(cls)


class WithOddMeta(metaclass=OddMeta):
    pass


def _nested(depth, make):
    value = make(None)
    for _ in range(depth):
        value = make(value)
    return value


def hostile_values():
    """The table of hostile values, made fresh for each child."""
    cyclic_list = []
    cyclic_list.append(cyclic_list)
    cyclic_dict = {}
    cyclic_dict["self"] = cyclic_dict
    return [
        None, True, False, 0, -1, 2 ** 100, -(2 ** 63), 1.5, float("nan"), float("inf"), 1j,
        b"bytes", bytearray(b"\xff\xfe"), memoryview(b"abc"),
        "", "text", "\udcff\ud800", "a\x00b", "\U0010ffff" * 3, "x" * 10_000,
        TextSub("sub"), EvilText("evil"), IntSub(3),
        (), (None,), [], [None, 1, "a"], {}, {"a": None, 1: 2}, set(), frozenset({1}),
        list(range(10_000)), {str(i): i for i in range(1_000)},
        ListSub([1]), EvilList([1]), DictSub(a=1), EvilDict(a=1), TupleSub((1, 2)),
        cyclic_list, cyclic_dict, _nested(20_000, lambda v: [v]),
        _nested(20_000, lambda v: {"children": [v] if v is not None else []}),
        BadEq(), BadHash(), BadLen(), BadIter(), BadBool(), BadStr(), BadIndex(), BadAttr(),
        HugeLen(), NegativeLen(), Chameleon(),
        object(), object, int, str, type, WithOddMeta, OddMeta, TextSub,
        len, (lambda *a, **k: None), _raise, types.ModuleType("m"), NotImplemented, Ellipsis,
    ]


def wrong_values():
    """Values put into instance attributes in place of the right ones."""
    return [None, 0, "text", (), (None,), [None], {}, {"a": None}, b"x", 1.5, BadEq(),
            BadLen(), Chameleon(), EvilList([1]), EvilDict(a=1), object]


PLAIN = ["name", 1, None, [], {}]


# --- instances as a tool makes them ------------------------------------------------------------


def tool_makers(core):
    """Makers of working instances of the project classes, as a tool that works on project
    files makes them (no `Api` anywhere): a collection over a projects folder of its own,
    empty or holding a project, and a document written into an empty one whose file
    another process then saved again (the same project, another host kind's, or nothing
    new). Methods are then called on instances whose files are real."""
    from support.projects import FakeApi, project_form, write_project

    P = core._Project

    def collection(holding):
        owner = FakeApi(tempfile.mkdtemp(prefix="tool-"))
        if holding:
            write_project(owner.folder, "a.json", name="A")
        return P.Collection(owner, "maya")

    def document(**saved_elsewhere):
        folder = collection(False)
        doc = P.Settings(folder, folder.directory, "", project_form(name="A"))
        doc.write()
        if saved_elsewhere:
            staged = doc.path + ".new"
            with open(staged, "w") as f:
                json.dump(project_form(**dict(dict(name="A", filename=doc.filename),
                                              **saved_elsewhere)), f)
            os.replace(staged, doc.path)
        return doc

    return {
        P.Collection: [lambda: collection(False), lambda: collection(True)],
        P.Settings: [lambda: document(name="B"), lambda: document(target="blender"),
                     lambda: document()],
    }


# --- calling ------------------------------------------------------------------------------------


class Child:
    def __init__(self, core, job):
        self.core = core
        self.function_type = type(core._str)
        self.rng = random.Random(job["seed"])
        self.progress = open(job["progress"], "w", buffering=1)
        self.hostile = hostile_values()
        self.wrong = wrong_values()
        self.calls = 0
        self.interrupted = 0
        self.slow = {}  # label -> interrupted calls
        self.system_errors = {}  # label -> the first SystemError
        self.instances = {}  # class -> makers of instances that worked
        self.pool = []  # instances made so far, of any class
        self.tool_makers = tool_makers(core)

    def note(self, text):
        self.progress.write(text + "\n")

    def call(self, label, fn, *args, **kwargs):
        """Calls fn; an exception is a pass. Returns (ok, result)."""
        if self.slow.get(label, 0) >= SLOW_BUDGET:
            return False, None
        self.calls += 1
        self.note(label)
        faulthandler.dump_traceback_later(HARD, exit=True)
        try:
            signal.setitimer(signal.ITIMER_REAL, SOFT, SOFT)
            try:
                return True, fn(*args, **kwargs)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except CallTimeout:
            self.interrupted += 1
            self.slow[label] = self.slow.get(label, 0) + 1
        except SystemError as e:
            # A C call handed a value of the wrong kind (or a body that failed
            # without an error): the next of its kind is a crash.
            self.system_errors.setdefault(label, f"{type(e).__name__}: {e}")
        except BaseException:  # noqa: B036 - any exception is a pass, SystemExit too
            pass
        finally:
            faulthandler.cancel_dump_traceback_later()
        return False, None

    # --- arguments

    @staticmethod
    def shape(fn):
        code = fn.__code__
        names = list(code.co_varnames[:code.co_argcount])
        defaults = fn.__defaults__ or ()
        fixed = [None] * (len(names) - len(defaults)) + [(d,) for d in defaults]
        return names, fixed, bool(code.co_flags & inspect.CO_VARARGS), \
            bool(code.co_flags & inspect.CO_VARKEYWORDS)

    def baseline(self, fixed):
        return [f[0] if f is not None else self.rng.choice(PLAIN) for f in fixed]

    def argument_lists(self, fn, receivers=None):
        """Argument lists: each parameter in turn takes each hostile value, the others
        their defaults or a plain value; every parameter the same hostile value; the
        wrong count. `receivers` (when given) are the values of the first parameter."""
        names, fixed, varargs, varkw = self.shape(fn)
        first = 1 if receivers is not None else 0
        lists = []
        receiver_pool = receivers if receivers is not None else [None]
        for receiver in receiver_pool[:3]:
            base = self.baseline(fixed)
            if receivers is not None:
                base[0] = receiver
            lists.append((list(base), {}))
            for i in range(first, len(names)):
                for value in self.hostile:
                    args = list(base)
                    args[i] = value
                    lists.append((args, {}))
            if varargs:
                for value in self.rng.sample(self.hostile, 8):
                    lists.append((base + [value, value], {}))
            if varkw:
                for value in self.rng.sample(self.hostile, 8):
                    lists.append((list(base), {"key": value, "\udcff": value, "": value}))
        if receivers is not None:
            for receiver in receivers[3:]:
                lists.append(([receiver] + self.baseline(fixed)[1:], {}))
        for value in self.hostile:
            lists.append(([value] * len(names), {}))
        lists.append(([], {}))
        lists.append((self.baseline(fixed) + [None] * 3, {}))
        return lists

    # --- instances

    def make_instances(self, cls):
        """Up to a few working ways to make an instance of `cls`."""
        if cls in self.instances:
            return self.instances[cls]
        found = []
        self.instances[cls] = found
        for maker in self.tool_makers.get(cls, ()):
            ok, made = self.call(f"  make {cls.__qualname__}", maker)
            if ok and type(made) is cls:
                found.append(maker)
                self.pool.append(made)
        init = vars(cls).get("__init__") or getattr(cls, "__init__", None)
        candidates = [((), {})]
        if isinstance(init, self.function_type):
            names, fixed, _, _ = self.shape(init)
            for plain in PLAIN:
                candidates.append(([f[0] if f else plain for f in fixed[1:]], {}))
            # Instances of the module's other classes, as a plug-in would pass them.
            for _ in range(3):
                if self.pool:
                    candidates.append(([self.rng.choice(self.pool) for _ in fixed[1:]], {}))
        for value in self.rng.sample(self.hostile, 6):
            candidates.append(([value], {}))
        for args, kwargs in candidates:
            if len(found) >= 3:
                break
            ok, made = self.call(f"  make {cls.__qualname__}", cls, *args, **kwargs)
            if ok and type(made) is cls:
                found.append(lambda a=tuple(args), k=dict(kwargs): cls(*a, **k))
                if len(self.pool) < 200:
                    self.pool.append(made)
        ok, bare = self.call(f"  new {cls.__qualname__}", object.__new__, cls)
        if ok:
            found.append(lambda: object.__new__(cls))
        return found

    def fresh(self, cls, maker):
        ok, made = self.call(f"  make {cls.__qualname__}", maker)
        return made if ok else None

    def corrupted(self, cls):
        """Instances of `cls` with one attribute replaced by a wrong value each."""
        out = []
        for maker in self.make_instances(cls)[:2]:
            sample = self.fresh(cls, maker)
            if sample is None:
                continue
            names = set(getattr(sample, "__dict__", {}) or {})
            for klass in type(sample).__mro__:
                slots = vars(klass).get("__slots__", ())
                names.update([slots] if isinstance(slots, str) else slots)
            names.discard("__dict__")
            names.discard("__weakref__")
            for name in sorted(names):
                for value in self.wrong:
                    obj = self.fresh(cls, maker)
                    if obj is None:
                        continue
                    try:
                        object.__setattr__(obj, name, value)
                    except BaseException:  # noqa: B036
                        continue
                    out.append(obj)
        return out

    def receivers(self, cls):
        good = [self.fresh(cls, m) for m in self.make_instances(cls)]
        good = [g for g in good if g is not None]
        return good + self.hostile

    # --- targets

    def run(self, dotted):
        if dotted in SKIP:
            return
        kind, obj, owner = resolve(self.core, dotted)
        self.note(f"TARGET {dotted}")
        if kind == "class":
            self.run_class(dotted, obj)
        elif kind in ("function", "static"):
            for args, kwargs in self.argument_lists(obj):
                self.call(dotted, obj, *args, **kwargs)
        elif kind == "method":
            self.run_method(dotted, obj, owner)
        elif kind == "property":
            self.run_property(dotted, obj, owner)
        else:  # a class method
            self.run_classmethod(dotted, obj, owner)

    def run_first(self, dotted):
        """A few calls of one target as the first calls of a fresh interpreter: on working
        instances (as a tool makes them) with plain arguments, then a few with hostile
        ones. The full sweep of hostile values is the batches' work."""
        if dotted in SKIP:
            return
        kind, obj, owner = resolve(self.core, dotted)
        self.note(f"TARGET {dotted}")
        if kind == "class" and isinstance(obj, type):
            self.make_instances(obj)
        elif kind in ("method", "property"):
            sample = []
            if kind == "method":
                lists = self.argument_lists(obj, receivers=[None])
                sample = self.rng.sample(lists, min(5, len(lists)))
            for maker in self.make_instances(owner):
                receiver = self.fresh(owner, maker)
                if receiver is None:
                    continue
                if kind == "property":
                    if obj.fget is not None:
                        self.call(dotted, obj.fget, receiver)
                    continue
                _, fixed, _, _ = self.shape(obj)
                self.call(dotted, obj, receiver, *self.baseline(fixed)[1:])
                for args, kwargs in sample:
                    self.call(dotted, obj, receiver, *args[1:], **kwargs)
        else:
            lists = self.argument_lists(obj, receivers=[owner] if kind == "class" else None)
            for args, kwargs in self.rng.sample(lists, min(5, len(lists))):
                self.call(dotted, obj, *args, **kwargs)

    def run_class(self, dotted, cls):
        init = vars(cls).get("__init__")
        if isinstance(init, self.function_type):
            for args, kwargs in self.argument_lists(init, receivers=[None]):
                self.call(f"{dotted}()", cls, *args[1:], **kwargs)
        else:
            for value in self.hostile:
                self.call(f"{dotted}()", cls, value)
        # Every method on instances whose attributes hold wrong values.
        members = list(_members(cls, self.function_type))
        for obj in self.corrupted(cls):
            for name, kind, member in members:
                label = f"{dotted}.{name} on a corrupted instance"
                if kind == "method":
                    names, fixed, _, _ = self.shape(member)
                    self.call(label, member, obj, *self.baseline(fixed)[1:])
                    for _ in range(2 if len(names) > 1 else 0):
                        args = [self.rng.choice(self.hostile) for _ in names[1:]]
                        self.call(label, member, obj, *args)
                elif kind == "property":
                    if member.fget is not None:
                        self.call(label, member.fget, obj)

    def run_method(self, dotted, fn, owner):
        for args, kwargs in self.argument_lists(fn, receivers=self.receivers(owner)):
            self.call(dotted, fn, *args, **kwargs)

    def run_classmethod(self, dotted, fn, owner):
        receivers = [owner]
        try:
            receivers.append(type("Sub", (owner,), {}))
        except Exception:
            pass
        receivers += self.hostile
        for args, kwargs in self.argument_lists(fn, receivers=receivers):
            self.call(dotted, fn, *args, **kwargs)

    def run_property(self, dotted, prop, owner):
        for receiver in self.receivers(owner):
            if prop.fget is not None:
                self.call(dotted, prop.fget, receiver)
        good = [self.fresh(owner, m) for m in self.make_instances(owner)]
        for receiver in [g for g in good if g is not None][:2]:
            for value in self.hostile:
                if prop.fset is not None:
                    self.call(dotted + " =", prop.fset, receiver, value)


def main():
    with open(sys.argv[1]) as f:
        job = json.load(f)
    faulthandler.enable(all_threads=True)

    def soft_timeout(_signum, _frame):
        raise CallTimeout()

    signal.signal(signal.SIGALRM, soft_timeout)
    sys.setrecursionlimit(2000)
    # Records are formatted and dropped, so hostile messages are exercised
    # without flooding the output.
    root = logging.getLogger()

    class Formatting(logging.Handler):
        def emit(self, record):
            try:
                self.format(record)
            except Exception:
                pass

    root.handlers[:] = [Formatting()]
    root.setLevel(logging.DEBUG)

    import core

    if job.get("first"):
        first_calls(core, job)
        return
    child = Child(core, job)
    for dotted in job["targets"]:
        child.run(dotted)
    child.note("EXIT")
    print(f"FUZZ-DONE calls={child.calls} interrupted={child.interrupted}", flush=True)
    for label, count in sorted(child.slow.items()):
        print(f"interrupted {count}x: {label}", flush=True)
    for label, text in sorted(child.system_errors.items()):
        print(f"SYSTEM-ERROR {label}: {text}", flush=True)


def first_calls(core, job):
    """Each target in a copy of this interpreter forked right after the import, where no
    other call of the module ran (no `Api` either): its calls are the first of their
    process. Prints "FIRST <target> | <outcome> | <last calls>" per target, the outcome
    "ok" or how the copy ended, then "FUZZ-DONE"."""
    for index, dotted in enumerate(job["targets"]):
        progress = f"{job['progress']}.{index}"
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            code = 4
            try:
                child = Child(core, dict(job, progress=progress, seed=job["seed"] + index))
                child.run_first(dotted)
                for label, text in sorted(child.system_errors.items()):
                    print(f"SYSTEM-ERROR {label}: {text}", flush=True)
                code = 3 if child.system_errors else 0
            except BaseException:  # noqa: B036 - reported as the copy's end
                traceback.print_exc()
            finally:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status):
            how = f"died by signal {os.WTERMSIG(status)}"
        else:
            how = {0: "ok", 3: "raised SystemError"}.get(
                os.WEXITSTATUS(status), f"exited with {os.WEXITSTATUS(status)}")
        with open(progress, errors="replace") as f:
            last = f.read().splitlines()[-5:]
        print(f"FIRST {dotted} | {how} | {last}", flush=True)
    print(f"FUZZ-DONE calls=0 interrupted=0", flush=True)


if __name__ == "__main__":
    main()
