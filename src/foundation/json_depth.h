// How deep the shared JSON files may nest, and the work on them that must not
// depend on how deep the caller's stack is.
//
// The interpreter's `json` walks nested arrays and objects recursively, one
// step of the thread's recursion budget per level, and so do the statistics
// store's own walks over records. Left alone, a file one session writes from a
// shallow stack could not be read back by a session that calls in 30 frames
// deeper. Instead, that work runs with a budget of its own (`Budget`), and a
// file is written only when it nests at most `kDeepest` levels, which every
// read takes whatever its caller's depth; a file that nests deeper counts as
// one that does not decode.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string_view>

namespace core::json_depth {

namespace py = pybind11;

// Levels of arrays and objects, one inside the other, that a file may hold.
constexpr int kDeepest = 1000;
// The recursion budget of work on a file or its values: the deepest file,
// plus the frames of `json` and of the walks around them.
constexpr int kWorking = kDeepest + 200;

// For its scope, the calling thread has `levels` steps of recursion left,
// whatever it had before (its depth, the interpreter's limit); it gets back
// what it had on leaving. Made and left on one thread, holding the GIL.
class Budget {
 public:
  explicit Budget(int levels = kWorking);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

 private:
  PyThreadState* thread_;
  int shift_;
};

// The deepest nesting of arrays and objects in the JSON text `utf8` (brackets
// inside strings do not count; for text that is not JSON, the deepest run of
// openings not yet closed).
std::size_t nesting(std::string_view utf8);

// `loads(text)` (the interpreter's `json.loads`) of the file bytes `utf8`,
// decoded already as `text`, with a budget of its own: a text nesting at most
// `kDeepest` levels decodes whatever the caller's depth, one nesting deeper
// raises `json.JSONDecodeError` as JSON that does not decode does.
py::object loads(py::handle loads, py::handle text, std::string_view utf8);

// Raises RecursionError, as `json` does for a value nested too deep to write,
// when the JSON text `utf8` nests deeper than `kDeepest` levels.
void check_written(std::string_view utf8);

}  // namespace core::json_depth
