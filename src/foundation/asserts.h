// `_Assert`: the tests of objects that come from outside (check classes,
// attribute names of inputs, the plug-in's environment, data about to be
// written as JSON).
#pragma once

#include <pybind11/pybind11.h>

namespace core::asserts {

namespace py = pybind11;

// `_Assert.Parameters.Input.attribute`: returns when `name` may serve as the
// attribute name of a parameter input, else raises TypeError "Wrong Type for
// Attribute Name", ValueError "Empty Attribute Name", `Error.WrongAttributeName`
// or `Error.PrivateAttributeName` (the first that applies).
void input_attribute(py::handle name);

}  // namespace core::asserts
