// `_Export.Queue`: the tasks of an export run in the order planned; and
// `_Export.Queue.Task`: one file to export, named, with the scene paths of the
// hierarchies it holds and whether the host's exporter took it.
#include "export/internal.h"

namespace core::exporting::detail {

namespace {

// Queue

void queue_init(py::handle self) {
  set(self, CORE_NAME("_tasks"), py::list());
}

py::object queue_iter(py::handle self) {
  return py::iter(get(self, CORE_NAME("_tasks")));
}

py::int_ queue_len(py::handle self) {
  Py_ssize_t n = PyObject_Length(get(self, CORE_NAME("_tasks")).ptr());
  if (n < 0) throw py::error_already_set();
  return py::int_(n);
}

void queue_add(py::handle self, py::handle task) {
  call_method(get(self, CORE_NAME("_tasks")), CORE_NAME("append"), task);
}

void queue_clear(py::handle self) {
  call_method(get(self, CORE_NAME("_tasks")), CORE_NAME("clear"));
}

bool queue_is_empty(py::handle self) {
  return !truthy(get(self, CORE_NAME("_tasks")));
}

// Task (a task is confirmed once the host's exporter has returned for it)

void task_init(py::handle self, py::handle name) {
  set(self, CORE_NAME("name"), name);
  set(self, CORE_NAME("roots"), py::list());
  set(self, CORE_NAME("_confirmed"), Py_False);
}

void task_confirm(py::handle self) {
  set(self, CORE_NAME("_confirmed"), Py_True);
}

py::object task_is_confirmed(py::handle self) {
  return get(self, CORE_NAME("_confirmed"));
}

bool task_is_empty(py::handle self) {
  return !truthy(get(self, CORE_NAME("roots")));
}

void task_add(py::handle self, py::tuple paths) {
  if (paths.empty()) return;
  call_method(get(self, CORE_NAME("roots")), CORE_NAME("extend"), paths);
}

}  // namespace

void declare_queue(rt::Class& outer) {
  rt::Class c(outer, "Queue");
  c.method("__init__", {"self"}, queue_init);
  c.method("__iter__", {"self"}, queue_iter);
  c.method("__len__", {"self"}, queue_len);
  c.method("add", {"self", "task"}, queue_add);
  c.method("clear", {"self"}, queue_clear);
  c.method("is_empty", {"self"}, queue_is_empty);
  {
    rt::Class t(c, "Task");
    t.method("__init__", {"self", "name"}, task_init);
    t.method("confirm", {"self"}, task_confirm);
    t.method("is_confirmed", {"self"}, task_is_confirmed);
    t.method("is_empty", {"self"}, task_is_empty);
    t.method("add", {"self", "*paths"}, task_add);
    classes().task.set(t.end());
  }
  classes().queue.set(c.end());
}

}  // namespace core::exporting::detail
