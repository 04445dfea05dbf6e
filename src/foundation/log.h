// The log facade: records go to the host's root logger off the caller's thread,
// in the order they were logged.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace core::log {

namespace py = pybind11;

void debug(py::handle message);
void info(py::handle message);
void warning(py::handle message);
void error(py::handle message);
// Error level; a text message loses the line feeds at both ends.
void exception(py::handle message);

void debug(std::string_view message);
void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
void exception(std::string_view message);

// A warning that a thread retrying a refused call in a loop gives thousands of
// times a second: logged as warning() logs it, within a budget per text. Each
// line spends one of kRepeatBudget, and the budget grows back by one a second;
// a line beyond it is dropped. So lines that come now and then all reach the
// host, and a text repeated without end reaches it about once a second. For a
// few fixed texts: each distinct text keeps a budget for good.
constexpr int kRepeatBudget = 20;
void repeated_warning(std::string_view message);

// "{}: {}": the class name and the text of a caught exception, at error level
// (through `exception`). Leaves the Python error indicator untouched.
void caught(const py::error_already_set& e);
void caught(py::handle exception_object);

// The same "{}: {}" text, for callers that word their own record.
std::string describe(py::handle exception_object);

}  // namespace core::log
