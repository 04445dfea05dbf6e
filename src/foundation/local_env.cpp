// `_LocalEnv`: the standalone environment, kept in a service folder beside the
// module's own file and shared by every user of the installation.
#include "core/runtime/library.h"
#include "core/surface.h"
#include "foundation/environment.h"
#include "foundation/text.h"

namespace core {

namespace environment {

namespace {

rt::Held g_local_type;
rt::Held g_standalone;  // Constants.Plugin.Target.Standalone
rt::Held g_platform;

// Joins through the interpreter's own path function, so its rules hold here too: an absolute `b`
// discards `a`.
py::object join(py::handle a, py::handle b) {
  return rt::library().join.get()(a, b);
}

// The module's own file, as its namespace holds it when the member runs.
py::object module_file() {
  PyObject* globals = PyModule_GetDict(rt::module().ptr());
  // The lookup answers a borrowed reference, and null both for a missing key and for a failed
  // lookup. Only the missing key becomes a NameError, the error Python code reading the global
  // would get; an error already set goes on unchanged.
  PyObject* file = PyDict_GetItemWithError(globals, CORE_NAME("__file__").ptr());
  if (!file) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name '__file__' is not defined");
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(file);
}

// The folder is named by the object's `name` and lies beside the module's file. Path and folder
// are worked out again at each read, so a read can touch the disk and raise.
py::object local_root(py::handle self) {
  py::object path = join(rt::library().dirname.get()(module_file()), self.attr(CORE_NAME("name")));
  ensure_folder(path);
  return path;
}

// Works from the outside in, since each folder lies in the one before: the root, the target's
// folder in it, then "projects" in that. The two attributes set here are what the path getters
// below read, so those fail on an object whose initialiser has not come this far.
void local_init(py::handle self) {
  py::object settings = join(root(self), target(self));
  ensure_folder(settings);
  py::setattr(self, CORE_NAME("_settings"), settings);
  py::object projects = join(settings, CORE_NAME("projects"));
  ensure_folder(projects);
  py::setattr(self, CORE_NAME("_projects"), projects);
  // The variables are published once the folders stand.
  type().attr(CORE_NAME("__init__"))(self);
}

py::object local_target(py::handle) {
  return py::reinterpret_borrow<py::object>(g_standalone.get());
}

py::object local_scope(py::handle) {
  py::object system = g_platform.get().attr(CORE_NAME("system"))();
  py::object release = g_platform.get().attr(CORE_NAME("release"))();
  // Joined with no separator: "Linux" and "6.1.0" give "Linux6.1.0".
  PyObject* joined = PyNumber_Add(system.ptr(), release.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(joined);
}

// Builds the path only; the file itself need not exist.
py::object local_settings_file(py::handle self) {
  return join(self.attr(CORE_NAME("_settings")), CORE_NAME("settings.json"));
}

py::object local_statistics_file(py::handle self) {
  return join(self.attr(CORE_NAME("_settings")), CORE_NAME("statistics.json"));
}

py::object local_settings_directory(py::handle self) {
  return self.attr(CORE_NAME("_settings"));
}

py::object local_projects_directory(py::handle self) {
  return self.attr(CORE_NAME("_projects"));
}

}  // namespace

py::handle local_type() {
  return g_local_type.get();
}

// Calling the class runs local_init, so this creates the folders and raises when one cannot be
// made.
py::object make_local() {
  return local_type()();
}

}  // namespace environment

void declare_local_env(rt::Module& m) {
  namespace env = environment;
  env::g_platform.set(py::module_::import("platform"));
  env::g_standalone.set(text::make_str("standalone"));
  // The base class is taken from env::type() here, so it has to be declared before this runs.
  rt::Class c(m, "_LocalEnv", nullptr, env::type());
  c.property("root", env::local_root);
  c.method("__init__", {"self"}, env::local_init);
  c.property("target", env::local_target);
  c.property("scope", env::local_scope);
  c.method("get_settings_file", {"self"}, env::local_settings_file);
  c.method("get_settings_directory", {"self"}, env::local_settings_directory);
  c.method("get_projects_directory", {"self"}, env::local_projects_directory);
  c.method("get_statistics_file", {"self"}, env::local_statistics_file);
  // Set last, once the class is complete; local_type and make_local depend on it.
  env::g_local_type.set(c.end());
}

}  // namespace core
