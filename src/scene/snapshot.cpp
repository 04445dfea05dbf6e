// The scene snapshot: tables of the operator's answers, filled by one
// iterative walk and read back without calling the host again.
#include <cstdint>
#include <vector>

#include "scene/common.h"
#include "scene/scene.h"

namespace core::scene {

using detail::Cursor;
using detail::get;
using detail::mapping_get;
using detail::set;
using detail::set_item;
using detail::truthy;

namespace {

// The five tables of one snapshot, read from its attributes once per call.
struct Tables {
  py::object exists, name, type, parent, children;

  explicit Tables(py::handle virt)
      : exists(get(virt, CORE_NAME("_exists"))),
        name(get(virt, CORE_NAME("_name"))),
        type(get(virt, CORE_NAME("_type"))),
        parent(get(virt, CORE_NAME("_parent"))),
        children(get(virt, CORE_NAME("_children"))) {}
};

// The operator's queries, each looked up on the operator instance the first
// time the walk needs it, then called without further lookups.
class Queries {
 public:
  explicit Queries(py::object op) : op_(std::move(op)) {}

  py::object exists(py::handle path) { return call(exists_, CORE_NAME("object_exists"), path); }
  py::object name(py::handle path) { return call(name_, CORE_NAME("name_from_path"), path); }
  py::object type(py::handle path) { return call(type_, CORE_NAME("get_type"), path); }
  py::object parent(py::handle path) { return call(parent_, CORE_NAME("get_parent"), path); }
  py::object children(py::handle path) { return call(children_, CORE_NAME("get_children"), path); }

 private:
  py::object call(py::object& fn, py::handle name, py::handle path) {
    if (!fn) fn = get(op_, name);
    PyObject* argv[2] = {nullptr, path.ptr()};
    PyObject* r = rt::into_python([&] {
      return PyObject_Vectorcall(fn.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    });
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }

  py::object op_;
  py::object exists_, name_, type_, parent_, children_;
};

void clear_table(py::handle table) {
  if (PyDict_CheckExact(table.ptr())) {
    PyDict_Clear(table.ptr());
  } else {
    detail::call_method(table, CORE_NAME("clear"));
  }
}

// The position of the last "|" or "/" in `text`, or -1.
Py_ssize_t last_separator(PyObject* text) {
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = PyUnicode_GET_LENGTH(text) - 1; i >= 0; --i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '|' || c == '/') return i;
  }
  return -1;
}

// Refills one table that an upload empties first. While the walk meets the
// previous upload's keys in their order, each entry is written over in place:
// the old value is released as the new one arrives (its memory serves the
// next answers) and the table keeps its size. At the first key out of order
// the rest of the previous entries are dropped, and the walk's entries follow
// in its order; at the end whatever was not met again is dropped. The table
// then holds what a refill of an emptied table would hold, in the same order.
class Refill {
 public:
  Refill(py::object table, bool clear) : table_(std::move(table)) {
    if (!clear) return;
    if (!PyDict_CheckExact(table_.ptr())) {
      clear_table(table_);
      return;
    }
    pending_ = PyDict_GET_SIZE(table_.ptr()) > 0;
  }

  void put(py::handle key, py::handle value) {
    if (pending_) {
      // The previous entry at the walk's position, read in the table's order.
      Py_ssize_t at = cursor_;
      PyObject *old_key, *old_value;
      if (PyDict_Next(table_.ptr(), &at, &old_key, &old_value) && same(old_key, key.ptr())) {
        cursor_ = at;
        if (PyDict_SetItem(table_.ptr(), key.ptr(), value.ptr()) < 0) {
          throw py::error_already_set();
        }
        return;
      }
      drop_rest();
    }
    set_item(table_, key, value);
  }

  // Replaces the value of a key that this refill has put already.
  void replace(py::handle key, py::handle value) { set_item(table_, key, value); }

  void finish() {
    if (pending_) drop_rest();
  }

 private:
  static bool same(PyObject* a, PyObject* b) {
    if (a == b) return true;
    return PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0;
  }

  void drop_rest() {
    pending_ = false;
    py::list rest;
    Py_ssize_t at = cursor_;
    PyObject *key, *value;
    while (PyDict_Next(table_.ptr(), &at, &key, &value)) {
      if (PyList_Append(rest.ptr(), key) < 0) throw py::error_already_set();
    }
    for (py::handle k : rest) {
      if (PyDict_DelItem(table_.ptr(), k.ptr()) < 0) {
        // Gone already: a host answer changed the table meanwhile.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
      }
    }
  }

  py::object table_;
  Py_ssize_t cursor_ = 0;
  bool pending_ = false;
};

}  // namespace

py::object name_from_path(py::handle path) {
  if (PyUnicode_Check(path.ptr())) {
    if (PyUnicode_READY(path.ptr()) < 0) throw py::error_already_set();
    PyObject* name = PyUnicode_Substring(path.ptr(), last_separator(path.ptr()) + 1,
                                         PyUnicode_GET_LENGTH(path.ptr()));
    if (!name) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(name);
  }
  // Anything else fails (or not) exactly as the text operations would.
  py::object slashed = detail::call_method(path, CORE_NAME("replace"), py::str("|"), py::str("/"));
  py::object pieces = detail::call_method(slashed, CORE_NAME("split"), py::str("/"));
  PyObject* last = PySequence_GetItem(pieces.ptr(), -1);
  if (!last) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(last);
}

void offload(py::handle virt) {
  Tables t(virt);
  for (py::handle table : {t.exists, t.name, t.type, t.parent, t.children}) clear_table(table);
}

namespace {

// The objects a walk has met, by Python's hash and equality, as a set holds
// them. Its table is kept for the next walk when this one ends (emptied, its
// references dropped), so a walk of the same scene again writes into memory
// the process has: a table made anew at every walk costs a page fault for
// each of its pages (on a virtual machine, tens of microseconds each). A walk
// started while another one runs (from a host's answer) makes its own.
class Met {
 public:
  Met() {
    std::vector<Slot>*& spare = spare_table();
    if (spare) {
      table_ = spare;
      spare = nullptr;
    } else {
      table_ = new std::vector<Slot>(kFirstSize);
    }
  }

  ~Met() {
    for (Slot& slot : *table_) {
      if (!slot.key) continue;
      PyObject* key = slot.key;
      slot.key = nullptr;
      Py_DECREF(key);  // may run code, which may walk again: this table is not spare yet
    }
    // A table far larger than this walk needed goes (a small scene after a large one).
    std::size_t needed = kFirstSize;
    while (needed < used_ * 2) needed *= 2;
    std::vector<Slot>*& spare = spare_table();
    if (!spare && table_->size() <= 4 * needed) {
      spare = table_;
    } else {
      delete table_;
    }
  }

  Met(const Met&) = delete;
  Met& operator=(const Met&) = delete;

  // Adds `item`; true when the table did not hold it (nor an equal object).
  bool add(py::handle item) {
    const Py_hash_t hash = PyObject_Hash(item.ptr());
    if (hash == -1) throw py::error_already_set();
    if ((used_ + 1) * 2 > table_->size()) grow();
    std::vector<Slot>& table = *table_;
    const std::size_t mask = table.size() - 1;
    for (std::size_t i = spread(hash) & mask;; i = (i + 1) & mask) {
      Slot& slot = table[i];
      if (!slot.key) {
        slot.hash = hash;
        slot.key = item.inc_ref().ptr();
        ++used_;
        return true;
      }
      if (slot.key == item.ptr()) return false;
      if (slot.hash != hash) continue;
      PyObject* key = slot.key;
      Py_INCREF(key);  // the comparison runs the objects' code
      const int equal = PyObject_RichCompareBool(key, item.ptr(), Py_EQ);
      Py_DECREF(key);
      if (equal < 0) throw py::error_already_set();
      if (equal) return false;
    }
  }

 private:
  struct Slot {
    Py_hash_t hash = 0;
    PyObject* key = nullptr;
  };
  static constexpr std::size_t kFirstSize = 1024;

  // The slot a hash starts from: its bits mixed, so that hashes in a pattern
  // (small numbers, multiples of a power of two) do not fill one run of slots.
  static std::size_t spread(Py_hash_t hash) {
    std::uint64_t x = static_cast<std::uint64_t>(hash);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }

  static std::vector<Slot>*& spare_table() {
    static std::vector<Slot>* spare = nullptr;  // kept for the process, under the GIL
    return spare;
  }

  void grow() {
    std::vector<Slot> bigger(table_->size() * 2);
    const std::size_t mask = bigger.size() - 1;
    for (const Slot& slot : *table_) {
      if (!slot.key) continue;
      std::size_t i = spread(slot.hash) & mask;
      while (bigger[i].key) i = (i + 1) & mask;
      bigger[i] = slot;
    }
    table_->swap(bigger);
  }

  std::vector<Slot>* table_;
  std::size_t used_ = 0;
};

// Adds `item` to `set`; true when it was not there.
bool add_new(py::set& set, py::handle item) {
  const Py_ssize_t before = PySet_GET_SIZE(set.ptr());
  if (PySet_Add(set.ptr(), item.ptr()) < 0) throw py::error_already_set();
  return PySet_GET_SIZE(set.ptr()) > before;
}

void walk(py::handle roots, Queries& op, Refill& exists_table, Refill& name_table,
          Refill& type_table, Refill& parent_table, Refill& children_table) {
  // Each object is asked about once per upload. An object that the host lists
  // under several parents stays in the list in which the walk meets it first,
  // and the other lists are stored without it; one listed among its own
  // descendants is left out of their lists. The snapshot then holds the tree
  // that a walk in the host's order meets first, and a tree's own lists are
  // stored as answered. (A root met again below another root stays there, as
  // in the scene.)
  //
  // `met` holds every object asked about. Each of them but the roots was
  // listed when it was met first; so a child met again is left out unless it
  // is a root that no list holds yet and not the root the walk is below. The
  // roots asked are noted in a vector, and the set of those no list holds is
  // made only when a child is met again.
  struct Frame {
    py::object path;  // whose children the frame walks; none for the roots
    Cursor cursor;
    std::size_t kept_from;  // where its kept children start in `kept`
    bool dropped;           // a child was left out: its list is stored as kept
  };
  std::vector<Frame> stack;
  // The children kept so far by the frames on the stack, frame after frame (a
  // frame's children follow each other: those below a child end before the
  // next child is met). Its list is made of them only when a child was dropped.
  std::vector<py::object> kept;
  Met met;
  std::vector<py::object> roots_asked;  // until `unlisted` is made
  py::set unlisted;                     // the roots asked that no list holds
  bool unlisted_made = false;
  stack.push_back(Frame{py::object(), Cursor(roots), 0, false});
  py::object path;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (!frame.cursor.next(path)) {
      if (frame.path) {
        if (frame.dropped) {
          const std::size_t n = kept.size() - frame.kept_from;
          py::list list(static_cast<Py_ssize_t>(n));
          for (std::size_t i = 0; i < n; ++i) {
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                            kept[frame.kept_from + i].release().ptr());
          }
          children_table.replace(frame.path, list);
        }
        kept.resize(frame.kept_from);
      }
      stack.pop_back();
      continue;
    }
    const bool first = met.add(path);
    if (!frame.path) {
      if (!first) continue;
      if (unlisted_made) {
        add_new(unlisted, path);
      } else {
        roots_asked.push_back(path);
      }
    } else {
      if (!first) {
        if (!unlisted_made) {
          for (const py::object& root : roots_asked) add_new(unlisted, root);
          roots_asked.clear();
          unlisted_made = true;
        }
        int free_root = PySet_Contains(unlisted.ptr(), path.ptr());
        if (free_root < 0) throw py::error_already_set();
        if (free_root) {
          free_root = PyObject_RichCompareBool(path.ptr(), stack[1].path.ptr(), Py_EQ);
          if (free_root < 0) throw py::error_already_set();
          free_root = !free_root;  // the root the walk is below is its ancestor
        }
        if (!free_root) {
          frame.dropped = true;
          continue;
        }
        if (PySet_Discard(unlisted.ptr(), path.ptr()) < 0) throw py::error_already_set();
      }
      kept.push_back(path);
      if (!first) continue;
    }
    py::object exists = op.exists(path);
    exists_table.put(path, exists);
    if (!truthy(exists)) continue;
    name_table.put(path, op.name(path));
    type_table.put(path, op.type(path));
    parent_table.put(path, op.parent(path));
    py::object children = op.children(path);
    // A false answer is kept as a new empty list; an empty list that nobody
    // else holds already is one.
    const bool fresh_empty_list = PyList_CheckExact(children.ptr()) &&
                                  PyList_GET_SIZE(children.ptr()) == 0 &&
                                  Py_REFCNT(children.ptr()) == 1;
    if (!fresh_empty_list && !truthy(children)) children = py::list();
    children_table.put(path, children);
    if (PyList_CheckExact(children.ptr()) && PyList_GET_SIZE(children.ptr()) == 0) continue;
    Cursor below(children);
    stack.push_back(Frame{std::move(path), std::move(below), kept.size(), false});
  }
}

}  // namespace

void upload(py::handle virt, py::handle roots, bool clear) {
  Tables t(virt);
  detail::GcPause pause;
  Refill exists(t.exists, clear), name(t.name, clear), type(t.type, clear), parent(t.parent, clear),
      children_table(t.children, clear);
  try {
    Queries op(get(virt, CORE_NAME("_operator")));
    walk(roots, op, exists, name, type, parent, children_table);
  } catch (...) {
    // What the walk stored stays; nothing of the previous upload does.
    for (Refill* r : {&exists, &name, &type, &parent, &children_table}) r->finish();
    throw;
  }
  for (Refill* r : {&exists, &name, &type, &parent, &children_table}) r->finish();
}

py::object object_exists(py::handle virt, py::handle path) {
  return mapping_get(get(virt, CORE_NAME("_exists")), path, Py_False);
}

py::object get_type(py::handle virt, py::handle path) {
  static PyObject* const empty = PyUnicode_New(0, 0);
  return mapping_get(get(virt, CORE_NAME("_type")), path, empty);
}

py::object get_parent(py::handle virt, py::handle path) {
  return mapping_get(get(virt, CORE_NAME("_parent")), path, Py_None);
}

py::object get_children(py::handle virt, py::handle path) {
  py::object table = get(virt, CORE_NAME("_children"));
  if (PyDict_CheckExact(table.ptr())) {
    PyObject* value = PyDict_GetItemWithError(table.ptr(), path.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::list();
  }
  return mapping_get(table, path, py::list());
}

py::object make_location(py::handle name, py::handle path, py::handle type, py::handle children) {
  py::object location = detail::new_instance(location_type());
  set(location, CORE_NAME("name"), name);
  set(location, CORE_NAME("path"), path);
  set(location, CORE_NAME("type"), type);
  set(location, CORE_NAME("children"), truthy(children) ? children : py::list());
  return location;
}

py::list get_locations(py::handle virt, py::handle roots) {
  Tables t(virt);
  detail::GcPause pause;
  py::list result;
  Cursor cursor(roots);
  py::object path;
  while (cursor.next(path)) {
    if (!truthy(mapping_get(t.exists, path, Py_False))) continue;
    py::object location =
        make_location(mapping_get(t.name, path, Py_None), path, mapping_get(t.type, path, Py_None),
                      mapping_get(t.children, path, Py_None));
    if (PyList_Append(result.ptr(), location.ptr()) < 0) throw py::error_already_set();
  }
  return result;
}

}  // namespace core::scene
