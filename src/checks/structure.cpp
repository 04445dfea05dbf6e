// `Structure.NamedBuffer`: a check's result buffer, a list with a name. Each
// member rests on the next through the buffer's own, overridable operation.
#include "checks/internal.h"
#include "core/surface.h"

namespace core {

namespace checks::detail {

namespace {

// The list operations need a list; an unbound call with anything else is
// refused as the list type's own methods refuse it.
void require_list(py::handle self, const char* member) {
  if (PyList_Check(self.ptr())) return;
  PyErr_Format(PyExc_TypeError, "descriptor '%s' requires a 'list' object but received a '%.200s'",
               member, Py_TYPE(self.ptr())->tp_name);
  throw py::error_already_set();
}

void buffer_init(py::handle self, py::handle name, py::handle items) {
  require_list(self, "__init__");
  if (PyList_SetSlice(self.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
  set_field(self, CORE_NAME("name"), name);
  // Collected first, so a failing iterable adds nothing.
  PyObject* collected = PySequence_List(items.ptr());
  if (!collected) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(collected);
  require_list(self, "__init__");
  Py_ssize_t end = PyList_GET_SIZE(self.ptr());
  if (PyList_SetSlice(self.ptr(), end, end, collected) < 0) throw py::error_already_set();
}

void buffer_clear(py::handle self) {
  while (length(self) > 0) self.attr(CORE_NAME("pop"))();
}

py::object buffer_length(py::handle self) {
  return py::int_(length(self));
}

py::object buffer_is_empty(py::handle self) {
  return py::bool_(!truthy(field(self, CORE_NAME("length"))));
}

py::object buffer_has_issues(py::handle self) {
  return py::bool_(!truthy(self.attr(CORE_NAME("is_empty"))()));
}

}  // namespace

}  // namespace checks::detail

void declare_structure(rt::Module& m) {
  namespace d = checks::detail;
  rt::Class s(m, "Structure");
  {
    rt::Class b(s, "NamedBuffer", d::kStub, reinterpret_cast<PyObject*>(&PyList_Type));
    b.method("__init__", {"self", {"name", py::str("")}, {"items", py::tuple()}}, d::buffer_init);
    b.method("clear", {"self"}, d::buffer_clear);
    b.property("length", d::buffer_length);
    b.method("is_empty", {"self"}, d::buffer_is_empty);
    b.method("has_issues", {"self"}, d::buffer_has_issues);
    d::classes().named_buffer.set(b.end());
    d::classes().declared_buffer.remember(d::classes().named_buffer.get());
  }
  s.end();
}

}  // namespace core
