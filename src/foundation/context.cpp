/*
 * Finds a context manager's methods on its type, passes a failure of the body to `__exit__`, and
 * turns a C++ exception into a Python error for that purpose.
 */
#include "foundation/context.h"

#include "core/runtime/access.h"
#include "core/runtime/function.h"

namespace core::context {

py::object special_method(py::handle obj, const char* name) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  // This lookup skips the instance's own attributes and sets no error when it finds nothing, so
  // the TypeError is made here.
  PyObject* found = _PyType_Lookup(type, py::str(name).ptr());
  if (!found) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 type->tp_name);
    throw py::error_already_set();
  }
  descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
  // A member that is no descriptor is returned unbound, as attribute access would.
  if (!bind) return py::reinterpret_borrow<py::object>(found);
  // The lookup's reference is borrowed from the type; binding may run code.
  py::object held = py::reinterpret_borrow<py::object>(found);
  PyObject* bound = bind(found, obj.ptr(), reinterpret_cast<PyObject*>(type));
  if (!bound) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bound);
}

bool exit_absorbs(py::handle exit, const py::error_already_set& e) {
  // pybind11 fetched the error normalised; only the traceback may be missing.
  py::object kind = e.type() ? e.type() : py::none();
  py::object value = e.value() ? e.value() : py::none();
  py::object traceback = e.trace() ? e.trace() : py::none();
  // A None answer is false, so the error goes on.
  return rt::truthy(exit(kind, value, traceback));
}

py::error_already_set as_python_error(const std::exception& e) {
  rt::set_error(e);
  return py::error_already_set();
}

}  // namespace core::context
