/*
 * Turns a host's table of type names into a Python class that tells which unified type a name maps
 * to and whether a unified type occurs in the table. The constructor reads the table once into a
 * text-to-text dict and a set of that dict's values; both lookups use only these, so later changes
 * to the table have no effect. `declare_type_mapping` has to run before `type` or `make` is used,
 * since it fills `g_type`.
 */
#include "scene/type_mapping.h"

#include "core/surface.h"
#include "foundation/text.h"

namespace core {

namespace type_mapping {

namespace {

rt::Held g_type;

void init(py::handle self, py::handle table) {
  // The entries as pairs, in the order the table yields them.
  py::dict entries;
  py::object items = table.attr(CORE_NAME("items"))();
  // The final 1 lets a later pair override an earlier one with an equal key, as a dict assignment
  // would.
  if (PyDict_MergeFromSeq2(entries.ptr(), items.ptr(), 1) < 0) throw py::error_already_set();
  py::dict converted;
  for (auto [key, value] : entries) converted[text::to_str(key)] = text::to_str(value);
  PyObject* values = PySet_New(nullptr);
  if (!values) throw py::error_already_set();
  py::object types = py::reinterpret_steal<py::object>(values);
  // Built from the converted dict, so {"mesh": "Geo", "nurbs": "Geo"} leaves the single type
  // "Geo", and a value lost to a duplicate key is not counted.
  for (auto item : converted) {
    if (PySet_Add(types.ptr(), item.second.ptr()) < 0) throw py::error_already_set();
  }
  py::setattr(self, CORE_NAME("_table"), converted);
  py::setattr(self, CORE_NAME("_types"), types);
}

// Relies on dict.get: an unknown name gives None instead of raising.
py::object get_name(py::handle self, py::handle name) {
  return py::getattr(self, CORE_NAME("_table")).attr(CORE_NAME("get"))(name);
}

// Tests the values of the table, not its keys: a host name is found only if it is also a unified
// type. An unhashable argument raises.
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
