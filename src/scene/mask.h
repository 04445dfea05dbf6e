// `Mask`: the groups of scene types and result statuses that the host's user
// interface offers, trimmed to the types that the host's type mapping produces.
#pragma once

#include <pybind11/pybind11.h>

namespace core::mask {

namespace py = pybind11;

// The classes `Mask`, `Mask._Set` and `Mask.Item`.
py::handle type();
py::handle set_type();
py::handle item_type();

// `Mask(type_mapping)`: a new mask, as `Api.masks` hands out on every read.
py::object make(py::handle type_mapping);

}  // namespace core::mask
