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
// times a second: logged as warning() logs it, within a budget of `owner`'s
// for each text. Each line spends one of kRepeatBudget, and the budget grows
// back by one a second; a line beyond it is dropped. So lines that come now and
// then all reach the host, and a text that one owner repeats without end
// reaches it about once a second; another owner's lines spend a budget of
// their own. A budget lasts no longer than its owner: a later object, even one
// at the same address, starts with a full one. An owner that takes no weak
// reference shares the budget of its class.
constexpr int kRepeatBudget = 20;
void repeated_warning(std::string_view message, py::handle owner);

namespace detail {
// What repeated_warning decides: spends a line of `owner`'s budget for
// `message`; false when none is left.
bool spend(py::handle owner, std::string_view message);
// How many budgets are kept (an owner's for one text each).
std::size_t budgets_kept();
}  // namespace detail

// A warning that reaches the host every time it is given, however often: for
// a line that is the only sign of what happened. Logged as warning() logs it,
// but while kRepeatBudget records of the same text and `owner` wait for the
// host's logger, which then reach it after this one was given, they stand for
// it and it is not queued. So a loop that gives it thousands of times a second
// keeps the queue, and the quit that delivers what is queued, short; and
// another owner's lines wait beside them, up to kRepeatBudget of their own. An
// owner is told apart as repeated_warning tells it: a later object at a gone
// one's address counts none of its lines, and one that takes no weak reference
// counts with its class. Without an owner, the lines of one text count
// together.
void warning_every_time(std::string_view message);
void warning_every_time(std::string_view message, py::handle owner);

// "{}: {}": the class name and the text of a caught exception, at error level
// (through `exception`). Leaves the Python error indicator untouched.
void caught(const py::error_already_set& e);
void caught(py::handle exception_object);

// The same "{}: {}" text, for callers that word their own record.
std::string describe(py::handle exception_object);

}  // namespace core::log
