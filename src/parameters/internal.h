// Shared pieces of the `Parameters` units: the classes as declared, the type
// tests of the constructors and the input base that every kind builds on.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "core/runtime/access.h"
#include "core/runtime/declare.h"

namespace core::parameters::detail {

namespace py = pybind11;

constexpr const char* kStub = "(see check.pyi stub file)";

struct Classes {
  rt::Held block, task, input, int_range, float_range, regex, text_input_list, text_input,
      text_match_list, text_match, switch_input, combo_box, combo_item, int_slice, int_slice_list,
      input_spec, group, options;
};
Classes& classes();

// The empty tuple that the list kinds, groups and option sets default to.
py::object empty_tuple();

// `self.<name>`.
inline py::object field(py::handle self, py::handle name) {
  return py::getattr(self, name);
}

using rt::compare;
using rt::is_instance;
using rt::is_text;
using rt::truthy;
// Python's `type(value)` derives from `cls`.
bool is_subclass_instance(py::handle value, const rt::Held& cls);

// `raise TypeError` (no message) when `ok` is false.
void require(bool ok);
[[noreturn]] void raise_bare(PyObject* exception_type);
// `raise error` for a recorded error object.
[[noreturn]] void raise_object(py::handle error);

// `mapping.get(key, fallback)`: AttributeError for a value without `get`.
py::object get_or(py::handle mapping, py::handle key, py::handle fallback);
// Python's `key, value = entry`, as a loop over `mapping.items()` unpacks.
std::pair<py::object, py::object> unpack_pair(py::handle entry);
// `callable(*args, **kwargs)`.
using rt::call;
// `len(value)` as a Python int.
py::object length_of(py::handle value);
// `copy.deepcopy(value)`.
py::object deepcopy(py::handle value);
// A new list of `getattr(element, name)` over the elements of `sequence`.
py::list each_attr(py::handle sequence, py::handle name);
// A new list of `element.clone()` over the elements of `sequence`.
py::list clones(py::handle sequence);
// True when `name` is neither a member of `self`'s class nor already one of its fields.
bool free_member_name(py::handle self, py::handle name);

// The native copy of parameter tasks (task_copy.cpp). `remember_declared_kinds`
// runs once all classes are declared. `copy_task` gives what `task.clone()`
// gives, or null when the task, an input or a class is not as ours make them;
// the caller then takes the ordinary path. `own_task`: `type(task)` is
// exactly our unchanged task class.
void remember_declared_kinds();
// `Block.Task.assert_no_errors`.
void task_assert_no_errors(py::handle task);
py::object copy_task(py::handle task);
bool own_task(py::handle task);

// Runs `f`; an error of the `Exception` family is appended to the list `into`
// (the error object itself, with its traceback); other errors pass through.
// Returns false when an error was recorded.
void record(py::handle into, const py::error_already_set& e);
template <class F>
bool recording(py::handle into, F&& f) {
  try {
    f();
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    record(into, e);
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set fetched;
    record(into, fetched);
  }
  return false;
}

// The input base: the name check, the text tests of `label` and `help_text`.
void input_init(py::handle self, py::handle attr_name, py::handle label, py::handle help_text);
// The base's text form: attr="..." label="..." help="...".
py::object input_str(py::handle self);

// Declarations, one per class, in the order of the `Parameters` body.
void declare_block(rt::Class& parameters);
void declare_input(rt::Class& parameters);
void declare_int_range(rt::Class& parameters);
void declare_float_range(rt::Class& parameters);
void declare_regex(rt::Class& parameters);
void declare_text_input_list(rt::Class& parameters);
void declare_text_input(rt::Class& parameters);
void declare_text_match_list(rt::Class& parameters);
void declare_text_match(rt::Class& parameters);
void declare_switch(rt::Class& parameters);
void declare_combo_box(rt::Class& parameters);
void declare_int_slice(rt::Class& parameters);
void declare_int_slice_list(rt::Class& parameters);
void declare_group(rt::Class& parameters);
void declare_options(rt::Class& parameters);

}  // namespace core::parameters::detail
