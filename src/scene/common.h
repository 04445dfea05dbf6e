// Small helpers shared by the scene units: attribute access with interned
// names, truth values, instances made without a Python-level constructor call,
// and the iterative walk over joint trees.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/runtime/access.h"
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

using rt::get;
using rt::set;
using rt::truthy;

using rt::call_method;

// `mapping.get(key, fallback)`; a plain dict is read directly.
py::object mapping_get(py::handle mapping, py::handle key, py::handle fallback);

// `mapping[key] = value`.
void set_item(py::handle mapping, py::handle key, py::handle value);

// `list(seq)`: a new list of the items of `seq`, whatever it is.
py::list list_of(py::handle seq);

// The instance dictionary of `obj` when writing a field into it runs no code:
// an exact dict whose keys are all exact texts (a key of any other kind could
// compare itself with the field's name). Null otherwise. The interpreter keeps
// the fields of an object apart until its dictionary is first asked for, and
// then makes it, which allocates (and so may run the collector, and code):
// once made, it stays, and later calls run no code.
PyObject* plain_dict(py::handle obj);

// A dictionary's version: what tells, without looking at its items, that
// nothing changed it since (any insertion, deletion or new value changes it).
// Where the interpreter keeps none, nothing tells, and callers look again.
#if PY_VERSION_HEX < 0x030C0000
using DictVersion = std::uint64_t;
inline DictVersion dict_version(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
inline bool dict_unchanged(PyObject* dict, DictVersion version) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag == version;
}
#else
struct DictVersion {};
inline DictVersion dict_version(PyObject*) {
  return {};
}
inline bool dict_unchanged(PyObject*, DictVersion) {
  return false;
}
#endif

// Whether `obj.name = value` only stores into the instance dictionary (no
// `__setattr__` or descriptor of the class takes it). Runs no code.
bool plain_field(py::handle obj, py::handle name);

// `obj.name = value`; for an object with a plain instance dictionary (the
// records' own classes) straight into it, so that a change of several fields
// runs no code between them. What the field held goes into `hold`, let go by
// the caller once all is set.
void set_field(py::handle obj, py::handle name, py::handle value, std::vector<py::object>& hold);

// `list.sort(key=operator.attrgetter("name"))`.
void sort_by_name(py::handle list);

// True when `a` is a plain list that holds the very items of the list `b`, in
// order. Runs no code.
bool same_order(py::handle a, py::handle b);

// A children list's new order: the list, its items as they stood, and in
// their new order.
struct Order {
  py::object list;
  py::list before, after;
};
using Orders = std::vector<Order>;

// Gives `order.list` its new order (with `back`, its old one) in one step
// that runs no code, when it is a plain list that still holds the other
// order; false, with nothing changed, otherwise. The items the list held stay
// alive in the order, so letting them go runs nothing.
bool order_plainly(const Order& order, bool back = false);

// `object.__new__(cls)`: an instance whose constructor has not run.
py::object new_instance(py::handle cls);

using rt::compare;
using rt::equal;
using rt::is_instance;

// hash(tuple(items)).
py::object tuple_hash(std::initializer_list<py::handle> items);

using rt::GcPause;

// RecursionError for a tree that holds itself.
[[noreturn]] void raise_cycle(const char* what);

// Steps through a sequence as `for item in seq` does: a list by index (its size
// read at every step, as the list iterator does), anything else by its iterator,
// whose `__iter__` and `__next__` run as calls of it.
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

// What a tree walk does after entering a node: walk `children` next (nothing
// below the node when empty), or end the whole walk.
struct Next {
  py::object children;
  bool stop = false;
};

// Walks the nodes of the sequence `top` (the children of `owner`, when given)
// depth first, each node before the nodes below it, siblings in order, without
// recursion. `enter(node)` returns the `Next` step for the node; `leave(sequence)`
// runs when a sequence is done with everything below it, innermost first and
// `top` last. A node met again on its own ancestor line raises RecursionError.
// Returns false when `enter` ended the walk.
template <class Enter, class Leave>
bool walk_tree(py::handle top, py::handle owner, Enter&& enter, Leave&& leave) {
  struct Frame {
    py::object owner;
    py::object sequence;
    Cursor cursor;
  };
  std::vector<Frame> stack;
  std::unordered_set<PyObject*> ancestors;
  if (owner) ancestors.insert(owner.ptr());
  stack.push_back(Frame{py::reinterpret_borrow<py::object>(owner),
                        py::reinterpret_borrow<py::object>(top), Cursor(top)});
  py::object node;
  while (!stack.empty()) {
    if (!stack.back().cursor.next(node)) {
      leave(py::handle(stack.back().sequence));
      if (stack.back().owner) ancestors.erase(stack.back().owner.ptr());
      stack.pop_back();
      continue;
    }
    Next next = enter(py::handle(node));
    if (next.stop) return false;
    if (!next.children) continue;
    if (ancestors.count(node.ptr())) raise_cycle("a tree holds itself below itself");
    Cursor cursor(next.children);
    ancestors.insert(node.ptr());
    stack.push_back(Frame{std::move(node), std::move(next.children), std::move(cursor)});
  }
  return true;
}

inline void no_leave(py::handle) {}

inline bool exactly(py::handle obj, py::handle cls) {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == cls.ptr();
}

inline void append(py::handle list, py::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

}  // namespace core::scene::detail
