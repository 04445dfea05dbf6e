// Shared by the units of the `Api` facade: attribute access with interned
// names, calls through the object (so a plug-in's override takes effect), the
// module-level names that a member body finds when it runs, and the nested
// classes of `Api` bound at load.
#pragma once

#include <pybind11/pybind11.h>

#include "core/load.h"
#include "core/runtime/declare.h"

namespace core::api::detail {

namespace py = pybind11;

inline py::object get(py::handle obj, py::handle name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

inline void set(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline bool truthy(py::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// `obj.name(*args)`, the method looked up on the object at each call.
template <class... A>
py::object call_method(py::handle obj, py::handle name, A... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  PyObject* r = PyObject_VectorcallMethod(
      name.ptr(), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// A module-level name, looked up when a member runs (as a function body of the
// module finds it), so the classes declared after `Api` are found.
inline py::object global(py::handle name) {
  return get(loaded_module(), name);
}

// `a == b` by the objects' own equality.
inline bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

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
