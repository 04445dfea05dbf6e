// The `Error` namespace: the system's exception classes.
#pragma once

#include <pybind11/pybind11.h>

namespace core::error {

namespace py = pybind11;

enum class Kind {
  wrong_attribute_name,
  private_attribute_name,
  attribute_name_repeat,
  parameter_input_type,
  access_queue_timeout,
  no_feedback_email,
  validation_error,
};

// The exception class of `kind` (e.g. `Error.AccessQueueTimeout`).
py::handle type(Kind kind);

// Raises a new instance of `kind` as a C++ exception (py::error_already_set).
[[noreturn]] void raise(Kind kind);

// Raises one of the two attribute-name errors with the keyword `name`.
[[noreturn]] void raise_name(Kind kind, py::handle name);

}  // namespace core::error
