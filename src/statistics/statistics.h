// The statistics store and its records, for the subsystems that produce
// records (the check runner, validation, export) and the server exchange.
//
// Every call goes through the Python objects, so a store or record handed in
// by a caller (a subclass, a test's stand-in) is used as it is:
//
//   py::object record = statistics::make_checks(start, seconds, name, result);
//   statistics::add(api_statistics, record);   // api_statistics.add(record)
//   ...
//   statistics::add(api_statistics, statistics::make_validate(start, seconds, project));
//   statistics::write(api_statistics);          // api_statistics.write()
//
// The record constructors need the load to have declared `_Statistics`.
#pragma once

#include <pybind11/pybind11.h>

namespace core::statistics {

namespace py = pybind11;

// --- classes ---------------------------------------------------------------------------

py::handle store_type();     // _Statistics
py::handle record_type();    // _Statistics.Type._Record
py::handle validate_type();  // _Statistics.Type.Validate
py::handle checks_type();    // _Statistics.Type.Checks
py::handle exported_type();  // _Statistics.Type.Exported
py::handle request_type();   // _Statistics.HttpRequest
py::handle response_type();  // _Statistics.HttpResponse

// --- records -----------------------------------------------------------------------------

// `_Statistics.Type.Validate(timestamp, speed, project)`; `project` None in
// selection mode, the current project's file name in project mode.
py::object make_validate(py::handle timestamp, py::handle speed, py::handle project);
// `_Statistics.Type.Checks(timestamp, speed, name, result)`.
py::object make_checks(py::handle timestamp, py::handle speed, py::handle name, py::handle result);
// `_Statistics.Type.Exported()`: carries the time at which the store adds it.
py::object make_exported();

// --- the store ---------------------------------------------------------------------------

// `_Statistics(environment)`: reads the statistics file; never raises for a
// missing, damaged or refused file.
py::object make_store(py::handle environment);
// `store.add(record)`: keeps the record in memory; writes nothing.
void add(py::handle store, py::handle record);
// `store.write()`: merges memory into the file; logs failures, never raises.
void write(py::handle store);
// `store.create_http_request(username)`: the upload of what memory holds now.
py::object create_http_request(py::handle store, py::handle username);
// `store.accept_http_response(response, clear)`: applies the server's answer.
void accept_http_response(py::handle store, py::handle response, bool clear);

}  // namespace core::statistics
