// Records are handed to the host's root logger by one daemon worker thread fed
// by a queue: the caller never waits for a handler, records keep their order,
// and the worker never holds the interpreter back at exit (an exit hook gives
// it a moment to deliver what is still queued).
#include "foundation/log.h"

#include <unistd.h>

#include "core/surface.h"

namespace core {

namespace log {

namespace {

rt::Held g_logger;  // the `Logger` class
rt::Held g_queue;   // queue.SimpleQueue of (function, args, kwargs), None ends the worker
rt::Held g_thread;  // the worker's threading.Thread
rt::Held g_worker;  // the worker's body, a function of the module
pid_t g_pid = 0;    // the process that started the worker

void work() {
  py::object queue = py::reinterpret_borrow<py::object>(g_queue.get());
  py::object get = queue.attr("get");
  for (;;) {
    py::object item = get();  // releases the GIL while waiting
    if (item.is_none()) return;
    py::tuple call = item.cast<py::tuple>();
    PyObject* result = PyObject_Call(call[0].ptr(), call[1].ptr(), call[2].ptr());
    if (result) {
      Py_DECREF(result);
    } else {
      // A record the root logger refused: report it, keep serving the others.
      PyErr_WriteUnraisable(call[0].ptr());
    }
  }
}

// At exit: let the worker deliver what is queued, without waiting long.
void drain() {
  if (!g_thread || g_pid != getpid()) return;
  g_queue.get().attr("put")(py::none());
  g_thread.get().attr("join")(2.0);
}

void ensure_worker() {
  if (g_thread && g_pid == getpid()) return;
  // First use, or a forked child that has no worker of its own.
  py::module_ threading = py::module_::import("threading");
  g_queue.set(py::module_::import("queue").attr("SimpleQueue")());
  py::dict options;
  options["target"] = g_worker.get();
  options["name"] = "core-log";
  options["daemon"] = true;
  py::object thread = threading.attr("Thread")(**options);
  bool first = !g_thread;
  g_thread.set(thread);
  g_pid = getpid();
  thread.attr("start")();
  if (first) {
    rt::Params none;
    py::module_::import("atexit").attr("register")(
        rt::make_function("_drain", "Logger._drain", none, rt::body(drain), nullptr, py::handle()));
  }
}

void submit(py::handle function, py::handle args, py::handle kwargs) {
  ensure_worker();
  g_queue.get().attr("put")(py::make_tuple(function, args, kwargs));
}

py::object root() {
  return g_logger.get().attr(CORE_NAME("_root"));
}

void emit(py::handle level, py::handle message, py::handle kwargs) {
  submit(root().attr(level), py::make_tuple(message), kwargs);
}

void error_with(py::handle message, py::handle kwargs) {
  py::dict options = py::reinterpret_borrow<py::dict>(kwargs);
  options["exc_info"] = false;
  emit(CORE_NAME("error"), message, options);
}

void exception_with(py::handle message, py::handle kwargs) {
  py::object text = py::reinterpret_borrow<py::object>(message);
  if (py::hasattr(message, "strip")) text = message.attr("strip")("\n");
  error_with(text, py::dict(py::reinterpret_borrow<py::dict>(kwargs)));
}

void py_debug(py::handle message, py::handle kwargs) {
  emit(CORE_NAME("debug"), message, kwargs);
}
void py_info(py::handle message, py::handle kwargs) {
  emit(CORE_NAME("info"), message, kwargs);
}
void py_warning(py::handle message, py::handle kwargs) {
  emit(CORE_NAME("warning"), message, kwargs);
}
void py_call(py::handle function, py::handle args, py::handle kwargs) {
  submit(function, args, kwargs);
}

}  // namespace

void debug(py::handle message) {
  emit(CORE_NAME("debug"), message, py::dict());
}
void info(py::handle message) {
  emit(CORE_NAME("info"), message, py::dict());
}
void warning(py::handle message) {
  emit(CORE_NAME("warning"), message, py::dict());
}
void error(py::handle message) {
  error_with(message, py::dict());
}
void exception(py::handle message) {
  exception_with(message, py::dict());
}

void debug(std::string_view message) {
  debug(py::str(message.data(), message.size()));
}
void info(std::string_view message) {
  info(py::str(message.data(), message.size()));
}
void warning(std::string_view message) {
  warning(py::str(message.data(), message.size()));
}
void error(std::string_view message) {
  error(py::str(message.data(), message.size()));
}
void exception(std::string_view message) {
  exception(py::str(message.data(), message.size()));
}

std::string describe(py::handle exception_object) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(exception_object.ptr()));
  py::str text = py::str("{}: {}").format(type.attr("__name__"), py::str(exception_object));
  return text.cast<std::string>();
}

void caught(py::handle exception_object) {
  exception(describe(exception_object));
}

void caught(const py::error_already_set& e) {
  // Logging must not disturb an error that is being handled.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  caught(e.value());
  PyErr_Restore(type, value, traceback);
}

}  // namespace log

void declare_logger(rt::Module& m) {
  rt::Class c(m, "Logger");
  c.attr("_root", py::module_::import("logging").attr("getLogger")());
  c.static_method("debug", {"message", "**kwargs"}, log::py_debug);
  c.static_method("info", {"message", "**kwargs"}, log::py_info);
  c.static_method("warning", {"message", "**kwargs"}, log::py_warning);
  c.static_method("error", {"message", "**kwargs"}, log::error_with);
  c.static_method("exception", {"message", "**kwargs"}, log::exception_with);
  c.static_method("_call", {"function", "args", "kwargs"}, log::py_call);
  log::g_logger.set(c.end());
  rt::Params none;
  log::g_worker.set(
      rt::make_function("_work", "Logger._work", none, rt::body(log::work), nullptr, m.globals()));
}

}  // namespace core
