// The helpers shared by the `_Project` units.
#include "export/export.h"
#include "foundation/access_queue.h"
#include "foundation/environment.h"
#include "foundation/file.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "project/internal.h"
#include "settings/settings.h"

namespace core::project::detail {

// Holds what the `_Project` units have in common: two holders of Python objects, tolerant reads
// from mappings, the check a project file name must pass, and the test for a file that changed on
// disk. That test compares two Recorded values: stamp_value turns a file's state into a tuple,
// recorded takes one from a read, recorded_by rebuilds one from a document's fields, and
// changed_since sets it against the file as it is now. load_lib has to run before path_isfile or
// check_file_name, which call functions it stores. Python failures travel as
// py::error_already_set.
Classes& classes() {
  static Classes* const held = new Classes();  // lives for the process
  return *held;
}

Lib& lib() {
  static Lib* const held = new Lib();  // lives for the process
  return *held;
}

void load_lib() {
  Lib& l = lib();
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("path");
  l.isfile.set(path.attr("isfile"));
  l.realpath.set(path.attr("realpath"));
  l.listdir.set(os.attr("listdir"));
  l.remove.set(os.attr("remove"));
  l.lock.set(py::module_::import("threading").attr("Lock"));
  // Called here, so one dictionary is shared, whereas the lock above is stored as a factory. An
  // entry goes away once its key object is collected.
  l.held.set(py::module_::import("weakref").attr("WeakKeyDictionary")());
}

bool is_mapping(py::handle value) {
  if (PyDict_Check(value.ptr())) return true;
  return py::hasattr(value, "items") && py::hasattr(value, "get");
}

// `found` is apart from the value because a stored None and a missing key both return None. A dict
// subclass is read directly, past any `get` it overrides.
py::object lookup(py::handle mapping, const char* key, bool& found) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemString(mapping.ptr(), key);  // borrowed; str keys only
    found = v != nullptr;
    if (PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
  }
  // Any other mapping answers through its own `get`, with a marker for absence.
  static PyObject* const marker =
      PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  py::object v = mapping.attr("get")(py::str(key), py::handle(marker));
  found = v.ptr() != marker;
  return found ? v : py::none();
}

// The fallback stands in only for a missing key: {"name": None} with the fallback "" still gives
// None.
py::object get_or(py::handle mapping, const char* key, py::handle fallback) {
  bool found = false;
  py::object v = lookup(mapping, key, found);
  return found ? v : py::reinterpret_borrow<py::object>(fallback);
}

py::object now() {
  return rt::library().time.get().attr("time")();
}

// A uuid4 has 32 hex digits, so asking for more returns just those 32.
py::object random_hex(std::size_t digits) {
  py::str hex = rt::library().uuid4.get()().attr("hex");
  std::string s = hex.cast<std::string>().substr(0, digits);
  return text::make_str(s);
}

py::object str_(py::handle value) {
  return text::to_str(value);
}

py::object text(const char* utf8) {
  return text::make_str(utf8);
}

py::object format(const char* templ, py::list args) {
  return text::format(text::make_str(templ), args);
}

py::object status(bool ok) {
  return py::bool_(ok);
}

py::object path_join(py::handle directory, py::handle name) {
  return rt::library().join.get()(directory, name);
}

bool path_exists(py::handle path) {
  return truthy(rt::library().exists.get()(path));
}

bool path_isfile(py::handle path) {
  return truthy(lib().isfile.get()(path));
}

FileState file_state(py::handle path) {
  try {
    return file::look(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    return FileState();
  }
}

// The third member tells a missing file from an empty one: Python holds 0 equal to 0.0, so a
// present file of size 0 and time 0 would otherwise match the stamp of no file.
py::object stamp_value(const FileState& state) {
  if (!state.present) return py::make_tuple(py::float_(0.0), py::int_(0), py::none());
  return py::make_tuple(
      py::int_(state.size), py::int_(state.mtime_ns),
      py::make_tuple(py::int_(state.ctime_ns), py::int_(state.device), py::int_(state.inode)));
}

Recorded recorded(const file::Seen& seen) {
  return {stamp_value(seen.stamp), seen.digest};
}

// The order must be that of stamp_value, or an untouched file would compare as changed.
// `_write_timestamp` holds the size when a file was there.
Recorded recorded_by(py::handle doc) {
  return {py::make_tuple(field(doc, "_write_timestamp"), field(doc, "_write_mtime"),
                         field(doc, "_write_stat")),
          field(doc, "_write_digest")};
}

// A missing file does not count as changed, while a record without a stamp does. With `bytes`, an
// equal stamp is not enough and the content digest decides as well.
bool changed_since(py::handle path, const Recorded& seen, bool bytes) {
  FileState now = file_state(path);
  if (!now.present) return false;
  if (seen.stamp.is_none() || !equal(stamp_value(now), seen.stamp)) return true;
  if (!bytes) return false;
  py::object digest;
  try {
    digest = file::content_digest(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;  // unreadable now: nothing to take from it
  }
  return !digest.is_none() && !equal(digest, seen.digest);
}

void log_caught(const py::error_already_set& e) {
  log::caught(e);
}

// `release` is looked up before the lock is taken, so a failing lookup leaves nothing locked. If
// `acquire` throws, the destructor does not run and nothing is released.
LockGuard::LockGuard(py::handle lock)
    : lock_(py::reinterpret_borrow<py::object>(lock)), release_(lock_.attr("release")) {
  lock_.attr("acquire")();
}

LockGuard::~LockGuard() {
  PyObject *type, *value, *trace;
  // The guard may be left while a Python error is pending. It is set aside so that `release` runs
  // with a clear error state, and put back afterwards.
  PyErr_Fetch(&type, &value, &trace);
  PyObject* r = rt::vectorcall(release_.ptr(), nullptr, 0, nullptr);
  if (r) {
    Py_DECREF(r);
  } else {
    PyErr_WriteUnraisable(lock_.ptr());
  }
  PyErr_Restore(type, value, trace);
}

// ---------------------------------------------------------------------------
// Neighbours

py::object make_check_config(py::handle table) {
  return settings::make_config(table);
}

py::object make_export_flags() {
  return exporting::make_flags();
}

bool is_export_options(py::handle value) {
  return exporting::is_options(value);
}

void check_export_options_form(py::handle data) {
  exporting::check_options_form(data);
}

void check_export_flags_form(py::handle data) {
  exporting::check_flags_form(data);
}

// ---------------------------------------------------------------------------
// File names

namespace {

[[noreturn]] void bad_name(py::handle filename) {
  py::object message =
      format("Not a Project File Name: {}", py::list(py::make_tuple(py::repr(filename))));
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

py::object real(py::handle path) {
  return lib().realpath.get()(path);
}

}  // namespace

void check_file_name(py::handle directory, py::handle filename, py::handle collection) {
  if (!is_text(filename)) {
    PyErr_SetString(PyExc_TypeError, "Project File Name Must Be Text");
    throw py::error_already_set();
  }
  std::u32string name;
  {
    Py_ssize_t n = PyUnicode_GetLength(filename.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) name.push_back(PyUnicode_ReadChar(filename.ptr(), i));
  }
  const std::u32string ext = U".json";
  // The name needs something before the suffix, and case counts: "a.json" passes, ".json" and
  // "a.JSON" do not.
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
    bad_name(filename);
  }
  for (char32_t c : name) {
    if (c < 0x20 || c == 0x7f || c == U'/' || c == U'\\') bad_name(filename);
  }
  if (name.size() >= 2 && name[1] == U':') bad_name(filename);  // a drive
  // Never a name that the access queue takes for a marker or a temporary file
  // of another file: it would delete the project as abandoned.
  {
    PyObject* encoded = PyUnicode_EncodeFSDefault(filename.ptr());
    if (!encoded) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();  // no file-system form
      bad_name(filename);
    }
    // Takes ownership before bad_name can throw; the view passed below points into these bytes.
    py::object owned = py::reinterpret_steal<py::object>(encoded);
    if (file::is_queue_name(std::string_view(
            PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded))))) {
      bad_name(filename);
    }
  }
  // Nor one too long for the markers beside it: the file could never be written.
  if (!file::name_fits(directory, filename)) bad_name(filename);
  py::object target = real(path_join(directory, filename));
  py::object folder = real(directory);
  py::tuple parts = rt::library().split.get()(target);
  // Both sides are resolved, so a linked folder still matches itself, but a link "a.json" in /p
  // that leads to /q/a.json gives "/q" and is refused.
  if (!equal(parts[0], folder)) bad_name(filename);
  // Never the settings or the statistics file, when they share the folder.
  py::object env;
  try {
    env = collection.attr("_api").attr("env");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return;
  }
  for (auto getter : {environment::settings_file, environment::statistics_file}) {
    py::object other;
    try {
      other = real(getter(env));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // A path that cannot be had skips only its own comparison; the other file is still checked.
      continue;
    }
    if (equal(other, target)) bad_name(filename);
  }
}

}  // namespace core::project::detail

namespace core::project::detail {

void raise_type_error(const char* message) {
  // The error must be set first, because error_already_set takes up the pending Python error when
  // it is constructed.
  PyErr_SetString(PyExc_TypeError, message);
  throw py::error_already_set();
}

}  // namespace core::project::detail
