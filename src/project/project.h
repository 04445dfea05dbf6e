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

// What an action aimed at the project that the workspace names acts on, as the
// call starts: the listed, compatible document of file name `filename`, its file
// read again first when it changed on disk, however this host holds it. When it
// cannot be taken (its file no longer yields it, or no listed compatible
// project has that name), the action has that project as this host holds it,
// or nothing; never another project.
struct Aimed {
  enum class State {
    unnamed,       // `collection` is no collection: the caller chooses as it always did
    taken,         // `project` is the collection's document, still listed and compatible
    missing,       // the collection holds no document of that name
    dropped,       // its file no longer holds it (damaged, another host kind's, wrong shape)
    incompatible,  // it holds, or its file now holds, a version this host does not take
    deleted,       // it is, or its file now marks it, deleted
  };
  State state = State::unnamed;
  // taken, and deleted while compatible: the document, as its file holds it;
  // otherwise a new document of the form the last read that yielded the
  // project left this host holding (the same content for every later call
  // until a read finds the file yielding it again), else None.
  py::object project = py::none();
  py::object path = py::none();  // the document's file, None without a document
};
Aimed aimed_at(py::handle collection, py::handle filename);

// `settings.history.get_record()`: a copy of the selected record, else of the
// newest one, else a new empty record; never a stored record.
py::object current_record(py::handle settings);

}  // namespace core::project
