// `with manager: body()` for C++ callers: the manager's `__enter__` and
// `__exit__` are looked up on its type, as the statement does, and `__exit__`
// sees an error that left the body as the statement hands it over.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

namespace core::context {

namespace py = pybind11;

// `type(obj).<name>` bound to `obj`; TypeError when the type has no such member.
py::object special_method(py::handle obj, const char* name);

// Calls `exit(type, value, traceback)` for the error `e`: normalised, with None
// for a traceback that an error raised inside the module does not have. True
// when `exit` absorbed the error.
bool exit_absorbs(py::handle exit, const py::error_already_set& e);

// A C++ exception of the body as the Python error that it stands for.
py::error_already_set as_python_error(const std::exception& e);

// `with manager: body()`. An error the manager absorbs ends the statement
// quietly; any other goes on, an error of C++ as its Python error.
template <class F>
void within(py::handle manager, F&& body) {
  py::object enter = special_method(manager, "__enter__");
  py::object exit = special_method(manager, "__exit__");
  enter();
  try {
    std::forward<F>(body)();
  } catch (py::error_already_set& e) {
    if (!exit_absorbs(exit, e)) throw;
    return;
  } catch (std::exception& e) {
    py::error_already_set error = as_python_error(e);
    if (!exit_absorbs(exit, error)) throw error;
    return;
  }
  exit(py::none(), py::none(), py::none());
}

}  // namespace core::context
