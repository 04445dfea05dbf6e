// Helpers shared by the `_Settings` units and the C++ surface of settings.h.
#include "foundation/log.h"
#include "settings/internal.h"
#include "settings/settings.h"

namespace core::settings {

namespace detail {

Classes& classes() {
  // Held by pointer so that no destructor runs at exit, when the interpreter that owns the kept
  // objects may already be gone.
  static Classes* const held = new Classes();  // lives for the process
  return *held;
}

Cached& cached() {
  static Cached* const held = new Cached();  // lives for the process
  return *held;
}

// Looks up the library functions once and keeps the function objects. `abspath` doubles as the
// mark that this was done, so repeated calls return at once. Code that uses `cached()` needs this
// to have run.
void init_cached() {
  Cached& c = cached();
  if (c.abspath) return;
  py::module_ os = py::module_::import("os");
  py::module_ path = py::module_::import("os.path");
  c.abspath.set(path.attr("abspath"));
  c.isdir.set(path.attr("isdir"));
  c.fspath.set(os.attr("fspath"));
  c.fsdecode.set(os.attr("fsdecode"));
  c.fsencode.set(os.attr("fsencode"));
  // The live mapping is kept, not a snapshot, so variables set later through os.environ are seen
  // here too.
  c.environ.set(os.attr("environ"));
  c.time.set(py::module_::import("time").attr("time"));
  c.quote.set(py::module_::import("urllib.parse").attr("quote"));
  c.module_type.set(py::module_::import("types").attr("ModuleType"));
}

// The fallback stands in for a missing key only: with a dict, a key stored with the value None
// gives None, not the fallback.
py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
  return mapping.attr(CORE_NAME("get"))(key, fallback);
}

py::object now() {
  return call(cached().time.get());
}

// Builds a new list even when the value already is one, so a caller can walk the result while the
// source changes. Accepts any iterable and throws the Python error for anything else.
py::list to_list(py::handle value) {
  PyObject* items = PySequence_List(value.ptr());
  if (!items) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(items);
}

// Lets list subclasses through, which `Directory.List` needs. Call it before handing `self` to the
// raw PyList functions.
void require_list(py::handle self) {
  if (!PyList_Check(self.ptr())) {
    PyErr_Format(PyExc_TypeError, "a list method requires a list, not '%.200s'",
                 Py_TYPE(self.ptr())->tp_name);
    throw py::error_already_set();
  }
}

// Only logs, in the form of a TypeError; nothing is thrown, so the caller goes on with a
// replacement value.
void log_wrong_shape(const std::string& text) {
  log::exception("TypeError: " + text);
}

}  // namespace detail

using detail::classes;

// This and the getters after it hand out what `classes()` holds at the moment of the call, so each
// is useful only once the matching class has been declared and stored there. The handles own no
// reference.
py::handle settings_type() {
  return classes().settings.get();
}
py::handle check_type() {
  return classes().check.get();
}
py::handle state_type() {
  return classes().state.get();
}
py::handle config_type() {
  return classes().config.get();
}
py::handle directory_type() {
  return classes().directory.get();
}
py::handle directory_list_type() {
  return classes().directory_list.get();
}
py::handle presets_type() {
  return classes().presets.get();
}
py::handle preset_set_type() {
  return classes().preset_set.get();
}
py::handle editor_type() {
  return classes().editor.get();
}
py::handle server_type() {
  return classes().server.get();
}
py::handle urls_type() {
  return classes().urls.get();
}

bool is_config(py::handle value) {
  return detail::is_instance(value, classes().config);
}
bool is_presets(py::handle value) {
  return detail::is_instance(value, classes().presets);
}
bool is_directory_list(py::handle value) {
  return detail::is_instance(value, classes().directory_list);
}
bool is_settings(py::handle value) {
  return detail::is_instance(value, classes().settings);
}

py::object make_settings(py::handle environment) {
  return detail::call(settings_type(), environment);
}

py::object make_config(py::handle form) {
  return detail::call(config_type(), form);
}

py::object empty_config() {
  return config_type().attr(CORE_NAME("empty"))();
}

// With `force` false an unknown id gives None. With `force` true the lookup changes the config: a
// disabled entry is created, put into the table and returned.
py::object config_get(py::handle config, py::handle class_id, bool force) {
  return config.attr(CORE_NAME("get"))(class_id, py::bool_(force));
}

// `mask` takes its ids as separate positional arguments, so the sequence is spread through a
// tuple: ["A", "B"] becomes mask("A", "B"). Passed as one argument it would count as a single id
// that matches no key, and every entry would be dropped.
void config_mask(py::handle config, py::handle class_ids) {
  PyObject* t = PySequence_Tuple(class_ids.ptr());
  if (!t) throw py::error_already_set();
  py::object ids = py::reinterpret_steal<py::object>(t);
  PyObject* r = rt::call_object(config.attr(CORE_NAME("mask")).ptr(), ids.ptr(), nullptr);
  if (!r) throw py::error_already_set();
  // The result is a new reference that nothing else owns, so it is released here.
  Py_DECREF(r);
}

// The form is built anew on each read and holds enabled entries only; editing it does not change
// the config.
py::object config_data(py::handle config) {
  return py::getattr(config, CORE_NAME("data"));
}

// The copy goes through the stored form, so disabled entries are not carried over.
py::object config_clone(py::handle config) {
  return config.attr(CORE_NAME("clone"))();
}

// Replaces the whole table of `config` with the enabled entries of `other`; it does not merge the
// two.
void config_apply(py::handle config, py::handle other) {
  config.attr(CORE_NAME("apply"))(other);
}

// Accepts nothing at all or a list of dicts. Any falsy value passes, so None, [] and {} are fine,
// while a non-empty dict or [1] is refused. The contents of the dicts are not looked at.
bool is_parameters_form(py::handle value) {
  if (!detail::truthy(value)) return true;
  if (!PyList_Check(value.ptr())) return false;
  for (py::handle item : value) {
    if (!PyDict_Check(item.ptr())) return false;
  }
  return true;
}

py::object make_presets() {
  return detail::call(presets_type());
}

py::object make_editor(py::handle check_list, py::handle presets) {
  return detail::call(editor_type(), check_list, presets);
}

void embed(py::handle directories, py::handle module) {
  directories.attr(CORE_NAME("embed"))(module);
}

// The check getters below start from here and read the attribute again on each call, so they
// follow a section that has been replaced.
py::object check_section(py::handle settings) {
  return py::getattr(settings, CORE_NAME("check"));
}
py::object directories(py::handle settings) {
  return py::getattr(check_section(settings), CORE_NAME("directories"));
}
py::object check_mode(py::handle settings) {
  return py::getattr(check_section(settings), CORE_NAME("mode"));
}
py::object check_config(py::handle settings) {
  return py::getattr(check_section(settings), CORE_NAME("config"));
}
py::object check_presets(py::handle settings) {
  return py::getattr(check_section(settings), CORE_NAME("presets"));
}
py::object export_section(py::handle settings) {
  return py::getattr(settings, CORE_NAME("export"));
}
py::object workspace(py::handle settings) {
  return py::getattr(settings, CORE_NAME("workspace"));
}
py::object server(py::handle settings) {
  return py::getattr(settings, CORE_NAME("server"));
}
py::object urls(py::handle settings) {
  return py::getattr(settings, CORE_NAME("urls"));
}
py::object erase_sent(py::handle settings) {
  return py::getattr(server(settings), CORE_NAME("erase_sent"));
}
void write(py::handle settings) {
  settings.attr(CORE_NAME("write"))();
}

}  // namespace core::settings
