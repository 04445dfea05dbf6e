// `_Statistics.HttpRequest` and `_Statistics.HttpResponse`: the statistics
// upload that the plug-in sends, and the test of the server's answer.
#include "foundation/asserts.h"
#include "foundation/file.h"
#include "foundation/json_depth.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "statistics/internal.h"

namespace core::statistics::detail {

namespace {

rt::Held g_kwargs;  // {"ensure_ascii": False}

void init_cache() {
  if (g_kwargs) return;
  py::dict kwargs;
  kwargs["ensure_ascii"] = false;
  g_kwargs.set(kwargs);
}

// HttpRequest

void request_init(py::handle self, py::handle username, py::handle contents) {
  py::setattr(self, CORE_NAME("_username"), username);
  py::setattr(self, CORE_NAME("_contents"), contents);
}

py::object request_username(py::handle self) {
  return self.attr(CORE_NAME("_username"));
}

py::object request_contents(py::handle self) {
  return self.attr(CORE_NAME("_contents"));
}

// The body on one line: ", " between items, ": " after names, non-ASCII kept.
// A lone surrogate (a project's file name read from disk in another encoding)
// has no UTF-8 form: the body holds its JSON escape, "\udce9", as the
// statistics file does, so that its bytes form can be made.
py::object request_str(py::handle self) {
  init_cache();
  // The body is made as deep as the file holds, whatever the caller's depth.
  json_depth::Budget budget;
  py::dict body;
  body[CORE_NAME("username")] = self.attr(CORE_NAME("username"));
  body[CORE_NAME("contents")] = self.attr(CORE_NAME("contents"));
  asserts::json_clean(body);
  PyObject* made =
      PyObject_Call(rt::library().dumps.ptr(), py::make_tuple(body).ptr(), g_kwargs.ptr());
  if (!made) throw py::error_already_set();
  py::object text = py::reinterpret_steal<py::object>(made);
  if (!PyUnicode_Check(made) || PyUnicode_AsUTF8AndSize(made, nullptr)) return text::to_str(text);
  PyErr_Clear();
  py::object escaped;
  std::string_view utf8 = file::json_utf8(made, escaped);
  PyObject* decoded = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
  if (!decoded) throw py::error_already_set();
  return text::to_str(py::reinterpret_steal<py::object>(decoded));
}

py::object request_bytes(py::handle self) {
  PyObject* text = PyObject_Str(self.ptr());
  if (!text) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(text);
  PyObject* encoded = PyUnicode_AsEncodedString(text, "utf-8", "strict");
  if (!encoded) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(encoded);
}

// HttpResponse

py::bool_ response_check(py::handle response) {
  try {
    py::object status = response.attr(CORE_NAME("status"));
    int equal = PyObject_RichCompareBool(status.ptr(), py::int_(200).ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return py::bool_(equal == 1);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
    return py::bool_(false);
  }
}

void response_init(py::handle self, py::handle response) {
  py::setattr(self, CORE_NAME("_accepted"), response_check(response));
}

py::object response_accepted(py::handle self) {
  return self.attr(CORE_NAME("_accepted"));
}

}  // namespace

void declare_messages(rt::Class& statistics) {
  {
    rt::Class c(statistics, "HttpRequest");
    py::dict headers;
    headers[text::to_str(py::str("Content-type"))] = text::to_str(py::str("application/json"));
    c.attr("headers", headers);
    c.method("__init__", {"self", "username", "contents"}, request_init);
    c.property("username", request_username);
    c.property("contents", request_contents);
    c.method("__str__", {"self"}, request_str);
    c.method("__bytes__", {"self"}, request_bytes);
    classes().request.set(c.end());
  }
  {
    rt::Class c(statistics, "HttpResponse");
    c.method("__init__", {"self", "response"}, response_init);
    c.property("accepted", response_accepted);
    c.static_method("_check", {"response"}, response_check);
    classes().response.set(c.end());
  }
}

}  // namespace core::statistics::detail
