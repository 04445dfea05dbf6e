// `Parameters.Block`: a check's declared inputs and its parameter tasks, each a
// configured copy of those inputs that records, instead of raising, the errors
// met while it is built and loaded.
#include "foundation/error.h"
#include "parameters/internal.h"

namespace core::parameters::detail {

namespace {

// The task list; a subclass or plug-in may have stored any value there.
py::object tasks_of(py::handle block) {
  return field(block, CORE_NAME("_tasks"));
}

// Block.Task

void task_init(py::handle self, py::handle inputs, py::handle as_info) {
  // The task works on its own clones, so loading state into one task leaves the block's inputs and
  // the other tasks as they were.
  py::setattr(self, CORE_NAME("_inputs"), clones(inputs));
  // Both error lists must exist before `_build` runs, because `task_build` fetches
  // `_build_exceptions` as its first use of the task's state.
  py::setattr(self, CORE_NAME("_build_exceptions"), py::list());
  py::setattr(self, CORE_NAME("_load_exceptions"), py::list());
  py::setattr(self, CORE_NAME("as_info"), as_info);
  // The number stays 0 until the block's `update_numerator` assigns one, counting from 1.
  py::setattr(self, CORE_NAME("number"), py::int_(0));
  self.attr(CORE_NAME("_build"))();
}

// Fills the name-to-input table and also sets each input as an attribute of the task. The whole
// loop is one recorded step, so the first failure ends it and the inputs after it are not reached.
void task_build(py::handle self) {
  py::dict table;
  // Stored while still empty; `table` and `_table` are the same dict, so the entries added below
  // show up in both.
  py::setattr(self, CORE_NAME("_table"), table);
  bool built = recording(field(self, CORE_NAME("_build_exceptions")), [&] {
    for (py::handle input : field(self, CORE_NAME("_inputs"))) {
      if (!is_instance(input, classes().input)) error::raise(error::Kind::parameter_input_type);
      py::object attr = field(input, CORE_NAME("attr"));
      // With inputs named a, b, a the third one stops here, because the table already holds the
      // first a.
      if (table.contains(attr)) error::raise(error::Kind::attribute_name_repeat);
      // A name that the task itself uses would hide one of its members (or be
      // overwritten by the block), so the task refuses it.
      if (!free_member_name(self, attr)) {
        PyErr_Format(PyExc_AttributeError,
                     "Attribute Name %R is taken by the parameter task itself", attr.ptr());
        // Carries the Python error set just above into C++, where the surrounding `recording`
        // deals with it.
        throw py::error_already_set();
      }
      py::setattr(self, attr, input);
      table[attr] = input;
    }
  });
  // A failed build leaves an empty table instead of a half-filled one, so `state` is then {} and
  // `load` finds no input by name. Attributes set before the failure stay: for a, b, a the task
  // still has `a` and `b`.
  if (!built) py::setattr(self, CORE_NAME("_table"), py::dict());
}

// Maps each name in the table to that input's stored form, for example {"limit": {"value": 50}}
// for an integer range named limit.
py::dict task_state(py::handle self) {
  py::dict state;
  py::object table = field(self, CORE_NAME("_table"));
  for (py::handle entry : table.attr(CORE_NAME("items"))()) {
    auto pair = unpack_pair(entry);
    state[pair.first] = field(pair.second, CORE_NAME("data"));
  }
  return state;
}

// The two keys are the ones `block_load` looks for in an entry, so a change here has to be made
// there as well.
py::dict task_data(py::handle self) {
  py::dict data;
  data[CORE_NAME("as_info")] = field(self, CORE_NAME("as_info"));
  data[CORE_NAME("state")] = field(self, CORE_NAME("state"));
  return data;
}

// Goes over the cloned inputs and not the table, so the inputs are still listed after a failed
// build has emptied the table.
py::object task_iter(py::handle self) {
  return py::iter(field(self, CORE_NAME("_inputs")));
}

// Hands each stored form to the input of that name. An unknown name or a failing input ends the
// loop: inputs loaded before it keep their new values, and those after it are not touched. Inputs
// that `state` does not mention also stay as they are.
void task_load(py::handle self, py::handle state) {
  recording(field(self, CORE_NAME("_load_exceptions")), [&] {
    py::object table = field(self, CORE_NAME("_table"));
    for (py::handle entry : state.attr(CORE_NAME("items"))()) {
      auto pair = unpack_pair(entry);
      // None can serve as the mark for an unknown name, because `task_build` lets only input
      // objects into the table.
      py::object input = get_or(table, pair.first, py::none());
      if (input.is_none()) {
        PyErr_Format(PyExc_AttributeError, "Parameter task has no input named %R",
                     pair.first.ptr());
        throw py::error_already_set();
      }
      input.attr(CORE_NAME("load"))(pair.second);
    }
  });
}

py::object task_clone(py::handle self) {
  if (py::object made = copy_task(self)) return made;
  // Reached when `copy_task` gives back no object. The copy is then built through the registered
  // task class and brought to the same values by loading the current state.
  py::object copy =
      classes().task.get()(field(self, CORE_NAME("_inputs")), field(self, CORE_NAME("as_info")));
  copy.attr(CORE_NAME("load"))(field(self, CORE_NAME("state")));
  // The constructor repeats the build and records its errors again by itself, but the load errors
  // came from an earlier load and have to be carried over.
  field(copy, CORE_NAME("_load_exceptions"))
      .attr(CORE_NAME("extend"))(field(self, CORE_NAME("_load_exceptions")));
  return copy;
}

// Block

py::list one_entry(py::handle as_info, py::handle state) {
  py::dict entry;
  entry[CORE_NAME("as_info")] = as_info;
  entry[CORE_NAME("state")] = state;
  py::list entries;
  entries.append(entry);
  return entries;
}

py::list block_defaults(py::handle self) {
  // A copy, so that no caller reaches the block's own default state.
  return one_entry(field(self, CORE_NAME("_as_info")), deepcopy(field(self, CORE_NAME("_state"))));
}

// One entry per task, in task order; passing the result to `block_load` makes a task for each of
// them again.
py::list block_data(py::handle self) {
  return each_attr(tasks_of(self), CORE_NAME("data"));
}

// Tells whether the block was declared without inputs. A block that has inputs but no tasks yet is
// not empty in this sense.
py::object block_empty(py::handle self) {
  return field(self, CORE_NAME("_empty"));
}
py::object block_complex(py::handle self) {
  return field(self, CORE_NAME("_complex"));
}
void block_set_complex(py::handle self, py::handle flag) {
  // The flag is stored as a real bool whatever was passed: 1 becomes True and None becomes False.
  py::setattr(self, CORE_NAME("_complex"), py::bool_(truthy(flag)));
}
py::object block_as_info(py::handle self) {
  return field(self, CORE_NAME("_as_info"));
}
// The block's flag is only the default for tasks made later by `append_task`, or by `load` for
// entries that carry no flag. Existing tasks keep their own.
void block_set_as_info(py::handle self, py::handle flag) {
  py::setattr(self, CORE_NAME("_as_info"), py::bool_(truthy(flag)));
}
py::object block_length(py::handle self) {
  return length_of(field(self, CORE_NAME("_tasks")));
}

void block_init(py::handle self, py::tuple inputs) {
  py::setattr(self, CORE_NAME("_empty"), py::bool_(inputs.empty()));
  py::setattr(self, CORE_NAME("_complex"), py::bool_(false));
  py::setattr(self, CORE_NAME("_inputs"), inputs);
  py::setattr(self, CORE_NAME("_as_info"), py::bool_(false));
  // A snapshot of the inputs' data at construction. New tasks are loaded from it, so a later
  // change to the value of a block input does not become their starting value.
  py::setattr(self, CORE_NAME("_state"), self.attr(CORE_NAME("_get_state"))(inputs));
  py::setattr(self, CORE_NAME("_tasks"), py::list());
}

// Walks the live task list, so a caller that removes tasks while looping would skip some; loop
// over a copy instead.
py::object block_iter(py::handle self) {
  return py::iter(field(self, CORE_NAME("_tasks")));
}
py::object block_len(py::handle self) {
  return length_of(field(self, CORE_NAME("_tasks")));
}

// Reads `member.<name>`; false (with no error) when that raises AttributeError.
bool read_member(py::handle member, py::handle name, py::object& out) {
  PyObject* value = PyObject_GetAttr(member.ptr(), name.ptr());
  if (value) {
    // `PyObject_GetAttr` returns a new reference, which is taken over here without raising the
    // count again.
    out = py::reinterpret_steal<py::object>(value);
    return true;
  }
  // Only a missing attribute counts as "not there"; an error of another type raised by a property
  // goes on to the caller.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  // The error indicator has to be cleared before further Python calls are made, since this case is
  // reported by the return value alone.
  PyErr_Clear();
  return false;
}

// Members without `data` or `attr` are passed over, because the type test belongs to `task_build`.
// A repeated name is no error here either: the later member's data replaces the earlier one's.
py::dict block_get_state(py::handle inputs) {
  py::dict state;
  for (py::handle member : inputs) {
    py::object data, attr;
    if (!read_member(member, CORE_NAME("data"), data)) continue;
    if (!read_member(member, CORE_NAME("attr"), attr)) continue;
    state[attr] = data;
  }
  return state;
}

// A new task over the block's inputs with `as_info`, loaded with `state`.
py::object new_task(py::handle self, py::handle as_info, py::handle state) {
  // The constructor already builds the table, which `load` below needs to find the inputs by name.
  py::object task = classes().task.get()(field(self, CORE_NAME("_inputs")));
  py::setattr(task, CORE_NAME("as_info"), as_info);
  task.attr(CORE_NAME("load"))(state);
  return task;
}

// Replaces all tasks. Data that is None or empty falls back to `defaults`, which has one entry, so
// `load([])` leaves the block with a single default task and not with none.
void block_load(py::handle self, py::handle data) {
  self.attr(CORE_NAME("reset"))();
  py::object entries =
      truthy(data) ? py::reinterpret_borrow<py::object>(data) : field(self, CORE_NAME("defaults"));
  py::object tasks = tasks_of(self);
  for (py::handle entry : entries) {
    py::object task = classes().task.get()(field(self, CORE_NAME("_inputs")));
    // Each key falls back on its own: an entry holding only a state takes the block's `as_info`,
    // and one holding only the flag takes the block's default state.
    py::setattr(task, CORE_NAME("as_info"),
                get_or(entry, CORE_NAME("as_info"), field(self, CORE_NAME("_as_info"))));
    task.attr(CORE_NAME("load"))(
        get_or(entry, CORE_NAME("state"), field(self, CORE_NAME("_state"))));
    tasks.attr(CORE_NAME("append"))(task);
  }
  // Numbering is done once, after the last task is in the list.
  self.attr(CORE_NAME("update_numerator"))();
}

// The new task goes to the end, so in a block with two tasks it gets number 3.
py::object block_append_task(py::handle self) {
  py::object task =
      new_task(self, field(self, CORE_NAME("_as_info")), field(self, CORE_NAME("_state")));
  tasks_of(self).attr(CORE_NAME("append"))(task);
  self.attr(CORE_NAME("update_numerator"))();
  return task;
}

// Finds the task by identity, so another task that compares equal is not removed in its place. A
// task that is not in the list changes nothing and raises nothing.
void block_remove_task(py::handle self, py::handle task) {
  py::object tasks = tasks_of(self);
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(tasks)); ++i) {
    py::object at = tasks[py::int_(i)];
    if (at.ptr() == task.ptr()) {
      // The function returns right after the deletion, so the index is not used again on the
      // shortened list.
      if (PyObject_DelItem(tasks.ptr(), py::int_(i).ptr()) < 0) throw py::error_already_set();
      self.attr(CORE_NAME("update_numerator"))();
      return;
    }
  }
}

// Numbers follow the list order without gaps: when the second of three tasks goes, the third
// becomes number 2.
void block_update_numerator(py::handle self) {
  long number = 0;
  for (py::handle task : field(self, CORE_NAME("_tasks"))) {
    py::setattr(task, CORE_NAME("number"), py::int_(++number));
  }
}

void block_reset(py::handle self) {
  // The list is emptied in place and not replaced, so whoever holds a reference to it sees the
  // tasks go too.
  py::object tasks = tasks_of(self);
  while (py::len(tasks) > 0) tasks.attr(CORE_NAME("pop"))();
}

// The copy gets the same input objects and both flags but no tasks. Its default state is read anew
// from the inputs by the constructor.
py::object block_clone(py::handle self) {
  py::object copy = call(classes().block.get(), py::tuple(field(self, CORE_NAME("_inputs"))));
  py::setattr(copy, CORE_NAME("as_info"), field(self, CORE_NAME("as_info")));
  py::setattr(copy, CORE_NAME("complex"), field(self, CORE_NAME("complex")));
  return copy;
}

}  // namespace

// Build errors are looked at before load errors, and only the first one found is raised. A task
// with one of each raises the build error.
void task_assert_no_errors(py::handle self) {
  for (py::handle name : {CORE_NAME("_build_exceptions"), CORE_NAME("_load_exceptions")}) {
    py::object errors = field(self, name);
    if (truthy(errors)) raise_object(errors[py::int_(0)]);
  }
}

void declare_block(rt::Class& parameters) {
  rt::Class c(parameters, "Block", kStub);
  {
    rt::Class t(c, "Task");
    t.property("data", task_data);
    t.property("state", task_state);
    t.method("__init__", {"self", "inputs", {"as_info", py::bool_(false)}}, task_init);
    t.method("__iter__", {"self"}, task_iter);
    t.method("_build", {"self"}, task_build);
    t.method("load", {"self", "state"}, task_load);
    t.method("clone", {"self"}, task_clone);
    t.method("assert_no_errors", {"self"}, task_assert_no_errors);
    // The registered class is what the block's methods call to make tasks, so it has to be set
    // before a block loads or appends one.
    classes().task.set(t.end());
  }
  c.property("defaults", block_defaults);
  c.property("data", block_data);
  c.property("empty", block_empty);
  c.property("complex", block_complex, "flag", block_set_complex);
  c.property("as_info", block_as_info, "flag", block_set_as_info);
  c.property("length", block_length);
  c.method("__init__", {"self", "*inputs"}, block_init);
  c.method("__iter__", {"self"}, block_iter);
  c.method("__len__", {"self"}, block_len);
  // Static, so it takes the inputs directly, although `block_init` reaches it through `self`.
  c.static_method("_get_state", {"inputs"}, block_get_state);
  c.method("load", {"self", "data"}, block_load);
  c.method("append_task", {"self"}, block_append_task);
  c.method("remove_task", {"self", "task"}, block_remove_task);
  c.method("update_numerator", {"self"}, block_update_numerator);
  c.method("reset", {"self"}, block_reset);
  c.method("clone", {"self"}, block_clone);
  classes().block.set(c.end());
}

}  // namespace core::parameters::detail
