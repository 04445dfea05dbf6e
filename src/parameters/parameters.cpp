// The `Parameters` namespace: check parameter blocks, the input kinds and the
// exporter option sets.
#include "parameters/parameters.h"

#include "core/runtime/library.h"
#include "core/surface.h"
#include "parameters/internal.h"

namespace core {

namespace parameters::detail {

namespace {

// Set first in `declare_parameters`, since the declarations use it as a default argument. A tuple
// cannot change, so one object can serve them all.
rt::Held g_empty_tuple;

}  // namespace

Classes& classes() {
  // Made on first use and not freed, so no destructor of the held classes runs at process exit,
  // when the interpreter may already be gone.
  static Classes* const held = new Classes();  // lives for the process
  return *held;
}

py::object empty_tuple() {
  return py::reinterpret_borrow<py::object>(g_empty_tuple.get());
}

bool is_subclass_instance(py::handle value, const rt::Held& cls) {
  // Uses the object's real type, not its `__class__` attribute, which an object can override. A
  // result of -1 means that the check itself raised.
  int r = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void raise_bare(PyObject* exception_type) {
  PyErr_SetNone(exception_type);
  throw py::error_already_set();
}

void require(bool ok) {
  if (!ok) raise_bare(PyExc_TypeError);
}

// Mirrors Python's `raise` for its three cases: an instance keeps its identity and traceback, a
// class is raised without arguments, and anything else becomes a TypeError.
void raise_object(py::handle error) {
  if (PyExceptionInstance_Check(error.ptr())) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    Py_INCREF(type);
    Py_INCREF(error.ptr());
    // `PyErr_Restore` takes over one reference to each argument. The type and the error are
    // borrowed, hence the two increments above; `PyException_GetTraceback` already returns a new
    // reference, or null when there is no traceback.
    PyErr_Restore(type, error.ptr(), PyException_GetTraceback(error.ptr()));
  } else if (PyExceptionClass_Check(error.ptr())) {
    PyErr_SetNone(error.ptr());
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  throw py::error_already_set();
}

py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
  return mapping.attr(CORE_NAME("get"))(key, fallback);
}

std::pair<py::object, py::object> unpack_pair(py::handle entry) {
  PyObject* it = PyObject_GetIter(entry.ptr());
  if (!it) {
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(entry.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object iterator = py::reinterpret_steal<py::object>(it);
  py::object parts[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* next = PyIter_Next(iterator.ptr());
    if (!next) {
      // `PyIter_Next` returns null both at the end and on failure, so only the error indicator
      // tells them apart. An entry (7,) ends at i = 1 and reports "got 1".
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw py::error_already_set();
    }
    parts[i] = py::reinterpret_steal<py::object>(next);
  }
  // A third item is asked for to prove that the entry holds exactly two; an error raised by this
  // last step is passed on as well.
  PyObject* extra = PyIter_Next(iterator.ptr());
  if (extra) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {std::move(parts[0]), std::move(parts[1])};
}

py::object length_of(py::handle value) {
  return py::int_(rt::length(value));
}

py::object deepcopy(py::handle value) {
  return rt::library().deepcopy.get()(value);
}

py::list each_attr(py::handle sequence, py::handle name) {
  py::list out;
  for (py::handle element : sequence) out.append(py::getattr(element, name));
  return out;
}

py::list clones(py::handle sequence) {
  py::list out;
  for (py::handle element : sequence) out.append(element.attr(CORE_NAME("clone"))());
  return out;
}

bool free_member_name(py::handle self, py::handle name) {
  // The quick path needs an exact `str`, whose hash and comparison run no Python code. Other
  // names, `str` subclasses included, take the slower walk below.
  if (PyUnicode_CheckExact(name.ptr())) {
    // The interpreter's own lookup through the class and its bases, answered
    // from its attribute cache once per class and name.
    if (_PyType_Lookup(Py_TYPE(self.ptr()), name.ptr())) return false;
    // The name is no class member, so this generic lookup finds an instance
    // field only, and does so without making the instance's dict.
    PyObject* field = _PyObject_GenericGetAttrWithDict(self.ptr(), name.ptr(), nullptr, 1);
    if (field) {
      Py_DECREF(field);
      return false;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
  }
  // The type's own method resolution order, whatever its metaclass reports as
  // `__mro__`; held for the loop, since a lookup below may run Python code.
  py::object mro = py::reinterpret_borrow<py::object>(Py_TYPE(self.ptr())->tp_mro);
  if (!mro || !PyTuple_Check(mro.ptr())) return true;
  for (py::handle cls : mro) {
    if (!PyType_Check(cls.ptr())) continue;
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    if (!dict) continue;
    int found = PyDict_Contains(dict, name.ptr());
    if (found < 0) throw py::error_already_set();
    if (found) return false;
  }
  // The class walk found nothing, so the instance's own fields decide. This call returns a new
  // reference, which is released before the lookup result is examined.
  PyObject* fields = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!fields) throw py::error_already_set();
  int found = PyDict_Contains(fields, name.ptr());
  Py_DECREF(fields);
  if (found < 0) throw py::error_already_set();
  return found == 0;
}

void record(py::handle into, const py::error_already_set& e) {
  py::object error = e.value();
  // Puts the caught traceback on the error object itself, since the list keeps only that object;
  // `raise_object` reads it back from there when the error is raised later.
  if (e.trace() && PyExceptionInstance_Check(error.ptr())) {
    PyException_SetTraceback(error.ptr(), e.trace().ptr());
  }
  into.attr(CORE_NAME("append"))(error);
}

}  // namespace parameters::detail

namespace parameters {

py::handle block_type() {
  // This and the next four functions return borrowed handles; the references stay with
  // `classes()`.
  return detail::classes().block.get();
}
py::handle task_type() {
  return detail::classes().task.get();
}
py::handle input_type() {
  return detail::classes().input.get();
}
py::handle options_type() {
  return detail::classes().options.get();
}
py::handle group_type() {
  return detail::classes().group.get();
}

bool is_block(py::handle value) {
  return detail::is_instance(value, detail::classes().block);
}
bool is_options(py::handle value) {
  return detail::is_instance(value, detail::classes().options);
}

py::object make_block() {
  return block_type()();
}

void load(py::handle target, py::handle data) {
  target.attr(CORE_NAME("load"))(data);
}
py::object data(py::handle target) {
  return py::getattr(target, CORE_NAME("data"));
}
void reset(py::handle target) {
  target.attr(CORE_NAME("reset"))();
}
py::object clone(py::handle target) {
  return target.attr(CORE_NAME("clone"))();
}

py::object defaults(py::handle block) {
  return py::getattr(block, CORE_NAME("defaults"));
}

Py_ssize_t length(py::handle block) {
  py::object n = py::getattr(block, CORE_NAME("length"));
  // A value too large for `Py_ssize_t` raises OverflowError instead of being clipped. Since -1 is
  // also a legal result, the error indicator has to be checked.
  Py_ssize_t value = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

py::list tasks(py::handle block) {
  // The list is new, but the tasks in it are the block's own objects, not copies.
  py::list out;
  for (py::handle task : block) out.append(task);
  return out;
}

py::object copy_task(py::handle task) {
  // Null means that the native copy declined, and only then is `clone()` called. An exception
  // thrown by the native copy is passed on, not retried.
  if (py::object made = detail::copy_task(task)) return made;
  return clone(task);
}

void assert_no_errors(py::handle task) {
  if (detail::own_task(task)) {
    // The class's own member, unless the task has one of its own.
    PyObject* found = nullptr;
    // Returns 1 when the lookup ends at the class's plain method, still unbound, and 0 when it
    // gives a finished attribute such as one set on the instance. The first case can go straight
    // to the native function; in the second the found object is called as it is.
    int of_class = _PyObject_GetMethod(task.ptr(), CORE_NAME("assert_no_errors").ptr(), &found);
    if (!found) throw py::error_already_set();
    py::object member = py::reinterpret_steal<py::object>(found);
    if (of_class) return detail::task_assert_no_errors(task);
    member();
    return;
  }
  // A subclass or a changed task class comes here, so its own member is called.
  task.attr(CORE_NAME("assert_no_errors"))();
}
bool as_info(py::handle task) {
  return detail::truthy(py::getattr(task, CORE_NAME("as_info")));
}
py::object number(py::handle task) {
  return py::getattr(task, CORE_NAME("number"));
}

}  // namespace parameters

void declare_parameters(rt::Module& m) {
  namespace d = parameters::detail;
  // Must come before the declarations below: `declare_group` and `declare_options` already read
  // `empty_tuple()` for their default arguments.
  d::g_empty_tuple.set(py::tuple());
  rt::Class c(m, "Parameters");
  d::declare_block(c);
  d::declare_input(c);
  d::declare_int_range(c);
  d::declare_float_range(c);
  d::declare_regex(c);
  d::declare_text_input_list(c);
  d::declare_text_input(c);
  d::declare_text_match_list(c);
  d::declare_text_match(c);
  d::declare_switch(c);
  d::declare_combo_box(c);
  d::declare_int_slice(c);
  d::declare_int_slice_list(c);
  d::declare_group(c);
  d::declare_options(c);
  c.end();
  // Has to stay last, because it reads the class of each input kind from `classes()` and records
  // it as the state against which later changes are detected.
  d::remember_declared_kinds();
}

}  // namespace core
