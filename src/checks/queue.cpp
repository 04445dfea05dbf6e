// `Check._Queue` and `Check._Queue.Task`: what the last validation run planned
// and found, the worst status of each task, and the offered fixes.
#include "checks/internal.h"

namespace core::checks::detail {

namespace {

// Task

void task_init(py::handle self, py::handle path, py::handle check_controls, py::handle name,
               py::handle icon) {
  // A None or empty name falls back to the path.
  set_field(self, CORE_NAME("name"), truthy(name) ? name : path);
  set_field(self, CORE_NAME("path"), path);
  set_field(self, CORE_NAME("icon"), icon);
  set_field(self, CORE_NAME("check_controls"), check_controls);
  // The list class is called here, so a task gets a list of its own; declare_result has to have
  // filled result_list before the first task is made.
  set_field(self, CORE_NAME("results"), classes().result_list.get()());
  // The tuple and the dict are inverses: index 2 leads to the fail status and that status leads
  // back to 2. task_status needs both directions.
  py::tuple order(4);
  py::dict indices;
  for (int i = 0; i < 4; ++i) {
    order[i] = status(i);
    indices[status(i)] = py::int_(i);
  }
  set_field(self, CORE_NAME("_level_order"), order);
  set_field(self, CORE_NAME("_order_indices"), indices);
}

py::object task_empty(py::handle self) {
  return py::bool_(length(field(self, CORE_NAME("results"))) == 0);
}

// Statuses pass, fail, info turn into 0, 2, 1, and the largest, 2, is turned back into fail.
// Without results the index stays 0, so an empty task reads as pass.
py::object task_status(py::handle self) {
  py::object indices = field(self, CORE_NAME("_order_indices"));
  py::object get = indices.attr(CORE_NAME("get"));
  py::object index = py::int_(0);
  py::int_ none_found(0);
  for (py::handle result : field(self, CORE_NAME("results"))) {
    // A status outside the four counts as 0 and so cannot raise the outcome.
    py::object found = get(field(result, CORE_NAME("status")), none_found);
    if (compare(found, index, Py_GT)) index = found;
  }
  return field(self, CORE_NAME("_level_order"))[index];
}

// Queue

py::object tasks_of(py::handle self) {
  return field(self, CORE_NAME("_tasks"));
}

void queue_init(py::handle self) {
  set_field(self, CORE_NAME("_tasks"), py::list());
}

py::object queue_iter(py::handle self) {
  return py::iter(tasks_of(self));
}

py::object queue_len(py::handle self) {
  return py::int_(length(tasks_of(self)));
}

void queue_add(py::handle self, py::handle task) {
  tasks_of(self).attr(CORE_NAME("append"))(task);
}

void queue_clear(py::handle self) {
  // Popping empties the same list object, so other holders of it see the change too.
  py::object tasks = tasks_of(self);
  while (length(tasks) > 0) tasks.attr(CORE_NAME("pop"))();
}

py::object queue_is_empty(py::handle self) {
  return py::bool_(length(tasks_of(self)) == 0);
}

// Calls `f(result)` for every result of every task, in order, until it gives true.
template <class F>
bool each_result(py::handle self, F&& f) {
  for (py::handle task : tasks_of(self)) {
    for (py::handle result : field(task, CORE_NAME("results"))) {
      if (f(result)) return true;
    }
  }
  return false;
}

// The callback returns false even after a fix, because true would end the walk at the first fixed
// result.
void queue_fix_all(py::handle self) {
  each_result(self, [](py::handle result) {
    if (truthy(field(result, CORE_NAME("could_be_fixed")))) {
      result.attr(CORE_NAME("fix_result"))();
    }
    return false;
  });
}

py::object queue_fix_exists(py::handle self) {
  // Stops at the first fixable result; an empty queue gives false.
  return py::bool_(each_result(
      self, [](py::handle result) { return truthy(field(result, CORE_NAME("could_be_fixed"))); }));
}

}  // namespace

void declare_queue(rt::Class& check) {
  rt::Class q(check, "_Queue");
  q.method("__init__", {"self"}, queue_init);
  q.method("__iter__", {"self"}, queue_iter);
  q.method("__len__", {"self"}, queue_len);
  q.method("add", {"self", "task"}, queue_add);
  q.method("clear", {"self"}, queue_clear);
  q.method("is_empty", {"self"}, queue_is_empty);
  q.method("fix_all", {"self"}, queue_fix_all);
  q.method("fix_exists", {"self"}, queue_fix_exists);
  {
    // Task is declared while _Queue is open, and Result while Task is open, so the classes are
    // ended from the innermost outwards.
    rt::Class t(q, "Task");
    t.method("__init__",
             {"self", "path", "check_controls", {"name", py::none()}, {"icon", py::none()}},
             task_init);
    t.property("empty", task_empty);
    t.property("status", task_status);
    declare_result(t);
    classes().task.set(t.end());
  }
  classes().queue.set(q.end());
}

}  // namespace core::checks::detail
