/*
 * Builds a Python class whose instances hold a separate handler list for each event name, and lets
 * C++ create such an instance and fire its events. `fire` looks the list up by event name and
 * calls it; the list tries its handlers in the order they were registered and stops at the first
 * that returns. `declare_callbacks` has to run before `make`, because it fills the held classes
 * that `make` and the constructor call.
 */
#include "foundation/callbacks.h"

#include "core/surface.h"
#include "foundation/log.h"

namespace core {

namespace callbacks {

namespace {

// The one table behind the slots, the lists made at construction and the loop in
// `callbacks_clear`, so these stay in step.
constexpr const char* kEvents[] = {
    "empty_scan_selection",     "used_scan_selection", "empty_scan_result", "lost_export_directory",
    "empty_export_selection",   "export_skipped",      "export_success",    "projects_synchronized",
    "projects_response_closed", "projects_saved",      "buffer_loaded",     "http_no_response",
};

rt::Held g_callbacks;  // `_CallBacks`
rt::Held g_list;       // `_CallBacks.List`

// The handler list; a plug-in may have put any sequence (or anything) there.
py::object handlers(py::handle self) {
  return self.attr(CORE_NAME("_array"));
}

void callbacks_init(py::handle self) {
  // The class is called once per event, so no two events share a handler list.
  for (const char* event : kEvents) py::setattr(self, event, g_list.get()());
}

void callbacks_clear(py::handle self) {
  for (const char* event : kEvents) self.attr(event).attr("clear")();
}

void list_init(py::handle self) {
  py::setattr(self, CORE_NAME("_array"), py::list());
}

// Tries the handlers in order, on the live list; the first that returns ends it.
py::object list_call(py::handle self, py::handle args, py::handle kwargs) {
  py::object array = handlers(self);
  // The length is read again on each pass: a handler that shortens the list cannot push the index
  // past its end, and one that it appends is still reached in this call.
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(array)); ++i) {
    py::object handler = array[py::int_(i)];
    py::dict options(py::reinterpret_borrow<py::dict>(kwargs));  // the ** collector: a dict
    PyObject* result =
        rt::into_python([&] { return PyObject_Call(handler.ptr(), args.ptr(), options.ptr()); });
    // Returning at all counts as success, so a handler that answers None also keeps the later ones
    // from running.
    if (result) return py::reinterpret_steal<py::object>(result);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    // Constructing this takes the pending error out of the interpreter, so the next handler starts
    // without one.
    py::error_already_set failure;
    log::exception(failure.value());
  }
  return py::none();
}

void list_register(py::handle self, py::handle function) {
  if (!PyCallable_Check(function.ptr())) return;
  py::object array = handlers(self);
  // Membership goes by equality: `obj.method` makes a new bound object at each access, yet
  // registering it twice keeps one entry.
  if (array.contains(function)) return;
  array.attr(CORE_NAME("append"))(function);
}

void list_delete(py::handle self, py::handle function) {
  py::object array = handlers(self);
  if (array.contains(function)) array.attr("remove")(function);
}

void list_clear(py::handle self) {
  // Emptied in place, so a `list_call` under way on this list sees length 0 and ends.
  py::object array = handlers(self);
  while (py::len(array) > 0) array.attr("pop")();
}

}  // namespace

py::object make() {
  return g_callbacks.get()();
}

void fire(py::handle callbacks, const char* event, const py::tuple& args) {
  PyObject* result = rt::call_object(callbacks.attr(event).ptr(), args.ptr(), nullptr);
  if (!result) throw py::error_already_set();
  Py_DECREF(result);
}

}  // namespace callbacks

void declare_callbacks(rt::Module& m) {
  using namespace callbacks;
  rt::Class c(m, "_CallBacks");
  py::tuple slots(std::size(kEvents));
  for (std::size_t i = 0; i < std::size(kEvents); ++i) slots[i] = py::str(kEvents[i]);
  c.attr("__slots__", slots);
  c.method("__init__", {"self"}, callbacks_init);
  c.method("clear", {"self"}, callbacks_clear);
  {
    rt::Class list(c, "List");
    list.method("__init__", {"self"}, list_init);
    list.method("__call__", {"self", "*args", "**kwargs"}, list_call);
    list.method("register", {"self", "function"}, list_register);
    list.method("delete", {"self", "function"}, list_delete);
    list.method("clear", {"self"}, list_clear);
    g_list.set(list.end());
  }
  g_callbacks.set(c.end());
}

}  // namespace core
