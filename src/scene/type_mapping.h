// `TypeMapping`: a host's type names translated into the unified scene types.
#pragma once

#include <pybind11/pybind11.h>

namespace core::type_mapping {

namespace py = pybind11;

// The class `TypeMapping`.
py::handle type();

// `TypeMapping(table)`: what a scene operator builds from its `TYPE_MAPPING`.
py::object make(py::handle table);

// `mapping.get(name)` and `mapping.exist(type)`, called through the object.
py::object get(py::handle mapping, py::handle name);
bool exist(py::handle mapping, py::handle unified_type);

}  // namespace core::type_mapping
