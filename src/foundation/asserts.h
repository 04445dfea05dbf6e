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

// `_Assert.Json.clean`: every text of a JSON-ready tree in the system's text
// form; dictionaries and lists (subclasses included) are changed in place and
// returned as the same objects, anything else comes back unchanged.
py::object json_clean(py::handle data);

// `_Assert.Environment.is_valid`: whether the four getters and the two
// conversions (called with "~") exist, are callable and answer text. Errors
// the object raises are logged ("{}: {}") and make it fail.
bool environment_is_valid(py::handle instance);

// `_Assert.Check.is_valid`: whether a class found in a check module can serve
// as a check (its parameters() gives a `Parameters.Block`, its declarations
// have their kinds, an instance made without arguments is a `Check.Base` with
// callable members). Errors the class raises are logged and make it fail.
bool check_is_valid(py::handle cls);

}  // namespace core::asserts
