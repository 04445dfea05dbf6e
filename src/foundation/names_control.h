// `_NamesControl`: the set of names in use within one list, handing out a
// free name for a new member (the proposed name, else the name followed by
// one more than the highest number found after it in the names in use).
#pragma once

#include <pybind11/pybind11.h>

namespace core::names_control {

namespace py = pybind11;

// The class `_NamesControl`, and a new instance with no names.
py::handle type();
py::object make();

// The members of an instance, for its owner's use.
void clear(py::handle control);
bool exists(py::handle control, py::handle name);
void append(py::handle control, py::handle name);
void remove(py::handle control, py::handle name);
void rename(py::handle control, py::handle old_name, py::handle new_name);
// The name to use for `name`; a name in use is never given. The set is unchanged.
py::object get_init(py::handle control, py::handle name);

}  // namespace core::names_control
