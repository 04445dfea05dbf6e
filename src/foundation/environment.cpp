// `Environment`: the contract a host plug-in implements.
#include "foundation/environment.h"

#include "core/surface.h"

namespace core {

namespace environment {

namespace {

// Set last in `declare_environment`; `encode` and `decode` read the home through it, so they need
// the finished class.
rt::Held g_type;
rt::Held g_os;
rt::Held g_normpath;  // the Windows rules of path normalisation (ntpath.normpath)

[[noreturn]] void not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

py::object os_path() {
  return g_os.get().attr(CORE_NAME("path"));
}

// The home folder as configured when the module loaded: `USERPROFILE`; on
// Linux, where hosts rarely set it, `HOME` stands in when it is unset or empty.
py::object read_user_home() {
  py::object environ = g_os.get().attr(CORE_NAME("environ"));
  py::object home = environ.attr("get")(CORE_NAME("USERPROFILE"));
#if defined(__linux__)
  if (home.is_none() || !PyObject_IsTrue(home.ptr())) {
    py::object fallback = environ.attr("get")(CORE_NAME("HOME"));
    // When `HOME` is no better, the None or empty value stays. Loading the module still succeeds,
    // and `require_home` raises once a home is needed.
    if (!fallback.is_none() && PyObject_IsTrue(fallback.ptr())) home = fallback;
  }
#endif
  return home;
}

// A home that is unset or empty cannot stand for "~".
void require_home(py::handle home) {
  if (home.is_none() || (PyUnicode_Check(home.ptr()) && PyUnicode_GET_LENGTH(home.ptr()) == 0)) {
    throw py::type_error("the user's home folder is not set (USERPROFILE)");
  }
}

// Gives both sides of a comparison the same shape: "C:/Users/ann/../bob" becomes "C:\Users\bob",
// and an empty path becomes ".". A bytes path normalises to bytes, which the check below turns
// into a TypeError.
py::str normalised(py::handle path) {
  py::object result = g_normpath.get()(path);
  if (!PyUnicode_Check(result.ptr())) {
    throw py::type_error(std::string("expected a text path, not ") + Py_TYPE(path.ptr())->tp_name);
  }
  return py::reinterpret_steal<py::str>(result.release());
}

// `Environment.user_home`, normalised; always `Environment`'s own value.
py::str normalised_home() {
  // Read at each call, so assigning `Environment.user_home` takes effect at the next conversion.
  py::object home = g_type.get().attr(CORE_NAME("user_home"));
  require_home(home);
  return normalised(home);
}

bool starts_with(py::handle text, py::handle prefix) {
  Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A start equal to the length gives empty text, which `decode` relies on for a bare "~".
py::str substring(py::handle text, Py_ssize_t start) {
  PyObject* s = PyUnicode_Substring(text.ptr(), start, PyUnicode_GET_LENGTH(text.ptr()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str concat(py::handle a, py::handle b) {
  PyObject* s = PyUnicode_Concat(a.ptr(), b.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str forward_slashes(py::handle text) {
  PyObject* s = PyUnicode_Replace(text.ptr(), CORE_NAME("\\").ptr(), CORE_NAME("/").ptr(), -1);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Meant for a normalised home, where only a root such as "C:\" still ends in a backslash. The
// length test comes first because the character read does no bounds check.
bool ends_with_separator(py::handle text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  return n > 0 && PyUnicode_READ_CHAR(text.ptr(), n - 1) == '\\';
}

// Assigning through `os.environ` also changes the process environment, so child processes started
// later inherit the value. A value that is not text raises here.
void publish(const char* variable, py::handle value) {
  py::object environ = g_os.get().attr(CORE_NAME("environ"));
  if (PyObject_SetItem(environ.ptr(), py::str(variable).ptr(), value.ptr()) < 0) {
    throw py::error_already_set();
  }
}

// The answers come through `self`, so a subclass has to supply all three members before it can be
// constructed; the abstract ones raise NotImplementedError. Each new instance publishes again, and
// the latest one's values stand.
void init(py::handle self) {
  publish("VARNO-SETTINGS", settings_directory(self));
  publish("VARNO-TARGET", target(self));
  publish("VARNO-SCOPE", scope(self));
}

py::object env_root(py::handle self) {
  // Taken from `self`, so a subclass's own `user_home` or `name` counts here, while `encode` and
  // `decode` keep to `Environment`'s home.
  py::object home = self.attr(CORE_NAME("user_home"));
  require_home(home);
  py::object path = os_path().attr(CORE_NAME("join"))(home, self.attr(CORE_NAME("name")));
  // Reading the property creates the folder. Only the last level is made, so the home itself must
  // exist already.
  ensure_folder(path);
  return path;
}

py::object abstract_member(py::handle) {
  not_implemented();
}

}  // namespace

py::handle type() {
  return g_type.get();
}

py::object target(py::handle env) {
  return env.attr(CORE_NAME("target"));
}
py::object scope(py::handle env) {
  return env.attr(CORE_NAME("scope"));
}
py::object root(py::handle env) {
  return env.attr(CORE_NAME("root"));
}
py::object settings_file(py::handle env) {
  return env.attr(CORE_NAME("get_settings_file"))();
}
py::object settings_directory(py::handle env) {
  return env.attr(CORE_NAME("get_settings_directory"))();
}
py::object projects_directory(py::handle env) {
  return env.attr(CORE_NAME("get_projects_directory"))();
}
py::object statistics_file(py::handle env) {
  return env.attr(CORE_NAME("get_statistics_file"))();
}
py::object decode_user(py::handle env, py::handle path) {
  return env.attr(CORE_NAME("decode_user"))(path);
}
py::object encode_user(py::handle env, py::handle path) {
  return env.attr(CORE_NAME("encode_user"))(path);
}

// With home "C:\Users\ann", the path "C:/Users/ann/docs/a.txt" normalises to
// "C:\Users\ann\docs\a.txt"; cutting the home's 12 characters leaves "\docs\a.txt", and the result
// is "~/docs/a.txt". A path outside the home only gets its slashes changed: "D:\x" becomes "D:/x".
py::object encode(py::handle path) {
  py::str home = normalised_home();
  py::str normal = normalised(path);
  py::object stored = normal;
  // Only the home itself or a path below it; a sibling such as "user2" or a
  // home that merely occurs inside a longer path is left alone.
  if (PyUnicode_Compare(normal.ptr(), home.ptr()) == 0) {
    stored = py::str("~");
  } else if (ends_with_separator(home)) {  // a root, such as "C:\" or "\"
    if (starts_with(normal, home)) {
      // A root home already includes the separator, so the cut removes it and it is put back after
      // "~": with home "C:\", "C:\a" leaves "a" and is stored as "~/a".
      stored = concat(py::str("~\\"), substring(normal, PyUnicode_GET_LENGTH(home.ptr())));
    }
  } else if (starts_with(normal, concat(home, CORE_NAME("\\")))) {
    // The test includes the separator but the cut does not, so the remainder keeps its leading
    // backslash.
    stored = concat(py::str("~"), substring(normal, PyUnicode_GET_LENGTH(home.ptr())));
  }
  return forward_slashes(stored);
}

py::object decode(py::handle path) {
  // The home is fetched before the path is looked at, so an unset home raises even for a path
  // without "~".
  py::str home = normalised_home();
  py::str normal = normalised(path);
  py::object real = normal;
  // Only a leading "~" stands for the home, whatever follows it.
  if (PyUnicode_GET_LENGTH(normal.ptr()) > 0 && PyUnicode_READ_CHAR(normal.ptr(), 0) == '~') {
    Py_ssize_t rest = 1;
    if (ends_with_separator(home) && PyUnicode_GET_LENGTH(normal.ptr()) > 1 &&
        PyUnicode_READ_CHAR(normal.ptr(), 1) == '\\') {
      // The root home ends in the separator already, so the one after "~" is skipped too: "~\a"
      // with home "C:\" gives "C:\a" rather than a doubled backslash. A bare "~" keeps `rest` at 1
      // and gives the home itself.
      rest = 2;
    }
    real = concat(home, substring(normal, rest));
  }
  return forward_slashes(real);
}

void ensure_folder(py::handle path) {
  py::object exists = os_path().attr(CORE_NAME("exists"))(path);
  if (PyObject_IsTrue(exists.ptr())) return;
  PyObject* made = rt::into_python([&] {
    return PyObject_CallMethodObjArgs(g_os.ptr(), CORE_NAME("mkdir").ptr(), path.ptr(), nullptr);
  });
  if (made) {
    Py_DECREF(made);
    return;
  }
  // Another process may have made it between the test and the creation.
  if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) throw py::error_already_set();
  // The accepted error must not stay pending, or a later Python call would appear to fail with it.
  // Other failures, such as a missing parent folder, were thrown above.
  PyErr_Clear();
}

}  // namespace environment

void declare_environment(rt::Module& m) {
  namespace env = environment;
  // Both modules are held before the class is built, because `read_user_home` below already uses
  // `g_os`.
  env::g_os.set(py::module_::import("os"));
  env::g_normpath.set(py::module_::import("ntpath").attr("normpath"));
  rt::Class c(m, "Environment",
              "An abstract class to describe service directory, files\n"
              "    and variables for a specific dcc implementation.\n    ");
  // Evaluated once, at declaration: later changes to the environment variable do not reach this
  // attribute.
  c.attr("user_home", env::read_user_home());
  c.attr("name", py::str(".varno"));
  c.method("__init__", {"self"}, env::init);
  c.property("target", env::abstract_member);
  c.property("scope", env::abstract_member);
  c.property("root", env::env_root);
  c.method("get_settings_file", {"self"}, env::abstract_member);
  c.method("get_settings_directory", {"self"}, env::abstract_member);
  c.method("get_projects_directory", {"self"}, env::abstract_member);
  c.method("get_statistics_file", {"self"}, env::abstract_member);
  c.static_method("decode_user", {"path"}, env::decode);
  c.static_method("encode_user", {"path"}, env::encode);
  env::g_type.set(c.end());
}

}  // namespace core
