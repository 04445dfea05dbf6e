// `UpdateTracker`: asks the product's web host, over verified HTTPS, which
// release it offers for this host kind and version, and compares it with the
// running one. The answer's "Varno-Version" header is all that is read.
#include "core/runtime/library.h"
#include "core/surface.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace core {

namespace update_tracker {

namespace {

// Seconds to wait for the connection and for each read of the answer.
constexpr double kTimeout = 10.0;

// Holds the function itself, not a context: fetch_header fills it on its first call and then calls
// it for a new context at each exchange.
rt::Held g_default_context;  // ssl.create_default_context

py::object split(py::handle version) {
  return version.attr(CORE_NAME("split"))(CORE_NAME("."));
}

py::object join(py::handle parts) {
  return py::str(".").attr(CORE_NAME("join"))(parts);
}

py::object clean_version(py::handle string) {
  py::list parts(split(string));
  while (PyList_GET_SIZE(parts.ptr()) < 3) parts.append(py::str("0"));
  return join(parts);
}

// Accepts one to three parts of ASCII digits, such as "3" or "1.10.2". The None of a failed
// exchange and the "" of an absent header both come out false.
bool is_version(py::handle string) {
  if (!PyUnicode_Check(string.ptr())) return false;
  // Called through the text type, so a subclass's own split() is not run.
  py::object parts =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type))
          .attr(CORE_NAME("split"))(string, CORE_NAME("."));
  if (!PyList_CheckExact(parts.ptr())) return false;
  Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
  if (n < 1 || n > 3) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* part = PyList_GET_ITEM(parts.ptr(), i);
    Py_ssize_t size = PyUnicode_GET_LENGTH(part);
    // An empty text splits into one empty part, and "1..2" has one in its middle.
    if (size == 0) return false;
    for (Py_ssize_t j = 0; j < size; ++j) {
      Py_UCS4 c = PyUnicode_READ_CHAR(part, j);
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

py::object whole_number(py::handle part) {
  PyObject* n = PyNumber_Long(part.ptr());
  if (!n) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(n);
}

// The first pair of parts that differ decides, compared as numbers: from "1.9.0" to "1.10.0" the
// second parts give 10 > 9, so true, where a comparison of texts would say otherwise. Equal
// versions give false. Parts past the end of the shorter version are not looked at.
bool is_above_version(py::handle lower, py::handle upper) {
  py::object low = split(lower);
  py::object up = split(upper);
  py::iterator a = py::iter(low);
  py::iterator b = py::iter(up);
  for (; a != py::iterator::sentinel() && b != py::iterator::sentinel(); ++a, ++b) {
    py::object x = whole_number(*a);
    py::object y = whole_number(*b);
    int equal = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    if (equal) continue;
    int above = PyObject_RichCompareBool(y.ptr(), x.ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    return above == 1;
  }
  return false;
}

// A tuple is joined first: (1, 4) becomes "1.4", then "1.4.0". Any other value must have a split()
// of its own, as a text has.
py::object handle_version(py::handle, py::handle value) {
  if (!PyTuple_Check(value.ptr())) return clean_version(value);
  py::list parts;
  for (py::handle element : value) parts.append(py::str(element));
  return clean_version(join(parts));
}

void tracker_init(py::handle self, py::handle api, py::handle local_version) {
  py::setattr(self, CORE_NAME("_urls"), api.attr("settings").attr("urls"));
  py::setattr(self, CORE_NAME("_local_version"), handle_version(self, local_version));
  py::setattr(self, CORE_NAME("_remote_version"), py::none());
  py::setattr(self, CORE_NAME("_accepted"), py::bool_(true));
}

py::object tracker_accepted(py::handle self) {
  return self.attr(CORE_NAME("_accepted"));
}

py::object tracker_version(py::handle self) {
  return self.attr(CORE_NAME("_remote_version"));
}

// Drops an ordinary error of close(), so that it can't replace the result or the error at hand;
// one outside Exception, such as KeyboardInterrupt, still goes on.
void close_quietly(py::handle closable) {
  PyObject* r = PyObject_CallMethodNoArgs(closable.ptr(), CORE_NAME("close").ptr());
  Py_XDECREF(r);
  if (!r) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
  }
}

// Closes the connection however the exchange ends.
class Closing {
 public:
  Closing() = default;
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() {
    if (!connection) return;
    PyObject *type, *value, *traceback;
    // The pending error is set aside because close() must not run with one set, and is put back
    // afterwards. A destructor must not throw, so whatever close() raises is dropped.
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* r = PyObject_CallMethodNoArgs(connection.ptr(), CORE_NAME("close").ptr());
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
  py::object connection;
};

// The "Varno-Version" header of one GET of the release path; None when the
// exchange fails. The connection class is the module's `HTTPSConnection`,
// looked up now; the TLS context is the interpreter's default one, which
// verifies the certificate chain and the host name.
py::object fetch_header(py::handle host, py::handle path) {
  if (!g_default_context) {
    g_default_context.set(py::module_::import("ssl").attr("create_default_context"));
  }
  // Declared outside the try block, so the connection is still open while a failure is logged and
  // closes as the function returns.
  Closing closing;
  try {
    py::handle module = rt::module();
    if (!module) {
      PyErr_SetString(PyExc_RuntimeError, "the module is not loaded");
      throw py::error_already_set();
    }
    py::object make = module.attr(CORE_NAME("HTTPSConnection"));
    py::dict options;
    options["timeout"] = kTimeout;
    options["context"] = g_default_context.get()();
    closing.connection = make(host, **options);
    closing.connection.attr("request")(py::str("GET"), path);
    py::object response = closing.connection.attr("getresponse")();
    py::object value;
    try {
      value = response.attr("getheader")(py::str("Varno-Version"), py::str(""));
    } catch (py::error_already_set&) {
      close_quietly(response);
      throw;
    }
    close_quietly(response);  // the body is never read
    return value;
  } catch (py::error_already_set& e) {
    // Only ordinary errors count as a failed check; KeyboardInterrupt and SystemExit reach the
    // caller.
    if (!e.matches(PyExc_Exception)) throw;
    py::list args;
    args.append(host);
    log::error(text::format(py::str("Could not check version for update from {}"), args));
    return py::none();
  }
}

// None stands both for a failed exchange, which is logged, and for a header that is not a version,
// which is not.
py::object tracker_get_version_response(py::handle self) {
  py::object urls = self.attr(CORE_NAME("_urls"));
  py::object host = urls.attr("host");
  py::object path = urls.attr("path").attr("latest");
  py::object value = fetch_header(host, path);
  if (!is_version(value)) return py::none();
  return clean_version(value);
}

bool tracker_exist(py::handle self) {
  // Cleared first, so that an exception during the exchange can't leave the answer of an earlier
  // check in `version`.
  py::setattr(self, CORE_NAME("_remote_version"), py::none());
  py::object remote = tracker_get_version_response(self);
  // Kept even when it is not newer, so a `version` other than None does not by itself mean an
  // update.
  py::setattr(self, CORE_NAME("_remote_version"), remote);
  if (remote.is_none()) return false;
  return is_above_version(self.attr(CORE_NAME("_local_version")), remote);
}

}  // namespace

}  // namespace update_tracker

void declare_update_tracker(rt::Module& m) {
  using namespace update_tracker;
  rt::Class c(m, "UpdateTracker");
  c.method("__init__", {"self", "api", "local_version"}, tracker_init);
  c.property("accepted", tracker_accepted);
  c.method("_handle_version", {"self", "value"}, handle_version);
  c.property("version", tracker_version);
  c.method("exist", {"self"}, tracker_exist);
  // `exist` calls the C++ function directly, so overriding this method in Python does not change
  // what `exist` does.
  c.method("_get_version_response", {"self"}, tracker_get_version_response);
  c.static_method("_is_version", {"string"}, is_version);
  c.static_method("_clean_version", {"string"}, clean_version);
  c.static_method("_is_above_version", {"lower", "upper"}, is_above_version);
  c.end();
}

}  // namespace core
