// `Check._Queue.Task.Result`: one run of one check on one path with its own
// copy of one parameter task; and `Result.List`, the results of a task.
#include <chrono>

#include "checks/internal.h"
#include "foundation/context.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "parameters/parameters.h"
#include "statistics/statistics.h"

namespace core::checks::detail {

namespace {

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The statistics record of one run.
py::object make_record(double start, double speed, py::handle name, py::handle status) {
  return statistics::make_checks(py::float_(start), py::float_(speed), name, status);
}

// `Structure.NamedBuffer()`: an empty list of the buffer's class named "". Its
// one field goes into a dict of its own size (the class's shared layout would
// keep room for many more).
py::object new_buffer() {
  auto* type = reinterpret_cast<PyTypeObject*>(classes().named_buffer.ptr());
  // Calling tp_new alone skips __init__, so the name that buffer_init would set is stored by hand
  // below.
  PyObject* made = type->tp_new(type, py::tuple().ptr(), nullptr);
  if (!made) throw py::error_already_set();
  py::object buffer = py::reinterpret_steal<py::object>(made);
  py::dict fields;
  fields[CORE_NAME("name")] = CORE_NAME("");
  if (PyObject_GenericSetDict(made, fields.ptr(), nullptr) < 0) throw py::error_already_set();
  return buffer;
}

// `buffer.clear()` on an empty buffer of the declared class, whose `clear`
// is the class's own, removes nothing: it is left out.
bool nothing_to_clear(py::handle buffer) {
  // The class test has to come first, because PyList_GET_SIZE does not check that it was given a
  // list.
  if (!classes().declared_buffer.holds(buffer) || PyList_GET_SIZE(buffer.ptr()) != 0) return false;
  // A clear stored on the instance itself would hide the class's method, so its dict is searched
  // too; if one is found, the caller makes the real call.
  PyObject* fields = PyObject_GenericGetDict(buffer.ptr(), nullptr);
  if (!fields) throw py::error_already_set();
  int replaced = PyDict_Contains(fields, CORE_NAME("clear").ptr());
  Py_DECREF(fields);
  if (replaced < 0) throw py::error_already_set();
  return replaced == 0;
}

// The result's check instance, or none when its class could not be made.
py::object instance_of(py::handle self) {
  return field(self, CORE_NAME("_check"));
}

// Reads `name` of `source`; an error of the `Exception` family gives `fallback`.
py::object read_or(py::handle source, py::handle name, py::handle fallback) {
  PyObject* value = PyObject_GetAttr(source.ptr(), name.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  // KeyboardInterrupt and SystemExit are outside the Exception family, so they pass on to the
  // caller instead of becoming a fallback.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(fallback);
}

// Runs `f`; an error of the `Exception` family is logged ("{}: {}") and gives false.
template <class F>
bool logging_errors(F&& f) {
  try {
    f();
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log_caught(e.value());
  }
  return false;
}

// Result

void run(py::handle self, py::handle instance, py::handle param, py::handle path,
         py::handle statistics);

// Builds the result and runs the check at once, so a finished constructor leaves a status behind.
// A failure to make the instance or to copy the parameters is kept in _fault, with None in _check
// or _param, and run raises it again from there.
void result_init(py::handle self, py::handle path, py::handle check_class,
                 py::handle parameter_task, py::handle statistics, py::handle op,
                 py::handle single) {
  set_field(self, CORE_NAME("_op"), op);
  set_field(self, CORE_NAME("_statistics"), statistics);
  // A class that cannot be made gives an "error" result, not an aborted validation.
  py::object fault;
  PyObject* made = rt::into_python([&] { return PyObject_CallNoArgs(check_class.ptr()); });
  if (!made) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    // Building error_already_set takes the pending Python error and clears it, so the calls that
    // follow start without one.
    fault = py::error_already_set().value();
  }
  py::object instance = made ? py::reinterpret_steal<py::object>(made) : py::none();
  set_field(self, CORE_NAME("_check"), instance);
  py::object long_name;
  if (!made) long_name = read_or(check_class, CORE_NAME("long_name"), py::str("").ptr());
  if (!truthy(single)) {
    if (made) long_name = field(instance, CORE_NAME("long_name"));
    // With the long name "Scale" and number 3 this gives "Scale (Task 03)". It is set on this
    // result's own instance, where run and result_name read it.
    long_name =
        py::str("{} (Task {:02d})").format(long_name, field(parameter_task, CORE_NAME("number")));
    if (made) set_field(instance, CORE_NAME("long_name"), long_name);
  }
  if (made) {
    set_field(instance, CORE_NAME("result"), new_buffer());
  } else {
    // These two fields stand in for the instance's attributes and exist when there is no instance;
    // result_name and result_scene_oriented read them in that case.
    set_field(self, CORE_NAME("_name"), long_name);
    set_field(self, CORE_NAME("_scene_oriented"),
              read_or(check_class, CORE_NAME("scene_oriented"), Py_False));
  }
  set_field(self, CORE_NAME("_path"), path);
  // A stored value that the parameter task cannot be copied with makes an
  // "error" result for this task alone.
  py::object param;
  try {
    param = parameters::copy_task(parameter_task);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // The first error wins: when the class could not be made either, its error is the one
    // reported.
    if (!fault) fault = e.value();
    param = py::none();
  }
  set_field(self, CORE_NAME("_param"), param);
  if (fault) set_field(self, CORE_NAME("_fault"), fault);
  run(self, instance, param, path, statistics);
}

// Makes a stored exception the pending Python error again, with its own traceback, so that the
// handler in run treats it like a fresh one.
void raise_object(py::handle error) {
  if (!PyExceptionInstance_Check(error.ptr())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw py::error_already_set();
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
  // PyErr_Restore takes over the three references. The type and the value are borrowed here and
  // need one more each; PyException_GetTraceback already returns a new one, or null.
  Py_INCREF(type);
  Py_INCREF(error.ptr());
  PyErr_Restore(type, error.ptr(), PyException_GetTraceback(error.ptr()));
  throw py::error_already_set();
}

// `target.name()` without making a bound method.
py::object call_method(py::handle target, py::handle name) {
  PyObject* args[] = {target.ptr()};
  PyObject* out = rt::into_python([&] {
    return PyObject_VectorcallMethod(name.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  });
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

// One run: the status, then one statistics record. The caller passes the
// result's own fields.
void run(py::handle self, py::handle instance, py::handle param, py::handle path,
         py::handle statistics) {
  // A fault is raised inside the try, so a result without an instance or parameters still gets a
  // status and a statistics record.
  const bool faulted = instance.is_none() || param.is_none();
  int level = 0;
  double start = wall_clock();
  try {
    if (faulted) raise_object(field(self, CORE_NAME("_fault")));
    parameters::assert_no_errors(param);
    // The instance is kept between runs, so flags raised by an earlier run have to be lowered
    // before the check sets them anew.
    set_field(instance, CORE_NAME("could_be_fixed"), Py_False);
    set_field(instance, CORE_NAME("could_be_selected"), Py_False);
    py::object buffer = field(instance, CORE_NAME("result"));
    if (!nothing_to_clear(buffer)) call_method(buffer, CORE_NAME("clear"));
    PyObject* args[] = {instance.ptr(), path.ptr(), param.ptr()};
    PyObject* returned = rt::into_python([&] {
      return PyObject_VectorcallMethod(CORE_NAME("check").ptr(), args,
                                       3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    });
    if (!returned) throw py::error_already_set();
    // The return value is dropped: the check tells its outcome by raising or not.
    Py_DECREF(returned);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // No error leaves level 0. A validation error gives 1 when the parameters' as_info is true and
    // 2 otherwise; another Exception gives 3 and is logged. A stored fault skips the validation
    // branch whatever its type, since param may be None and have no as_info.
    if (!faulted && e.matches(error::type(error::Kind::validation_error).ptr())) {
      level = truthy(field(param, CORE_NAME("as_info"))) ? 1 : 2;
    } else {
      level = 3;
      log_caught(e.value());
    }
  }
  py::handle settled = status(level);
  set_field(self, CORE_NAME("_status"), settled);
  double speed = wall_clock() - start;
  // _name exists when the class could not be made. If just the parameter copy failed, the instance
  // is there and gives the name.
  py::object name = faulted && instance.is_none() ? field(self, CORE_NAME("_name"))
                                                  : field(instance, CORE_NAME("long_name"));
  py::object record = make_record(start, speed, name, settled);
  PyObject* args[] = {statistics.ptr(), record.ptr()};
  PyObject* added = rt::vectorcall_method(CORE_NAME("add").ptr(), args,
                                          2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!added) throw py::error_already_set();
  Py_DECREF(added);
}

// Repeats the run with the stored fields. It adds another statistics record: building a result and
// calling check once makes two.
void result_run(py::handle self) {
  run(self, instance_of(self), field(self, CORE_NAME("_param")), field(self, CORE_NAME("_path")),
      field(self, CORE_NAME("_statistics")));
}

void result_check(py::handle self) {
  result_run(self);
}

// `with operator.selection_manager():` around the fix and the re-run.
void result_fix(py::handle self) {
  py::object manager = field(self, CORE_NAME("_op")).attr(CORE_NAME("selection_manager"))();
  context::within(manager, [&] {
    py::object instance = instance_of(self);
    py::object param = field(self, CORE_NAME("_param"));
    // Nothing to repair when the check never ran on sound parameters.
    if (!instance.is_none() && !param.is_none()) {
      // A failed fix is logged and does not stop the re-run below, so the status comes from
      // checking again and not from the fix.
      logging_errors(
          [&] { instance.attr(CORE_NAME("fix_result"))(field(self, CORE_NAME("_path")), param); });
    }
    result_run(self);
  });
}

void result_select(py::handle self) {
  py::object instance = instance_of(self);
  if (instance.is_none()) return;
  logging_errors([&] { instance.attr(CORE_NAME("select_result"))(); });
}

py::object result_message(py::handle self) {
  py::object instance = instance_of(self);
  py::object message;
  if (!instance.is_none()) {
    logging_errors([&] { message = instance.attr(CORE_NAME("result_message"))(); });
  }
  // message stays null without an instance or after a logged error; these cases and a message that
  // is not text give the empty string.
  if (message && is_text(message)) return message;
  return py::str("");
}

py::object result_name(py::handle self) {
  py::object instance = instance_of(self);
  if (instance.is_none()) return field(self, CORE_NAME("_name"));
  return field(instance, CORE_NAME("long_name"));
}

py::object result_status(py::handle self) {
  return field(self, CORE_NAME("_status"));
}

// Reads the instance directly, so the answer follows the latest run. Without an instance it is
// false, and queue_fix_all passes the result over.
py::object instance_flag(py::handle self, py::handle name) {
  py::object instance = instance_of(self);
  if (instance.is_none()) return py::bool_(false);
  return field(instance, name);
}

py::object result_could_be_fixed(py::handle self) {
  return instance_flag(self, CORE_NAME("could_be_fixed"));
}

py::object result_could_be_selected(py::handle self) {
  return instance_flag(self, CORE_NAME("could_be_selected"));
}

py::object result_scene_oriented(py::handle self) {
  py::object instance = instance_of(self);
  if (instance.is_none()) return field(self, CORE_NAME("_scene_oriented"));
  return field(instance, CORE_NAME("scene_oriented"));
}

// Result.List

py::object array_of(py::handle self) {
  return field(self, CORE_NAME("_array"));
}

void list_init(py::handle self) {
  set_field(self, CORE_NAME("_array"), py::list());
}

void list_add(py::handle self, py::handle result) {
  py::object array = array_of(self);
  // A plain list is appended to directly; a subclass or another object put into _array gets its
  // own append called.
  if (PyList_CheckExact(array.ptr())) {
    if (PyList_Append(array.ptr(), result.ptr()) < 0) throw py::error_already_set();
    return;
  }
  array.attr(CORE_NAME("append"))(result);
}

py::object list_len(py::handle self) {
  return py::int_(length(array_of(self)));
}

py::object list_iter(py::handle self) {
  return py::iter(array_of(self));
}

}  // namespace

void declare_result(rt::Class& task) {
  rt::Class r(task, "Result");
  r.property("name", result_name);
  r.property("status", result_status);
  r.property("could_be_fixed", result_could_be_fixed);
  r.property("could_be_selected", result_could_be_selected);
  r.property("scene_oriented", result_scene_oriented);
  // Arguments reach result_init by position: operator arrives there as op. Since single defaults
  // to true, the task number is added to the name when the caller passes false.
  r.method("__init__",
           {"self",
            "path",
            "check_class",
            "parameter_task",
            "statistics",
            "operator",
            {"single", py::bool_(true)}},
           result_init);
  r.method("check", {"self"}, result_check);
  r.method("fix_result", {"self"}, result_fix);
  r.method("select_result", {"self"}, result_select);
  r.method("result_message", {"self"}, result_message);
  {
    rt::Class l(r, "List");
    l.method("__init__", {"self"}, list_init);
    l.method("__iter__", {"self"}, list_iter);
    l.method("__len__", {"self"}, list_len);
    l.method("add", {"self", "result"}, list_add);
    classes().result_list.set(l.end());
  }
  classes().result.set(r.end());
}

}  // namespace core::checks::detail
