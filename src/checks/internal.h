// What the `Structure` and `Check` units share.
#pragma once

#include <pybind11/pybind11.h>

#include "core/runtime/access.h"
#include "core/runtime/declare.h"
#include "core/runtime/unchanged.h"

namespace core::checks::detail {

namespace py = pybind11;

constexpr const char* kStub = "(see check.pyi stub file)";

struct Classes {
  rt::Held categories;  // Constants.Check.Category
  rt::Held named_buffer, base, classes, list, control, category, queue, task, result, result_list;
  rt::Unchanged declared_buffer;  // Structure.NamedBuffer as declared
};
Classes& classes();

// `self.<name>`.
inline py::object field(py::handle self, py::handle name) {
  return py::getattr(self, name);
}
inline void set_field(py::handle self, py::handle name, py::handle value) {
  if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

using rt::compare;
using rt::equal;
using rt::is_text;
using rt::length;
using rt::truthy;

// "{}: {}" of a caught exception: its class name and its text. A text that
// cannot be made reads "<exception str() failed>"; nothing here raises.
py::object describe(py::handle exception_object);
// Logs `describe(error)` at error level.
void log_caught(py::handle exception_object);

// The values of Constants.Check.Result, in order from best to worst.
py::handle status(int index);  // 0 pass, 1 info, 2 fail, 3 error

// Declarations, in the order of the `Check` body.
void declare_base(rt::Class& check);
void declare_classes(rt::Class& check);
void declare_list(rt::Class& check);
void declare_queue(rt::Class& check);
// Nested in `Check._Queue.Task`.
void declare_result(rt::Class& task);

}  // namespace core::checks::detail
