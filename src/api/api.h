// `Api`: the facade that a host plug-in constructs over its operator and
// environment; it builds every component and keeps them as attributes.
#pragma once

#include <pybind11/pybind11.h>

#include "core/runtime/declare.h"

namespace core {

// Declares `Api._Export` inside the `Api` class body (the export subsystem's
// unit); absent from a build without it, in which case `Api` has no `_Export`.
__attribute__((weak, visibility("hidden"))) void declare_api_export(rt::Scope& api_class_body);

namespace api {

namespace py = pybind11;

// The class `Api`.
py::handle type();

}  // namespace api
}  // namespace core
