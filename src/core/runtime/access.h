// Attribute access and calls through an object, as a Python body would make
// them: names are interned handles (see CORE_NAME), failures raise the pending
// Python exception, and methods are looked up on the object at each call so that
// a subclass's or a plug-in's override takes effect. The calls go through
// into_python (calls.h), so a thread ended inside them at exit waits there.
#pragma once

#include <pybind11/pybind11.h>

#include "core/runtime/calls.h"

namespace core::rt {

namespace py = pybind11;

// `obj.name`
inline py::object get(py::handle obj, py::handle name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// `obj.name = value`
inline void set(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// `bool(value)`. A value's own `__bool__` or `__len__` runs as a call of it.
inline bool truthy(py::handle value) {
  int t = into_python([&] { return PyObject_IsTrue(value.ptr()); });
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// `bool(a <op> b)` for a rich comparison `op` (Py_EQ, Py_NE, Py_LT, ...): the
// objects' own answer, even when `a is b`.
inline bool compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}

// `bool(a == b)`: an object whose `__eq__` says no (a NaN) differs from itself.
inline bool equal(py::handle a, py::handle b) {
  return compare(a, b, Py_EQ);
}

// `a == b` as `in`, `list.index` and list comparison ask it: `a is b` counts as
// equal without asking the objects.
inline bool same_or_equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// `isinstance(value, cls)`; false while `cls` is an empty handle (a class not
// bound yet).
inline bool is_instance(py::handle value, py::handle cls) {
  if (!cls) return false;
  int r = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// `isinstance(value, str)`.
inline bool is_text(py::handle value) {
  return PyUnicode_Check(value.ptr());
}

// `len(value)`, as a call of the value's `__len__`.
inline Py_ssize_t length(py::handle value) {
  Py_ssize_t n = into_python([&] { return PyObject_Length(value.ptr()); });
  if (n < 0) throw py::error_already_set();
  return n;
}

// `iter(value)`, as a call of the value's `__iter__`.
inline py::object iterate(py::handle value) {
  return called(into_python([&] { return PyObject_GetIter(value.ptr()); }));
}

// `next(iterator)` into `item`, as a call of its `__next__`; false at its end.
inline bool next_item(py::handle iterator, py::object& item) {
  PyObject* value = into_python([&] { return PyIter_Next(iterator.ptr()); });
  if (!value) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  item = py::reinterpret_steal<py::object>(value);
  return true;
}

// `callable(*args, **kwargs)`: `args` a tuple, `kwargs` a dict or an empty handle.
inline py::object call(py::handle callable, py::handle args, py::handle kwargs = {}) {
  return called(call_object(callable.ptr(), args.ptr(), kwargs.ptr()));
}

// `callable(arg)`
inline py::object call1(py::handle callable, py::handle arg) {
  return called(into_python([&] { return PyObject_CallOneArg(callable.ptr(), arg.ptr()); }));
}

// Counts a step of a C++ recursion against the interpreter's recursion limit,
// so a deep or self-holding structure raises RecursionError instead of
// overflowing the stack. `where` ends the error's message.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// `obj.name(*args)`
template <class... A>
py::object call_method(py::handle obj, py::handle name, A... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return called(vectorcall_method(name.ptr(), argv,
                                  (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Holds the cyclic garbage collector's automatic collections off while a body
// builds many containers that stay alive (a snapshot's tables, a validation's
// results), so collections do not walk them again and again; reference
// counting still frees what is dropped, and gc.collect() collects as ever.
// The collector stays the host's: while any pause of the process is under way,
// the first generation's threshold (gc.get_threshold()[0]) is kPausedThreshold;
// gc.enable() and gc.disable() are never touched. When the last pause ends, the
// host's threshold comes back, unless the host set one of its own meanwhile; a
// forked child that has none of the pausing threads gets it back at once.
class GcPause {
 public:
  GcPause();
  ~GcPause();
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
};

// Keeps the collector from running at all for a short stretch that runs no
// Python code yet allocates (a new text, an instance dictionary made): a
// collection there would run finalizers and gc callbacks in its middle, and
// those may change or free what the stretch has found. A GcPause cannot
// promise that: code that ran before (a finalizer, another thread) may have
// lowered the threshold, which the pause keeps. Nothing can switch the
// collector back on meanwhile, since no code runs; its switch is given back
// as it was. What the stretch lets go is best let go after it ends.
class NoCollection {
 public:
  NoCollection() : was_on_(PyGC_Disable()) {}
  ~NoCollection() {
    if (was_on_) PyGC_Enable();
  }
  NoCollection(const NoCollection&) = delete;
  NoCollection& operator=(const NoCollection&) = delete;

 private:
  int was_on_;
};

// The first generation's threshold while a pause is under way: far above the
// objects any call makes (each takes tens of bytes), and small enough that a
// host that multiplies the value it reads by up to 15 still sets a valid one.
constexpr long kPausedThreshold = 1L << 27;

}  // namespace core::rt
