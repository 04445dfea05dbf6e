// Shared pieces of the `_Settings` units: the classes as declared, the cached
// interpreter functions and small helpers over Python objects.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/runtime/access.h"
#include "core/runtime/declare.h"
#include "core/runtime/library.h"
#include "foundation/json_depth.h"

namespace core::settings::detail {

namespace py = pybind11;

struct Classes {
  rt::Held settings, workspace, export_section, urls, urls_path, server, check, state, config,
      directory, directory_list, presets, preset_set, editor;
};
Classes& classes();

// Interpreter functions of settings' own, imported once when the namespace is
// declared; the shared ones are in rt::library().
struct Cached {
  rt::Held abspath, isdir, fspath, fsdecode, fsencode, environ, time, quote, module_type;
};
Cached& cached();
void init_cached();

inline py::object field(py::handle self, py::handle name) {
  return py::getattr(self, name);
}
inline void set_field(py::handle self, py::handle name, py::handle value) {
  py::setattr(self, name, value);
}

using rt::is_instance;
using rt::is_text;
using rt::same_or_equal;
using rt::truthy;

// `mapping.get(key, fallback)`: AttributeError for a value without `get`.
py::object get_or(py::handle mapping, py::handle key, py::handle fallback);

// `callable(*args)`.
template <class... A>
py::object call(py::handle callable, A&&... args) {
  return py::reinterpret_borrow<py::object>(callable)(std::forward<A>(args)...);
}

// A deep copy of a stored form, whatever the caller's depth (json_depth.h).
inline py::object deepcopy(py::handle value) {
  return json_depth::copy(value);
}
// `time.time()`.
py::object now();

// `list(value)`: a new list of the items of any iterable.
py::list to_list(py::handle value);

// Raises TypeError unless `self` is a list (or derives from it).
void require_list(py::handle self);

// A "{}: {}" log line for a stored value of the wrong shape: TypeError and `text`.
void log_wrong_shape(const std::string& text);

// A check-configuration form with every record a mapping: a record of the
// wrong shape counts as an empty record, a form that is not a mapping as the
// empty form; each logs "{}: {}". `what` names the form in the log line.
py::dict sane_config_form(py::handle form, const char* what);

// Declarations, one per class, in the order of the `_Settings` body.
void declare_check_entry(rt::Class& check);  // the members of `_Settings.Check` itself
void declare_state(rt::Class& check);
void declare_config(rt::Class& check);
void declare_directory(rt::Class& check);
void declare_presets(rt::Class& check);
void declare_workspace(rt::Class& settings);
void declare_export(rt::Class& settings);
void declare_urls(rt::Class& settings);
void declare_server(rt::Class& settings);
void declare_store_members(rt::Class& settings);

}  // namespace core::settings::detail
