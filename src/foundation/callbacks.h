// `_CallBacks`: one handler list per event name.
#pragma once

#include <pybind11/pybind11.h>

namespace core::callbacks {

namespace py = pybind11;

// A new `_CallBacks` with an empty list for every event.
py::object make();

// Fires `event` (one of the event names) of a `_CallBacks` instance with `args`.
void fire(py::handle callbacks, const char* event, const py::tuple& args = py::tuple());

}  // namespace core::callbacks
