#include "foundation/text.h"

#include "core/surface.h"

namespace core {

namespace text {

namespace {

rt::Held g_str_type;

// A new instance of `cls`, a text type known to the module.
py::object make_text(py::handle cls, py::handle value) {
  py::tuple args = py::make_tuple(value);
  PyObject* made =
      PyUnicode_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), args.ptr(), nullptr);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// `_Str.__new__`: the characters of `value` as `str()` gives them. `cls` may be
// anything: the text type's own `__new__` refuses what is not a text type.
py::object str_new(py::handle cls, py::handle value) {
  static PyObject* const new_name = rt::intern_leaked("__new__");
  py::object text_new = py::reinterpret_steal<py::object>(
      PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), new_name));
  if (!text_new) throw py::error_already_set();
  return text_new(cls, value);
}

// The text type's slots read the object's characters: refuse anything else the
// way the text type's own descriptors do.
void require_text(py::handle self, const char* name) {
  if (PyUnicode_Check(self.ptr())) return;
  PyErr_Format(PyExc_TypeError, "descriptor '%s' requires a 'str' object but received a '%.100s'",
               name, Py_TYPE(self.ptr())->tp_name);
  throw py::error_already_set();
}

py::object compare(py::handle self, py::handle other, int op) {
  require_text(self, op == Py_EQ ? "__eq__" : "__ne__");
  PyObject* result = PyUnicode_Type.tp_richcompare(self.ptr(), other.ptr(), op);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object str_eq(py::handle self, py::handle other) {
  return compare(self, other, Py_EQ);
}
py::object str_ne(py::handle self, py::handle other) {
  return compare(self, other, Py_NE);
}

py::object str_hash(py::handle self) {
  require_text(self, "__hash__");
  Py_hash_t h = PyUnicode_Type.tp_hash(self.ptr());
  if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
  return py::int_(static_cast<Py_ssize_t>(h));
}

py::handle unchanged(py::handle value) {
  return value;
}

}  // namespace

py::handle str_type() {
  return g_str_type.get();
}

py::object to_str(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return make_text(g_str_type.get(), value);
}

py::object make_str(std::string_view utf8) {
  py::str plain(utf8.data(), utf8.size());
  return make_text(g_str_type.get(), plain);
}

py::object format(py::handle templ, py::handle args) {
  py::list converted;
  for (py::handle item : args) converted.append(to_str(item));
  py::object pattern = to_str(templ);
  PyObject* method = PyObject_GetAttrString(pattern.ptr(), "format");
  if (!method) throw py::error_already_set();
  py::object format_method = py::reinterpret_steal<py::object>(method);
  return rt::called(rt::call_object(format_method.ptr(), py::tuple(converted).ptr(), nullptr));
}

}  // namespace text

void declare_text(rt::Module& m) {
  rt::Class s(m, "_Str",
              "Custom string type to handle unicode strings\n    (non ascii symbols, compare "
              "operations).",
              reinterpret_cast<PyObject*>(&PyUnicode_Type));
  s.constructor({"cls", "value"}, text::str_new);
  s.method("__eq__", {"self", "other"}, text::str_eq);
  s.method("__ne__", {"self", "other"}, text::str_ne);
  s.method("__hash__", {"self"}, text::str_hash);
  s.static_method("encoded", {"value"}, text::unchanged);
  s.static_method("decoded", {"value"}, text::unchanged);
  py::object cls = s.end();
  // The members above compare and hash as plain text does; let the type use
  // the text type's own slots for that, so dictionary lookups stay native.
  // Rebinding one of the members later reinstalls the generic slot as usual.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_hash = PyUnicode_Type.tp_hash;
  type->tp_richcompare = PyUnicode_Type.tp_richcompare;
  text::g_str_type.set(cls);

  m.function("_str", {"value"}, text::to_str);
  m.function("_format", {"template", "args"}, text::format);
}

}  // namespace core
