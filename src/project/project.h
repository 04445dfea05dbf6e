// What the `Api` facade and the export use of `_Project`: the classes for
// instance tests and construction. Every operation on an instance is called
// through the object (its attributes), so a plug-in's own subclass takes effect.
#pragma once

#include <pybind11/pybind11.h>

namespace core::project {

namespace py = pybind11;

// The classes as declared.
py::handle collection_type();  // _Project.Collection
py::handle header_type();      // _Project.Header
py::handle settings_type();    // _Project.Settings
py::handle record_type();      // _Project.Settings.Record
py::handle response_type();    // _Project.Collection.HttpResponse

// `_Project.Collection(api, target)`: reads the projects folder of `api.env`;
// fires `api.callbacks.projects_saved` after each written save.
py::object make_collection(py::handle api, py::handle target);

// `_Project.Collection.HttpResponse(response)`: never raises for a bad answer.
py::object make_response(py::handle response);

// A projects answer handed over and not applied still ends the wait of one
// request of `collection`.
void answer_not_applied(py::handle collection);

// `settings.history.get_record()`: a copy of the selected record, else of the
// newest one, else a new empty record; never a stored record.
py::object current_record(py::handle settings);

}  // namespace core::project
