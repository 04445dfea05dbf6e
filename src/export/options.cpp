// `_Export.Options`: the exporters a plug-in offers, one of them selected, with
// their changed option values; and `_Export.Flags`: the four export switches.
// Both are stored in project records in the forms their `data` gives.
#include "export/export.h"
#include "export/internal.h"
#include "parameters/parameters.h"

namespace core::exporting::detail {

namespace {

// Flags

constexpr const char* kFlagNames[] = {"automatic_uv", "triangulate", "reset_xforms",
                                      "version_control"};

// Each name is made on first use and cached for the life of the process, so the handle returned
// needs no owner. `i` must be below the size of `kFlagNames`. The same text serves as attribute
// name on the object and as key in the stored form.
py::handle flag_name(std::size_t i) {
  static PyObject* names[std::size(kFlagNames)] = {};
  if (!names[i]) names[i] = rt::intern_leaked(kFlagNames[i]);
  return names[i];
}

py::dict flags_data(py::handle self) {
  py::dict form;
  for (std::size_t i = 0; i < std::size(kFlagNames); ++i)
    form[flag_name(i)] = get(self, flag_name(i));
  return form;
}

void flags_init(py::handle self) {
  for (std::size_t i = 0; i < std::size(kFlagNames); ++i) set(self, flag_name(i), Py_False);
}

// The values are kept as stored; the export call reads their truth.
void flags_load(py::handle self, py::handle data) {
  // A flag that `data` lacks is set to False, not left as it was: loading `{"triangulate": True}`
  // turns the other three off.
  for (std::size_t i = 0; i < std::size(kFlagNames); ++i) {
    set(self, flag_name(i), get_or(data, flag_name(i), Py_False));
  }
}

// Options

// True when an exporter may be reached as the member `name` of `self`: a text
// that names none of the class's members and none of the object's own fields.
bool free_member(py::handle self, py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  // These two live on the instance, so the class walk below would not find them. An exporter
  // stored under `_options` would replace the list that the other methods iterate.
  if (same_or_equal(name, CORE_NAME("_options")) || same_or_equal(name, CORE_NAME("_selected"))) {
    return false;
  }
  // Only class dictionaries are searched, not the instance, so a member set for an earlier
  // exporter does not block a later one with the same `attr`; the later one takes the name.
  py::object mro = get(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), CORE_NAME("__mro__"));
  for (py::handle cls : mro) {
    if (!PyType_Check(cls.ptr())) continue;
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    if (!dict) continue;
    int found = PyDict_Contains(dict, name.ptr());
    // A negative result means the lookup raised, and the Python error is already set.
    if (found < 0) throw py::error_already_set();
    if (found) return false;
  }
  return true;
}

py::object options_selected(py::handle self) {
  return get(self, CORE_NAME("_selected"));
}

void options_init(py::handle self, py::tuple options) {
  py::list kept;
  set(self, CORE_NAME("_options"), kept);
  for (py::handle value : options) {
    // Arguments that are not option sets are dropped without an error.
    if (!parameters::is_options(value)) continue;
    kept.append(value);
    py::object attr = get(value, CORE_NAME("attr"));
    // An exporter whose name is refused here, such as `data` or `load`, is still in the list and
    // can be iterated and selected.
    if (free_member(self, attr)) set(self, attr, value);
  }
  set(self, CORE_NAME("_selected"), Py_None);
  call_method(self, CORE_NAME("_select_any"));
}

py::object options_iter(py::handle self) {
  return py::iter(get(self, CORE_NAME("_options")));
}

bool matches(py::handle exporter, py::handle option) {
  if (option.is(exporter)) return true;
  if (same_or_equal(option, get(exporter, CORE_NAME("attr")))) return true;
  return same_or_equal(option, get(exporter, CORE_NAME("label")));
}

// The first match in list order wins, with `attr` and `label` both tried before the next exporter.
// If the first has label "obj" and the second has attr "obj", `select("obj")` takes the first.
void options_select(py::handle self, py::handle option) {
  if (!option.is_none()) {
    for (py::handle exporter : get(self, CORE_NAME("_options"))) {
      if (matches(exporter, option)) {
        set(self, CORE_NAME("_selected"), exporter);
        return;
      }
    }
  }
  // None or an unknown option keeps the present selection; the fallback runs only when there is
  // none.
  if (get(self, CORE_NAME("_selected")).is_none()) call_method(self, CORE_NAME("_select_any"));
}

// With no exporters the loop does not run and `_selected` stays as it was, None after `__init__`.
void options_select_any(py::handle self) {
  py::object kept = get(self, CORE_NAME("_options"));
  for (py::handle exporter : kept) {
    set(self, CORE_NAME("_selected"), exporter);
    return;
  }
}

void options_load(py::handle self, py::handle data) {
  py::object formats = get_or(data, CORE_NAME("formats"), py::dict());
  // The loop runs over the exporters held, so stored values for a format not offered here are
  // ignored.
  for (py::handle exporter : get(self, CORE_NAME("_options"))) {
    py::object values = get_or(formats, get(exporter, CORE_NAME("attr")), py::dict());
    parameters::load(exporter, values);
  }
  // Without a stored selection this passes None, which keeps the current one.
  call_method(self, CORE_NAME("select"), get_or(data, CORE_NAME("selected"), py::none()));
}

py::dict options_data(py::handle self) {
  py::object chosen = get(self, CORE_NAME("_selected"));
  py::dict formats;
  for (py::handle exporter : get(self, CORE_NAME("_options"))) {
    // Values are keyed by `attr`, so exporters must differ in it for each to get its own values
    // back from `load`.
    formats[get(exporter, CORE_NAME("attr"))] = parameters::data(exporter);
  }
  py::dict form;
  form[CORE_NAME("selected")] = chosen.is_none() ? py::none() : get(chosen, CORE_NAME("attr"));
  form[CORE_NAME("formats")] = formats;
  return form;
}

py::object options_clone(py::handle self) {
  py::list copies;
  for (py::handle exporter : get(self, CORE_NAME("_options"))) {
    copies.append(parameters::clone(exporter));
  }
  // The constructor selects the first copy; the values and the selection are carried over
  // afterwards.
  py::object copy = call(classes().options.get(), py::tuple(copies));
  call_method(copy, CORE_NAME("load"), get(self, CORE_NAME("data")));
  py::object chosen = get(self, CORE_NAME("_selected"));
  // The selection is passed by `attr` because `chosen` itself belongs to `self` and is not among
  // the copies.
  if (!chosen.is_none()) call_method(copy, CORE_NAME("select"), get(chosen, CORE_NAME("attr")));
  return copy;
}

}  // namespace

void declare_flags(rt::Class& outer) {
  rt::Class c(outer, "Flags");
  c.property("data", flags_data);
  c.method("__init__", {"self"}, flags_init);
  c.method("load", {"self", "data"}, flags_load);
  classes().flags.set(c.end());
}

void declare_options(rt::Class& outer) {
  rt::Class c(outer, "Options");
  c.property("selected", options_selected);
  c.method("__init__", {"self", "*options"}, options_init);
  c.method("__iter__", {"self"}, options_iter);
  c.method("select", {"self", "option"}, options_select);
  c.method("_select_any", {"self"}, options_select_any);
  c.method("load", {"self", "data"}, options_load);
  c.property("data", options_data);
  c.method("clone", {"self"}, options_clone);
  classes().options.set(c.end());
}

}  // namespace core::exporting::detail

namespace core::exporting {

namespace {

// A mapping as the loads read one: a dict, or an object with `get` and `items`.
bool is_form(py::handle value) {
  return PyDict_Check(value.ptr()) || (py::hasattr(value, "get") && py::hasattr(value, "items"));
}

[[noreturn]] void wrong_shape(const char* message) {
  PyErr_SetString(PyExc_TypeError, message);
  throw py::error_already_set();
}

}  // namespace

// Checks shape only and changes nothing. `{"formats": {"fbx": 3}}` passes the first two tests and
// fails the last, as 3 is no mapping; absent `formats` passes as empty.
void check_options_form(py::handle data) {
  if (!is_form(data)) wrong_shape("Export Options Must Be a Mapping");
  py::object formats = detail::get_or(data, CORE_NAME("formats"), py::dict());
  if (!is_form(formats)) wrong_shape("Export Formats Must Be a Mapping");
  for (py::handle entry : detail::call_method(formats, CORE_NAME("items"))) {
    py::object values = py::reinterpret_borrow<py::object>(entry)[py::int_(1)];
    if (!is_form(values)) wrong_shape("Export Format Values Must Be a Mapping");
  }
}

void check_flags_form(py::handle data) {
  // The flag values are not checked, since `load` stores them unconverted.
  if (!is_form(data)) wrong_shape("Export Flags Must Be a Mapping");
}

}  // namespace core::exporting
