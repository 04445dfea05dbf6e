// `Api`: the facade that a host plug-in constructs over its operator and
// environment; it builds every component and keeps them as attributes.
#pragma once

#include <pybind11/pybind11.h>

#include "core/runtime/declare.h"

namespace core {

namespace api {

namespace py = pybind11;

// The class `Api`.
py::handle type();

}  // namespace api
}  // namespace core
