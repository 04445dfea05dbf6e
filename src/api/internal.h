// Shared by the units of the `Api` facade: attribute access with interned
// names, calls through the object (so a plug-in's override takes effect), the
// module-level names that a member body finds when it runs, and the nested
// classes of `Api` bound at load.
#pragma once

#include <pybind11/pybind11.h>

#include "core/runtime/access.h"
#include "core/runtime/declare.h"
#include "core/runtime/library.h"

namespace core::api::detail {

namespace py = pybind11;

using rt::get;
using rt::set;
using rt::truthy;

using rt::call_method;

// A module-level name, looked up when a member runs (as a function body of the
// module finds it), so the classes declared after `Api` are found.
inline py::object global(py::handle name) {
  return get(rt::module(), name);
}

using rt::same_or_equal;

// The nested classes of `Api`, bound once by the declaration.
struct Classes {
  rt::Held api, validator, check_list, project, load_pointer, scene, http;
};
Classes& classes();

// The declarations of the nested components, in `Api`'s body order.
void declare_validator(rt::Class& api);
void declare_project(rt::Class& api);
void declare_scene(rt::Class& api);
void declare_http(rt::Class& api);

}  // namespace core::api::detail
