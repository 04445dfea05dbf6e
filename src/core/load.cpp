/*
 * Carries out the one load of the module and undoes it when it fails. exec_module binds the
 * module, checks the interpreter's version, claims the plain name and prepares the runtime, and
 * then run_body imports Python modules and declares the classes in a fixed order. The bound module
 * is the shared state: it tells a repeated call from a first one, and it is unbound after a
 * failure so that the import can be tried again.
 */
#include "core/load.h"

#include <cstdio>
#include <cstdlib>

#include "core/runtime/interpreter.h"
#include "core/runtime/library.h"
#include "core/surface.h"

namespace core {

namespace {

constexpr const char* kReinit =
    "Module 'core' has already been imported. Re-initialisation is not supported.";

void check_version() {
  auto message = version_warning(PY_MAJOR_VERSION, PY_MINOR_VERSION, Py_GetVersion());
  // The result is negative when the warning filters turn warnings into errors; the load then fails
  // with that error.
  if (message && PyErr_WarnEx(PyExc_RuntimeWarning, message->c_str(), 1) < 0) {
    throw py::error_already_set();
  }
}

// Registers the module as "core" unless that name is taken; true when it did.
bool register_plain_name(PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();
  int present = PyDict_Contains(modules, CORE_NAME("core").ptr());
  if (present < 0) throw py::error_already_set();
  // When the module is imported as core itself, the import system has put it there before this
  // step, so the answer is false and the entry is not ours to remove.
  if (present) return false;
  if (PyDict_SetItem(modules, CORE_NAME("core").ptr(), module) < 0) throw py::error_already_set();
  return true;
}

void unregister_plain_name(PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();
  // Another module may stand under the name by now, so the entry goes only if it is still this
  // one.
  if (PyDict_GetItemWithError(modules, CORE_NAME("core").ptr()) == module) {
    PyDict_DelItem(modules, CORE_NAME("core").ptr());
  }
  PyErr_Clear();
}

void run_body(rt::Module& m) {
  for (const char* name :
       {"codecs", "copy", "inspect", "json", "logging", "os", "platform", "pkgutil", "random", "re",
        "shutil", "sys", "time", "threading", "traceback"}) {
    m.import(name);
  }
  m.from_import("types", "ModuleType");
  m.import("uuid");
  m.attr("version", py::make_tuple(0, 8, 20));
  m.attr("_TYPE_STRING", reinterpret_cast<PyObject*>(&PyUnicode_Type));
  m.attr("_ENCODING", py::str("utf-8"));
  try {
    m.from_import("http.client", "HTTPSConnection");
  } catch (py::error_already_set& e) {
    // An error other than ImportError ends the load instead of leading to the older module name.
    if (!e.matches(PyExc_ImportError)) throw;
    m.from_import("httplib", "HTTPSConnection");
  }
  // The file code relies on these built-ins; an interpreter without them gets
  // the nearest older names.
  py::dict builtins = py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
  if (!builtins.contains("FileNotFoundError")) m.attr("FileNotFoundError", PyExc_IOError);
  if (!builtins.contains("PermissionError")) m.attr("PermissionError", PyExc_OSError);

  declare_text(m);
  declare_constants(m);
  for (auto* declare :
       {declare_mask,          declare_type_mapping, declare_environment, declare_local_env,
        declare_api,           declare_scene,        declare_hierarchy,   declare_structure,
        declare_check,         declare_export,       declare_parameters,  declare_settings,
        declare_project,       declare_statistics,   declare_callbacks,   declare_assert,
        declare_error,         declare_file,         declare_logger,      declare_update_tracker,
        declare_names_control, declare_naming}) {
    declare(m);
  }
  m.attr("__test__", py::dict());
}

}  // namespace

std::optional<std::string> version_warning(int compiled_major, int compiled_minor,
                                           const char* running_version) {
  char* end = nullptr;
  long major = std::strtol(running_version, &end, 10);
  // "3.11.4" gives 3 and 11, as the parse stops at the second dot. Text without a dot after the
  // major number gives -1, which matches no version and so warns.
  long minor = (end && *end == '.') ? std::strtol(end + 1, nullptr, 10) : -1;
  if (major == compiled_major && minor == compiled_minor) return std::nullopt;
  char text[256];
  std::snprintf(text, sizeof text,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %ld.%ld",
                compiled_major, compiled_minor, "core", "does not match", major, minor);
  return std::string(text);
}

int exec_module(PyObject* module) noexcept {
  // core_create returns the bound module again on a second import; it is already filled, so there
  // is nothing to run.
  if (py::handle loaded = rt::module()) {
    if (loaded.ptr() == module) return 0;
    PyErr_SetString(PyExc_RuntimeError, kReinit);
    return -1;
  }
  rt::bind_module(module);
  bool registered = false;
  try {
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins || PyObject_SetAttrString(module, "__builtins__", builtins) < 0) {
      Py_XDECREF(builtins);
      throw py::error_already_set();
    }
    Py_DECREF(builtins);
    check_version();
    registered = register_plain_name(module);
    // The glue library sets up its shared state on first use, which may
    // otherwise come inside the destructor of an error at the recursion limit
    // or out of memory, where a failure terminates the process.
    py::detail::get_internals();
    rt::install_exit_gate();
    rt::load_library();
    rt::Module body(module);
    run_body(body);
    return 0;
  } catch (py::error_already_set& e) {
    // Both pybind11 types derive from std::exception, so their handlers have to stand before the
    // general one.
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  }
  // A failed load leaves nothing behind that would stop the next attempt.
  PyObject *type, *value, *traceback;
  // The error is set aside because unregister_plain_name clears the error indicator.
  PyErr_Fetch(&type, &value, &traceback);
  if (registered) unregister_plain_name(module);
  rt::bind_module(py::handle());
  PyErr_Restore(type, value, traceback);
  return -1;
}

}  // namespace core
