// What later subsystems use of `Structure` and `Check`: the classes for
// instance tests, constructors, and the operations that the hierarchy, the
// projects and the validator call. Operations go through the object, so a
// plug-in's or a check author's own subclass takes effect.
#pragma once

#include <pybind11/pybind11.h>

namespace core::checks {

namespace py = pybind11;

// The classes as declared.
py::handle named_buffer_type();  // Structure.NamedBuffer
py::handle base_type();          // Check.Base
py::handle classes_type();       // Check._Classes
py::handle list_type();          // Check._List
py::handle control_type();       // Check._List.Control
py::handle category_type();      // Check._List.Category
py::handle queue_type();         // Check._Queue
py::handle task_type();          // Check._Queue.Task
py::handle result_type();        // Check._Queue.Task.Result
py::handle result_list_type();   // Check._Queue.Task.Result.List

// `Check._Classes(directories)`: discovery over a check-directory list.
py::object make_classes(py::handle directories);

// `Check._List(classes, presets, config)`; pass none for the defaults.
py::object make_list(py::handle classes, py::handle presets, py::handle config);
// `checklist.get(enabled, scene_oriented)`: a new list of rows.
py::object list_get(py::handle checklist, bool enabled, bool scene_oriented);
// `checklist.is_empty()`: no row is enabled.
bool list_is_empty(py::handle checklist);
// `checklist.load(config)`.
void list_load(py::handle checklist, py::handle config);

// `Check._Queue.Task(path, check_controls, name, icon)`.
py::object make_task(py::handle path, py::handle check_controls, py::handle name, py::handle icon);
// `Check._Queue.Task.Result(path, check_class, parameter_task, statistics, operator, single)`:
// a result that has run once.
py::object make_result(py::handle path, py::handle check_class, py::handle parameter_task,
                       py::handle statistics, py::handle op, bool single);

}  // namespace core::checks
