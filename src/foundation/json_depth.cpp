// The nesting bound of the shared JSON files and the budget of work on them.
#include "foundation/json_depth.h"

#include "core/runtime/access.h"
#include "core/runtime/declare.h"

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
  shift_ = levels - CORE_STEPS_LEFT(thread_);
  CORE_STEPS_LEFT(thread_) = levels;
#else
  (void)levels;  // an interpreter whose C recursion does not count its frames
#endif
}

Budget::~Budget() {
#ifdef CORE_STEPS_LEFT
  // Every step taken inside was given back: this is what the thread had.
  CORE_STEPS_LEFT(thread_) -= shift_;
#endif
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

}  // namespace core::json_depth
