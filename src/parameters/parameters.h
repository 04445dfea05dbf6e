// What later subsystems use of `Parameters`: the classes for instance tests, a
// new empty block, and the operations of blocks, tasks and option sets that the
// check framework, the settings, projects and export call. Every operation is
// called through the object, so a check's or a plug-in's own subclass takes effect.
#pragma once

#include <pybind11/pybind11.h>

namespace core::parameters {

namespace py = pybind11;

// The classes as declared.
py::handle block_type();    // Parameters.Block
py::handle task_type();     // Parameters.Block.Task
py::handle input_type();    // Parameters._Input
py::handle options_type();  // Parameters.Options
py::handle group_type();    // Parameters.Group

// `isinstance(value, Parameters.Block)` and `isinstance(value, Parameters.Options)`.
bool is_block(py::handle value);
bool is_options(py::handle value);

// `Parameters.Block()`: a block without inputs, as `Check.Base.parameters()` gives.
py::object make_block();

// Blocks and option sets alike.
void load(py::handle target, py::handle data);  // target.load(data)
py::object data(py::handle target);             // target.data
void reset(py::handle target);                  // target.reset()
py::object clone(py::handle target);            // target.clone() (tasks too)

// Blocks.
py::object defaults(py::handle block);  // block.defaults: a copy of the default state
Py_ssize_t length(py::handle block);    // block.length
py::list tasks(py::handle block);       // list(block): its tasks in order

// Tasks.
py::object copy_task(py::handle task);   // task.clone(), natively for our own kinds
void assert_no_errors(py::handle task);  // raises the first recorded error
bool as_info(py::handle task);           // truth of task.as_info
py::object number(py::handle task);      // task.number

}  // namespace core::parameters
