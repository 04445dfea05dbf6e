// The scene snapshot: tables of the operator's answers, filled by one
// iterative walk and read back without calling the host again.
#include <cstdint>
#include <unordered_map>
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
  [[gnu::always_inline]] py::object call(py::object& fn, py::handle name, py::handle path) {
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
  // `tells`: has_put() is asked.
  Refill(py::object table, bool clear, bool tells = false) : table_(std::move(table)) {
    if (!clear) return;
    if (!PyDict_CheckExact(table_.ptr())) {
      clear_table(table_);
      return;
    }
    pending_ = PyDict_GET_SIZE(table_.ptr()) > 0;
    // A previous key that is not exactly a text may run code of its own
    // (`__eq__`) when the table looks another key up: a change made by that
    // code would go unseen.
    tells_ = kVersions && tells && (!pending_ || only_texts(table_.ptr()));
    version_ = version_of(table_.ptr());
  }

  void put(py::handle key, py::handle value) {
    if (tells_ && version_of(table_.ptr()) != version_) tells_ = false;
    if (pending_ && put_in_place(key, value)) return;
    set_item(table_, key, value);
    note_version();
  }

  // Whether this refill has put `key` already. A table that it empties, and
  // that nothing else changed since (its version tells), holds the keys put,
  // each once, after those of the previous upload that the walk has not met
  // yet. `Unknown` for any other table, and from the first change made by
  // something else on.
  enum class Put { Not, Already, Unknown };
  Put has_put(py::handle key) {
    matched_ = nullptr;
    if (tells_ && version_of(table_.ptr()) != version_) tells_ = false;
    if (!tells_ || !PyUnicode_CheckExact(key.ptr())) return Put::Unknown;
    if (pending_) {
      // Before the cursor: the keys put, in place; from it on, the previous
      // upload's keys, each once. The one at the cursor is not put yet.
      if (at_cursor(key)) {
        matched_ = key.ptr();
        return Put::Not;
      }
      drop_rest();
    }
    const int found = PyDict_Contains(table_.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found ? Put::Already : Put::Not;
  }

  // Replaces the value of a key that this refill has put already.
  void replace(py::handle key, py::handle value) { set_item(table_, key, value); }

  void finish() {
    if (pending_) drop_rest();
  }

 private:
  // A dict's version: any change of a dict gives it a new one.
#if PY_VERSION_HEX < 0x030C0000
  static constexpr bool kVersions = true;
  static std::uint64_t version_of(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
  }
#else
  static constexpr bool kVersions = false;
  static std::uint64_t version_of(PyObject*) { return 0; }
#endif

  void note_version() {
    if (tells_) version_ = version_of(table_.ptr());
  }

  // put() while previous entries are pending: writes over the entry at the
  // cursor when it is `key`'s (true), or drops the rest (false).
  [[gnu::noinline]] bool put_in_place(py::handle key, py::handle value) {
    // has_put() read the entry at the cursor for this key, and nothing changed
    // the table since (this refill would not tell any more).
    const bool read = tells_ && key.ptr() == matched_;
    matched_ = nullptr;
    if (!read && !at_cursor(key)) {
      drop_rest();
      return false;
    }
    // The old value goes only once the version is noted: code that its release
    // runs (`__del__`) changes the table as something else does. (True and
    // False, what a host mostly answers, are never released.)
    const bool hold = tells_ && old_value_ != Py_True && old_value_ != Py_False;
    py::object old = hold ? py::reinterpret_borrow<py::object>(old_value_) : py::object();
    if (PyDict_SetItem(table_.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    cursor_ = next_;
    note_version();
    return true;
  }

  static bool same(PyObject* a, PyObject* b) {
    if (a == b) return true;
    return PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0;
  }

  // Whether the previous entry at the walk's position, read in the table's
  // order, is `key`; `next_` is then the position after it.
  bool at_cursor(py::handle key) {
    next_ = cursor_;
    PyObject* old_key;
    return PyDict_Next(table_.ptr(), &next_, &old_key, &old_value_) && same(old_key, key.ptr());
  }

  static bool only_texts(PyObject* dict) {
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &at, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
  }

  // Drops the previous entries from the cursor on. Their values are released
  // once the version is noted, as in put().
  void drop_rest() {
    pending_ = false;
    py::list rest;
    Py_ssize_t at = cursor_;
    PyObject *key, *value;
    while (PyDict_Next(table_.ptr(), &at, &key, &value)) {
      if (PyList_Append(rest.ptr(), key) < 0) throw py::error_already_set();
      if (tells_ && PyList_Append(rest.ptr(), value) < 0) throw py::error_already_set();
    }
    const Py_ssize_t step = tells_ ? 2 : 1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rest.ptr()); i += step) {
      if (PyDict_DelItem(table_.ptr(), PyList_GET_ITEM(rest.ptr(), i)) < 0) {
        // Gone already: a host answer changed the table meanwhile.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
      }
    }
    note_version();
  }

  py::object table_;
  Py_ssize_t cursor_ = 0;
  Py_ssize_t next_ = 0;
  PyObject* old_value_ = nullptr;  // the value at the cursor, as at_cursor() read it
  PyObject* matched_ = nullptr;    // the key that has_put() found at the cursor
  std::uint64_t version_ = 0;      // the table's version after this refill's last change
  bool pending_ = false;
  bool tells_ = false;  // has_put() may read the table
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

namespace {

// The counts of the objects that calls watch, by identity. An object's entry
// lasts while a call watches it, and that call holds the object, so that no
// other object takes its address meanwhile. Read and written under the GIL;
// it holds no Python object.
struct Watched {
  SnapshotLoads counts;
  int watchers = 0;
};
std::unordered_map<PyObject*, Watched>& watched() {
  static auto* table = new std::unordered_map<PyObject*, Watched>();
  return *table;
}

SnapshotLoads* counts_of(PyObject* object) {
  auto& table = watched();
  if (table.empty()) return nullptr;
  const auto found = table.find(object);
  return found == table.end() ? nullptr : &found->second.counts;
}

void unwatch(PyObject* object) {
  auto& table = watched();
  const auto found = table.find(object);
  if (found != table.end() && --found->second.watchers == 0) table.erase(found);
}

void note_load(py::handle virt) {
  if (SnapshotLoads* counts = counts_of(virt.ptr())) ++counts->loads;
}

}  // namespace

SnapshotWatch::SnapshotWatch(py::handle buffer, py::handle virt)
    : buffer_(py::reinterpret_borrow<py::object>(buffer)),
      virt_(py::reinterpret_borrow<py::object>(virt)) {
  ++watched()[virt_.ptr()].watchers;
  try {
    ++watched()[buffer_.ptr()].watchers;
  } catch (...) {
    unwatch(virt_.ptr());
    throw;
  }
}

SnapshotWatch::~SnapshotWatch() {
  unwatch(buffer_.ptr());
  unwatch(virt_.ptr());
}

SnapshotLoads SnapshotWatch::seen() const {
  return {counts_of(virt_.ptr())->loads, counts_of(buffer_.ptr())->runs};
}

void note_run(py::handle buffer) {
  if (SnapshotLoads* counts = counts_of(buffer.ptr())) ++counts->runs;
}

void offload(py::handle virt) {
  note_load(virt);
  Tables t(virt);
  for (py::handle table : {t.exists, t.name, t.type, t.parent, t.children}) clear_table(table);
}

namespace {

// Adds `item` to `set`; true when it was not there.
bool add_new(py::set& set, py::handle item) {
  const Py_ssize_t before = PySet_GET_SIZE(set.ptr());
  if (PySet_Add(set.ptr(), item.ptr()) < 0) throw py::error_already_set();
  return PySet_GET_SIZE(set.ptr()) > before;
}

// The objects a walk has met. The walk puts each object it asks about into
// the exists table, so that table tells which it has met, at little cost of
// its own. Where it cannot tell (the upload does not empty it, something else
// changed it meanwhile, a path that is not exactly a text), a set takes over,
// which starts with every object met so far: the objects the table told about
// are noted in a buffer as they come (each a text, so the set runs no code of
// theirs).
//
// The buffer is kept for the next walk when this one ends (emptied, its
// references dropped), so the next walk notes into memory the process has: a
// buffer made anew at every walk costs a page fault for each page it grows
// into (on a virtual machine, tens of microseconds each). A walk started while
// another one runs (from a host's answer) makes its own.
class Met {
 public:
  explicit Met(Refill& exists) : exists_(exists) {
    std::vector<py::object>*& spare = spare_buffer();
    told_ = spare ? spare : new std::vector<py::object>();
    spare = nullptr;
  }

  ~Met() {
    const std::size_t used = told_->size();
    told_->clear();  // may run code, which may walk again: this buffer is not spare yet
    // A buffer far larger than this walk needed goes (a small scene after a large one).
    std::vector<py::object>*& spare = spare_buffer();
    if (!spare && told_->capacity() <= 4 * used + kKeptSize) {
      spare = told_;
    } else {
      delete told_;
    }
  }

  Met(const Met&) = delete;
  Met& operator=(const Met&) = delete;

  // Notes `path` as met; true when it was not met before.
  bool add(py::handle path) {
    if (!own_) {
      switch (exists_.has_put(path)) {
        case Refill::Put::Not:
          told_->push_back(py::reinterpret_borrow<py::object>(path));
          return true;
        case Refill::Put::Already:
          return false;
        case Refill::Put::Unknown:
          take_over();
          break;
      }
    }
    return add_new(set_, path);
  }

 private:
  static constexpr std::size_t kKeptSize = 1024;  // a buffer this small is always kept

  static std::vector<py::object>*& spare_buffer() {
    static std::vector<py::object>* spare = nullptr;  // kept for the process, under the GIL
    return spare;
  }

  void take_over() {
    own_ = true;
    for (const py::object& path : *told_) add_new(set_, path);
  }

  Refill& exists_;
  bool own_ = false;  // the set tells
  std::vector<py::object>* told_;
  py::set set_;
};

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
  Met met(exists_table);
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
  note_load(virt);
  Tables t(virt);
  detail::GcPause pause;
  Refill exists(t.exists, clear, true), name(t.name, clear), type(t.type, clear),
      parent(t.parent, clear), children_table(t.children, clear);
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
