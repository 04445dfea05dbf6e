// The nesting bound of the shared JSON files and the budget of work on them.
#include "foundation/json_depth.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime/access.h"
#include "core/runtime/declare.h"
#include "core/runtime/library.h"
#include "foundation/text.h"

namespace core::json_depth {

namespace {

// The thread's recursion steps left, as the interpreter counts them for
// Py_EnterRecursiveCall (the counter that `json` and the walks over values use).
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define CORE_STEPS_LEFT(thread) ((thread)->recursion_remaining)
#elif PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
#define CORE_STEPS_LEFT(thread) ((thread)->c_recursion_remaining)
#endif

rt::Held g_decode_error;  // json.JSONDecodeError

// Budgets open on this thread, and its innermost watch.
thread_local int t_budgets = 0;
thread_local Watch* t_watch = nullptr;

// The deepest nesting of `utf8`; `beyond` (when deeper than kDeepest) receives
// the byte offset of the first opening past that.
std::size_t scan(std::string_view utf8, std::size_t* beyond) {
  const std::size_t n = utf8.size();
  std::size_t depth = 0, deepest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = utf8[i];
    if (c == '"') {
      for (++i; i < n && utf8[i] != '"'; ++i) {
        if (utf8[i] == '\\') ++i;  // the escaped character, a quote too
      }
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (beyond && deepest == static_cast<std::size_t>(kDeepest) + 1) *beyond = i;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

[[noreturn]] void raise_too_deep(py::handle text, std::string_view utf8, std::size_t at) {
  if (!g_decode_error) g_decode_error.set(py::module_::import("json").attr("JSONDecodeError"));
  // The position in code points, as the decoder reports it.
  Py_ssize_t position = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) ++position;
  }
  py::object error = g_decode_error.get()(py::str("Nested too deeply"), text, position);
  PyErr_SetObject(g_decode_error.ptr(), error.ptr());
  throw py::error_already_set();
}

}  // namespace

Budget::Budget(int levels) : thread_(PyThreadState_Get()), shift_(0) {
#ifdef CORE_STEPS_LEFT
  const int left = CORE_STEPS_LEFT(thread_);
  const int granted = t_budgets > 0 && left < levels ? left : levels;
  shift_ = granted - left;
  CORE_STEPS_LEFT(thread_) = granted;
#else
  (void)levels;  // an interpreter whose C recursion does not count its frames
#endif
  ++t_budgets;
}

Budget::~Budget() {
  --t_budgets;
#ifdef CORE_STEPS_LEFT
  // Every step taken inside was given back: this is what the thread had.
  CORE_STEPS_LEFT(thread_) -= shift_;
#endif
}

Watch::Watch() : outer_(t_watch) {
  t_watch = this;
}

Watch::~Watch() {
  t_watch = outer_;
}

std::size_t nesting(std::string_view utf8) {
  return scan(utf8, nullptr);
}

py::object loads(py::handle loads, py::handle text, std::string_view utf8) {
  try {
    // A budget of kDeepest steps: what decodes with it nests less deep than that.
    Budget budget(kDeepest);
    return rt::call1(loads, text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RecursionError)) throw;
  }
  std::size_t beyond = 0;
  if (scan(utf8, &beyond) > static_cast<std::size_t>(kDeepest)) {
    if (t_watch) t_watch->too_deep_ = true;
    raise_too_deep(text, utf8, beyond);
  }
  Budget budget(kWorking);
  return rt::call1(loads, text);
}

void check_written(std::string_view utf8) {
  if (nesting(utf8) <= static_cast<std::size_t>(kDeepest)) return;
  PyErr_SetString(PyExc_RecursionError,
                  "maximum recursion depth exceeded while encoding a JSON object");
  throw py::error_already_set();
}

namespace {

// One copy: the copies made so far by the object copied (so that a list or
// dict met again is that copy, as `copy.deepcopy` does), the objects copied,
// kept alive while their addresses are keys, and the memo handed to
// `copy.deepcopy` for any other object.
class Copier {
 public:
  py::object value(py::handle v) {
    PyTypeObject* t = Py_TYPE(v.ptr());
    if (v.is_none() || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type ||
        t == &PyBool_Type || reinterpret_cast<PyObject*>(t) == text::str_type().ptr()) {
      return py::reinterpret_borrow<py::object>(v);
    }
    if (t != &PyDict_Type && t != &PyList_Type) {
      if (!memo_) memo_ = py::dict();
      return rt::library().deepcopy.get()(v, memo_);
    }
    auto found = made_.find(v.ptr());
    if (found != made_.end()) return py::reinterpret_borrow<py::object>(found->second);
    rt::RecursionGuard guard(" while copying a stored form");
    return t == &PyDict_Type ? dict(v) : list(v);
  }

 private:
  py::object dict(py::handle v) {
    py::dict out;
    remember(v, out);
    // The items as they are now: copying a key or a value may run code.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(v.ptr()));
    if (!items) throw py::error_already_set();
    for (py::handle pair : items) {
      py::object key = value(PyTuple_GET_ITEM(pair.ptr(), 0));
      py::object item = value(PyTuple_GET_ITEM(pair.ptr(), 1));
      if (PyDict_SetItem(out.ptr(), key.ptr(), item.ptr()) < 0) throw py::error_already_set();
    }
    return std::move(out);
  }

  py::object list(py::handle v) {
    py::list out(0);
    remember(v, out);
    py::list source =
        py::reinterpret_steal<py::list>(PyList_GetSlice(v.ptr(), 0, PyList_GET_SIZE(v.ptr())));
    if (!source) throw py::error_already_set();
    for (py::handle element : source) {
      if (PyList_Append(out.ptr(), value(element).ptr()) < 0) throw py::error_already_set();
    }
    return std::move(out);
  }

  void remember(py::handle original, py::handle made) {
    kept_.push_back(py::reinterpret_borrow<py::object>(original));
    kept_.push_back(py::reinterpret_borrow<py::object>(made));
    made_.emplace(original.ptr(), made.ptr());
  }

  std::unordered_map<PyObject*, PyObject*> made_;
  std::vector<py::object> kept_;
  py::object memo_;
};

}  // namespace

py::object copy(py::handle value) {
  Budget budget;
  return Copier().value(value);
}

bool equal(py::handle a, py::handle b) {
  Budget budget;
  return rt::equal(a, b);
}

}  // namespace core::json_depth
