"""Every call the module makes into Python goes through rt::into_python (src/core/runtime/calls.h),
so that a thread the interpreter ends inside plug-in code at exit waits there instead of
unwinding the module's frames without the GIL (tests/test_quit_with_threads.py quits inside each
kind of plug-in code). This reads the sources: a new call cannot leave that path unnoticed.
"""
import re
from pathlib import Path

from conftest import ROOT

SRC = ROOT / "src"
CALLS_H = SRC / "core" / "runtime" / "calls.h"

# The C API's calls that run Python code.
RAW_CALL = re.compile(r"\b(_?PyObject_(?:Call|Vectorcall)\w*|PyEval_Call\w*|PyVectorcall_Call)\s*\(")

# Calls made outside into_python that reach only the interpreter's own code, never the
# plug-in's directly: (file, text in the call's arguments).
OUTSIDE = {
    ("foundation/file.cpp", "PyExc_OSError"),                # OSError(...)
    ("foundation/file.cpp", "library().dumps"),              # json.dumps
    ("foundation/file.cpp", "library().join"),               # os.path.join
    ("foundation/file.cpp", 'CORE_NAME("close")'),           # a file object's close()
    ("scene/buffer.cpp", "PyExc_RuntimeError"),              # RuntimeError(...)
    ("project/common.cpp", "PyBaseObject_Type"),             # object()
    ("project/common.cpp", '"release"'),                     # a lock's release()
    ("project/record.cpp", "PyFloat_Type"),                  # float(...)
    ("project/record.cpp", '"release"'),
    ("statistics/store.cpp", 'CORE_NAME("release")'),
    ("statistics/update_tracker.cpp", 'CORE_NAME("close")'),  # an HTTP connection's close()
    ("statistics/records.cpp", "cls.ptr()"),                 # the module's record classes
    ("statistics/messages.cpp", "library().dumps"),
    ("statistics/json_text.cpp", "library().dumps"),
}


def code_of(text):
    """The text with comments and string literals blanked, positions kept."""
    def blank(match):
        return re.sub(r"[^\n]", " ", match.group(0))
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', blank, text, flags=re.S)


def enclosing_calls(code, position):
    """The names of the calls whose parentheses enclose `position`, innermost first."""
    names, depth = [], 0
    for i in range(position - 1, -1, -1):
        if code[i] == ")":
            depth += 1
        elif code[i] == "(":
            if depth:
                depth -= 1
            else:
                names.append(re.search(r"[\w:]*\s*$", code[:i]).group(0).strip())
    return names


def arguments(text, open_paren):
    depth = 0
    for i in range(open_paren, len(text)):
        depth += {"(": 1, ")": -1}.get(text[i], 0)
        if depth == 0:
            return text[open_paren + 1:i]
    raise AssertionError("unbalanced call")


def raw_calls_outside_into_python():
    found = []
    for path in sorted(SRC.rglob("*.[ch]*")):
        text = path.read_text(encoding="utf-8")
        code = code_of(text)
        for match in RAW_CALL.finditer(code):
            if any(name.endswith("into_python") for name in enclosing_calls(code, match.start())):
                continue
            relative = path.relative_to(SRC).as_posix()
            args = arguments(text, match.end() - 1)
            if any(f == relative and needle in args for f, needle in OUTSIDE):
                continue
            line = code.count("\n", 0, match.start()) + 1
            found.append(f"src/{relative}:{line}: {match.group(1)}({' '.join(args.split())[:60]})")
    return found


def test_the_c_api_calls_into_python_only_inside_into_python():
    assert raw_calls_outside_into_python() == []


def test_the_finder_sees_a_raw_call_and_its_wrapped_form():
    code = code_of('f(); PyObject_Call(a, b, c); rt::into_python([&] { return PyObject_Call(a); });')
    starts = [m.start() for m in RAW_CALL.finditer(code)]
    assert [enclosing_calls(code, s) for s in starts] == [[], ["rt::into_python"]]
    assert list(RAW_CALL.finditer(code_of('// PyObject_Call(a)\n"PyObject_Call(b)"'))) == []


def test_every_unit_sees_pybind11s_calls_routed_through_into_python():
    # pybind11's call syntax ends in its collectors' call(): calls.h specialises it for every
    # return value policy, and the build includes calls.h ahead of every unit.
    cmake = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    assert re.search(r'"SHELL:-include \$\{CMAKE_SOURCE_DIR\}/src/core/runtime/calls.h"', cmake)
    header = CALLS_H.read_text(encoding="utf-8")
    policies = set(re.findall(r"^CORE_CALLS_THROUGH_INTO_PYTHON\((\w+)\)$", header, flags=re.M))
    pybind = Path("/usr/include/pybind11/detail/common.h")
    if pybind.exists():
        enum = re.search(r"enum class return_value_policy[^{]*\{(.*?)\};", pybind.read_text(), re.S)
        declared = set(re.findall(r"^\s*(\w+)(?:\s*=\s*\w+)?,?\s*$", code_of(enum.group(1)), re.M))
        assert declared and declared == policies
    else:
        assert len(policies) == 7
