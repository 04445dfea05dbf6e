#include "scene/type_mapping.h"

#include "core/surface.h"
#include "foundation/text.h"

namespace core {

namespace type_mapping {

namespace {

rt::Held g_type;

// Python's `key, value = entry`.
std::pair<py::object, py::object> unpack_pair(py::handle entry) {
  PyObject* it = PyObject_GetIter(entry.ptr());
  if (!it) {
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(entry.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object iterator = py::reinterpret_steal<py::object>(it);
  py::object parts[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* next = PyIter_Next(iterator.ptr());
    if (!next) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw py::error_already_set();
    }
    parts[i] = py::reinterpret_steal<py::object>(next);
  }
  PyObject* extra = PyIter_Next(iterator.ptr());
  if (extra) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {std::move(parts[0]), std::move(parts[1])};
}

void init(py::handle self, py::handle table) {
  py::dict converted;
  py::object entries = table.attr(CORE_NAME("items"))();
  for (py::handle entry : entries) {
    auto [key, value] = unpack_pair(entry);
    py::object name = text::to_str(key);
    converted[name] = text::to_str(value);
  }
  PyObject* values = PySet_New(nullptr);
  if (!values) throw py::error_already_set();
  py::object types = py::reinterpret_steal<py::object>(values);
  for (auto item : converted) {
    if (PySet_Add(types.ptr(), item.second.ptr()) < 0) throw py::error_already_set();
  }
  py::setattr(self, CORE_NAME("_table"), converted);
  py::setattr(self, CORE_NAME("_types"), types);
}

py::object get_name(py::handle self, py::handle name) {
  return py::getattr(self, CORE_NAME("_table")).attr(CORE_NAME("get"))(name);
}

bool exist_type(py::handle self, py::handle unified_type) {
  py::object types = py::getattr(self, CORE_NAME("_types"));
  int found = PySequence_Contains(types.ptr(), unified_type.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

}  // namespace

py::handle type() {
  return g_type.get();
}

py::object make(py::handle table) {
  return g_type.get()(table);
}

py::object get(py::handle mapping, py::handle name) {
  return mapping.attr(CORE_NAME("get"))(name);
}

bool exist(py::handle mapping, py::handle unified_type) {
  py::object answer = mapping.attr(CORE_NAME("exist"))(unified_type);
  int truth = PyObject_IsTrue(answer.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

}  // namespace type_mapping

void declare_type_mapping(rt::Module& m) {
  rt::Class c(m, "TypeMapping",
              "Class wrapper to translate from dcc specific\n    to unified types in the scene.\n"
              "    ");
  c.method("__init__", {"self", "table"}, type_mapping::init);
  c.method("get", {"self", "name"}, type_mapping::get_name);
  c.method("exist", {"self", "type"}, type_mapping::exist_type);
  type_mapping::g_type.set(c.end());
}

}  // namespace core
