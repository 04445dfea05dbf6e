// How deep the shared JSON files may nest, and the work on them that must not
// depend on how deep the caller's stack is.
//
// The interpreter's `json` walks nested arrays and objects recursively, one
// step of the thread's recursion budget per level, and so do the module's own
// walks over stored values (copies, comparisons, the statistics records).
// Left alone, a file one session writes from a shallow stack could not be read
// back by a session that calls in 30 frames deeper. Instead, that work runs
// with a budget of its own (`Budget`), and every file, the settings, the
// statistics and each project file alike, holds at most `kDeepest` levels: a
// write never makes a deeper file, and every read takes a file that deep,
// whatever its caller's depth; a file that nests deeper counts as one that does
// not decode ("Nested too deeply"), and is logged as such (`Watch`).
//
// `kDeepest` is what the interpreter's own `json` keeps under its default
// recursion limit: from a new interpreter it writes and reads about 995 levels,
// so every file it makes there is one the module reads and writes back whole.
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
// what it had on leaving. A budget opened inside another one of the thread (a
// finaliser, a signal handler or a value's own code that calls the module
// again) gives no more than what is left of the outer one, so calls that come
// back into the module through each other still meet a limit. Made and left
// on one thread, holding the GIL.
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

// For its scope, notes whether a decode by `loads` on this thread refused a
// file for its depth, so that the file can be logged as nested too deeply and
// not only as damaged. The innermost watch of the thread takes the note.
class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  bool too_deep() const { return too_deep_; }

 private:
  friend py::object loads(py::handle loads, py::handle text, std::string_view utf8);
  Watch* outer_;
  bool too_deep_ = false;
};

// The deepest nesting of arrays and objects in the JSON text `utf8` (brackets
// inside strings do not count; for text that is not JSON, the deepest run of
// openings not yet closed).
std::size_t nesting(std::string_view utf8);

// `loads(text)` (the interpreter's `json.loads`) of the file bytes `utf8`,
// decoded already as `text`, with a budget of its own: a text nesting at most
// `kDeepest` levels decodes whatever the caller's depth, one nesting deeper
// raises `json.JSONDecodeError` ("Nested too deeply") as JSON that does not
// decode does.
py::object loads(py::handle loads, py::handle text, std::string_view utf8);

// Raises RecursionError, as `json` does for a value nested too deep to write,
// when the JSON text `utf8` nests deeper than `kDeepest` levels.
void check_written(std::string_view utf8);

// A deep copy of `value`, a stored form read from a file or made to be
// written: dicts and lists are copied here, one step of a budget of its own
// per level (as `copy.deepcopy` copies them: a list or dict met twice is
// copied once, and a value that holds itself too); texts, numbers, true,
// false and None are kept; any other object is left to `copy.deepcopy`, with
// one memo for the whole copy.
py::object copy(py::handle value);

// `bool(a == b)` of two stored forms, with a budget of its own.
bool equal(py::handle a, py::handle b);

}  // namespace core::json_depth
