// Shared pieces of the export units: the classes as declared and small helpers
// for attribute access and calls through the objects.
#pragma once

#include <pybind11/pybind11.h>

#include "core/runtime/access.h"
#include "core/runtime/declare.h"
#include "core/runtime/library.h"

namespace core::exporting::detail {

namespace py = pybind11;

struct Classes {
  rt::Held flags, queue, task, options, api_export;
};
Classes& classes();

using rt::get;
using rt::set;
using rt::truthy;

using rt::is_instance;
using rt::same_or_equal;

using rt::call_method;

using rt::call;

// `mapping.get(key, fallback)`.
inline py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
  return call_method(mapping, CORE_NAME("get"), key, fallback);
}

// `tuple(iterable)`; None gives the empty tuple.
py::tuple as_tuple(py::handle iterable);

// Declarations of the `_Export` classes, in the namespace's order.
void declare_flags(rt::Class& outer);
void declare_queue(rt::Class& outer);
void declare_options(rt::Class& outer);

}  // namespace core::exporting::detail
