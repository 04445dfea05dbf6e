// The load: what runs once when the module is first imported.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace core {

namespace py = pybind11;

// The execution step on `module`: 0 on success, -1 with the error set.
int exec_module(PyObject* module) noexcept;

// The warning text when the running interpreter (its version text, as
// Py_GetVersion gives it) differs in major or minor from the compiled one.
std::optional<std::string> version_warning(int compiled_major, int compiled_minor,
                                           const char* running_version);

}  // namespace core
