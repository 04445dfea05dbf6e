// The system's text type `_Str` and the functions `_str` and `_format`.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace core::text {

namespace py = pybind11;

// The class `_Str`.
py::handle str_type();

// `_str(value)`: a new `_Str` for any text value, every other value unchanged.
py::object to_str(py::handle value);

// A new `_Str` holding `utf8`.
py::object make_str(std::string_view utf8);

// `_format(template, args)`: plain text.
py::object format(py::handle templ, py::handle args);

}  // namespace core::text
