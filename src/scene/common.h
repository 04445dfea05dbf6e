// Small helpers shared by the scene units: attribute access with interned
// names, truth values, instances made without a Python-level constructor call,
// and the iterative walk over joint trees.
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_set>
#include <utility>
#include <vector>

#include "core/runtime/declare.h"

namespace core::scene::detail {

namespace py = pybind11;

// The classes, bound once by the declaration of `Scene`.
extern rt::Held g_operator_type;
extern rt::Held g_virtual_type;
extern rt::Held g_location_type;
extern rt::Held g_buffer_type;
extern rt::Held g_bucket_type;
extern rt::Held g_joint_type;

inline py::object get(py::handle obj, py::handle name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

inline void set(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline bool truthy(py::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// obj.name(*args), the method looked up on the object at each call.
template <class... A>
py::object call_method(py::handle obj, py::handle name, A... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  PyObject* r = PyObject_VectorcallMethod(
      name.ptr(), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `mapping.get(key, fallback)`; a plain dict is read directly.
py::object mapping_get(py::handle mapping, py::handle key, py::handle fallback);

// `mapping[key] = value`.
void set_item(py::handle mapping, py::handle key, py::handle value);

// `object.__new__(cls)`: an instance whose constructor has not run.
py::object new_instance(py::handle cls);

// `value == other` / `value != other` as the interpreter answers them.
bool equal(py::handle a, py::handle b);
bool differ(py::handle a, py::handle b);

// hash(tuple(items)).
py::object tuple_hash(std::initializer_list<py::handle> items);

// Holds the cyclic garbage collector off while a walk builds many containers
// that all stay alive (the snapshot's tables and lists), so that collections
// do not traverse the growing snapshot again and again; restores the previous
// state on leaving.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

// RecursionError for a tree that holds itself.
[[noreturn]] void raise_cycle(const char* what);

// Steps through a sequence as `for item in seq` does: a list by index (its size
// read at every step, as the list iterator does), anything else by its iterator.
class Cursor {
 public:
  explicit Cursor(py::handle seq);
  // False when the sequence is exhausted.
  bool next(py::object& item);

 private:
  py::object seq_;
  py::object iter_;
  Py_ssize_t index_ = 0;
  bool list_ = false;
};

// Walks the joints below `start` depth first (pre-order, siblings in list
// order), calling `visit(joint)` before the joint's own children are read. A
// joint met again on its own ancestor line raises RecursionError.
template <class Visit>
void walk_joints(py::handle start, Visit&& visit) {
  struct Frame {
    py::object owner;
    Cursor children;
  };
  py::handle children_name = CORE_NAME("children");
  std::vector<Frame> stack;
  std::unordered_set<PyObject*> ancestors{start.ptr()};
  stack.push_back(
      Frame{py::reinterpret_borrow<py::object>(start), Cursor(get(start, children_name))});
  py::object child;
  while (!stack.empty()) {
    if (!stack.back().children.next(child)) {
      ancestors.erase(stack.back().owner.ptr());
      stack.pop_back();
      continue;
    }
    visit(child);
    if (ancestors.count(child.ptr())) raise_cycle("a joint is among its own children");
    Cursor below(get(child, children_name));
    ancestors.insert(child.ptr());
    stack.push_back(Frame{std::move(child), std::move(below)});
  }
}

}  // namespace core::scene::detail
