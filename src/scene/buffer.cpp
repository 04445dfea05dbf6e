// The scene buffer: the list of buckets, its stored copy in the scene file and
// the announcements of the joints that leave it.
//
// Every call works on what this thread sees of the buffer (draft.h): the list
// of its innermost change of it, or the buffer's own. The buckets and joints
// are always the buffer's own objects: a change sets their fields when it is
// made, never on copies. The rule of draft.h holds here too: after any call
// that may run Python code (a plug-in's comparison, hash or attribute, a dict
// look-up by a key that is not an exact text, a dropped reference, any
// allocation), nothing read before it through a pointer, a borrowed item or a
// length is used again.
#include <string>
#include <vector>

#include "core/runtime/library.h"
#include "foundation/text.h"
#include "foundation/turns.h"
#include "scene/draft.h"
#include "scene/common.h"
#include "scene/scene.h"

namespace core::scene {

using detail::append;
using detail::call_method;
using detail::Cursor;
using detail::exactly;
using detail::GcPause;
using detail::get;
using detail::list_of;
using detail::Next;
using detail::set;
using detail::set_field;
using detail::truthy;

namespace {

py::object data_of(py::handle buffer) {
  return draft::list(buffer);
}
py::object operator_of(py::handle buffer) {
  return get(buffer, CORE_NAME("_operator"));
}

// `bucket.get_joints()`, without a Python call for the record class itself.
py::object joints_of(py::handle bucket) {
  if (exactly(bucket, bucket_type())) return get_joints(bucket);
  return call_method(bucket, CORE_NAME("get_joints"));
}

void empty_in_place(py::handle list) {
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_SetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()), nullptr) < 0) {
      throw py::error_already_set();
    }
  } else {
    call_method(list, CORE_NAME("clear"));
  }
}

// `list.sort(key=operator.attrgetter("name"))`.
void sort_by_name(py::handle list) {
  if (PyList_CheckExact(list.ptr()) && PyList_GET_SIZE(list.ptr()) == 0) return;  // nothing to order
  static rt::Held kwnames;
  if (!kwnames) kwnames.set(py::make_tuple(py::str("key")));
  PyObject* argv[] = {list.ptr(), rt::library().name_getter.ptr()};
  PyObject* r = rt::vectorcall_method(CORE_NAME("sort").ptr(), argv,
                                      1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
}

// True when `a` holds the very items of the list `b`, in order.
bool same_order(py::handle a, py::handle b) {
  const Py_ssize_t n = PyList_GET_SIZE(b.ptr());
  if (!PyList_CheckExact(a.ptr()) || PyList_GET_SIZE(a.ptr()) != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyList_GET_ITEM(a.ptr(), i) != PyList_GET_ITEM(b.ptr(), i)) return false;
  }
  return true;
}

// The new order of every children list below `root` (and of `root` itself),
// as a recursive sort would leave them, for each list whose order changes:
// the list, its items as they stood, and in their new order. Computing it may
// run code; nothing changes yet.
struct Order {
  py::object list;
  py::list before, after;
};
using Orders = std::vector<Order>;
void orders_below(py::handle root, Orders& out) {
  detail::walk_tree(
      root, py::handle(),
      [](py::handle joint) -> Next { return {get(joint, CORE_NAME("children"))}; },
      [&](py::handle list) {
        if (PyList_CheckExact(list.ptr()) && PyList_GET_SIZE(list.ptr()) == 0) return;
        py::list before = list_of(list);
        py::list after = list_of(before);
        sort_by_name(after);
        if (!same_order(before, after)) {
          out.push_back(Order{py::reinterpret_borrow<py::object>(list), before, after});
        }
      });
}

// Puts the orders in place. A plain list that still holds what was sorted
// takes its new order in one step and runs no code, so readers see each list
// before or after, never half sorted; a list that code changed meanwhile is
// sorted as it stands now.
void put_orders(const Orders& orders) {
  for (const Order& o : orders) {
    if (PyList_CheckExact(o.list.ptr()) && same_order(o.list, o.before)) {
      if (PyList_SetSlice(o.list.ptr(), 0, PY_SSIZE_T_MAX, o.after.ptr()) < 0) {
        throw py::error_already_set();
      }
    } else {
      sort_by_name(o.list);
    }
  }
}


[[noreturn]] void not_text(const char* what, py::handle value) {
  PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

}  // namespace

namespace {
// While a RefusalWatch lasts: whether it still waits for the first change call
// of this thread, and the exception of that call's refusal, held so that no
// other exception takes its address meanwhile.
thread_local bool g_armed = false;
thread_local PyObject* g_refusal = nullptr;
}  // namespace

void refuse_change(const char* holder, turns::Refusal why, py::handle buffer) {
  // The watched call is the module's own, which tells its caller nothing.
  const std::string line = g_armed ? turns::log_refusal(holder, why, turns::every_time)
                                   : turns::log_refusal(holder, why, buffer);
  py::object text = py::str(line);
  PyObject* error = PyObject_CallOneArg(PyExc_RuntimeError, text.ptr());
  if (!error) throw py::error_already_set();
  if (g_armed) {
    g_armed = false;
    Py_XSETREF(g_refusal, Py_NewRef(error));
  }
  PyErr_SetObject(PyExc_RuntimeError, error);
  Py_DECREF(error);
  throw py::error_already_set();
}

void change_goes_on() {
  g_armed = false;
}

RefusalWatch::RefusalWatch() : saved_(g_refusal), armed_(g_armed) {
  g_refusal = nullptr;
  g_armed = true;
}

RefusalWatch::~RefusalWatch() {
  Py_XDECREF(g_refusal);
  g_refusal = saved_;
  g_armed = armed_;
}

bool RefusalWatch::refused(const py::error_already_set& error) const {
  return g_refusal && error.value().ptr() == g_refusal;
}

void buffer_init(py::handle self, py::handle op, py::handle virt, py::handle hierarchy) {
  set(self, CORE_NAME("_data"), py::list());
  set(self, CORE_NAME("_operator"), op);
  set(self, CORE_NAME("_incompatibles"), py::list());
  set(self, CORE_NAME("_virtual"), virt);
  set(self, CORE_NAME("_hierarchy"), hierarchy);
}

bool buffer_contains(py::handle buffer, py::handle bucket) {
  py::object held = py::reinterpret_steal<py::object>(PySet_New(data_of(buffer).ptr()));
  if (!held) throw py::error_already_set();
  int found = PySet_Contains(held.ptr(), bucket.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

py::list buffer_get(py::handle buffer) {
  return list_of(data_of(buffer));
}

void buffer_set(py::handle buffer, py::handle buckets) {
  buffer_clear_buckets(buffer, list_of(data_of(buffer)));
  buffer_add(buffer, buckets);
}

void buffer_add(py::handle buffer, py::handle buckets) {
  // The buckets are taken first (iterating them may run code), then added in
  // one step. The list only grows in place, so a reader going through it
  // meanwhile sees it before or after.
  draft::extend(buffer, list_of(buckets));
}

void buffer_remove(py::handle buffer, py::handle bucket) {
  draft::remove(buffer, bucket);
}

void buffer_load(py::handle buffer) {
  py::object raw = call_method(operator_of(buffer), CORE_NAME("query_filedata"));
  py::list buckets = decode(raw);
  buffer_set(buffer, buckets);
}

namespace {

// The stored form of the buffer this thread sees: a bucket that a reload of
// this thread has made a new joint for is stored with it.
py::list encode_buffer(py::handle buffer) {
  py::list result;
  Cursor cursor(data_of(buffer));
  py::object bucket;
  while (cursor.next(bucket)) {
    py::object joint = draft::pending_joint(buffer, bucket);
    if (joint && !exactly(bucket, bucket_type())) {
      // A plug-in's bucket class makes its own record, from its new joint.
      draft::give_early(buffer, bucket);
      joint = py::object();
    }
    if (joint) {
      append(result, bucket_data(bucket, joint));
    } else {
      append(result, exactly(bucket, bucket_type()) ? py::object(bucket_data(bucket))
                                                    : get(bucket, CORE_NAME("data")));
    }
  }
  return result;
}

}  // namespace

void buffer_update(py::handle buffer) {
  py::object op = operator_of(buffer);
  py::list records = encode_buffer(buffer);
  // Noted before the host is told: a store that fails may have changed the copy.
  draft::stored(buffer);
  call_method(op, CORE_NAME("erase_filedata"));
  call_method(op, CORE_NAME("embed_filedata"), records);
}

void buffer_erase(py::handle buffer) {
  if (draft::defers_erase(buffer)) {
    draft::want_erase(buffer);
  } else {
    draft::stored(buffer);
    call_method(operator_of(buffer), CORE_NAME("erase_filedata"));
  }
  call_method(get(buffer, CORE_NAME("_virtual")), CORE_NAME("offload"));
  buffer_clear_buckets(buffer, list_of(data_of(buffer)));
  empty_in_place(draft::incompatibles(buffer, true));
}

void buffer_clear(py::handle buffer, bool selected) {
  if (!selected) {
    buffer_erase(buffer);
    return;
  }
  buffer_clear_buckets(buffer, buffer_get_checked(buffer));
  buffer_update(buffer);
}

void buffer_clear_buckets(py::handle buffer, py::handle buckets) {
  py::object op = operator_of(buffer);
  Cursor cursor(buckets);
  py::object bucket;
  while (cursor.next(bucket)) {
    if (draft::gone(buffer, bucket)) continue;
    draft::remove(buffer, bucket);
    Cursor joints(joints_of(bucket));
    py::object joint;
    while (joints.next(joint)) call_method(op, CORE_NAME("postscript_scan_remove"), joint);
  }
}

// Renames, repaths and sorts change the buckets and joints themselves, at
// once, for every reader on every thread. Each works out every new value
// first, which may run code (the texts' own methods, the names' order), and
// then sets them all, with no code run between them for the records' own
// classes: readers on other threads see all of them or none.

namespace {

// The name field of `bucket` when renaming it runs no code but the module's
// own: a bucket of the record class, with a plain dictionary (into `dict`),
// whose name is one of the module's texts.
PyObject* plain_name(PyObject* bucket, PyObject*& dict) {
  if (Py_TYPE(bucket) != reinterpret_cast<PyTypeObject*>(bucket_type().ptr())) return nullptr;
  dict = detail::plain_dict(py::handle(bucket));
  if (!dict) return nullptr;
  PyObject* name = PyDict_GetItem(dict, CORE_NAME("_name").ptr());
  if (!name || Py_TYPE(name) != reinterpret_cast<PyTypeObject*>(text::str_type().ptr())) {
    return nullptr;
  }
  return name;
}

// A rename of a list whose buckets and names are all the module's own: one
// pass that sets each name as it goes. Nothing in it runs code (the collector
// is off, and each name replaced goes into `hold`, let go by the caller after
// the pass), so no other thread runs before it ends: readers see all of it or
// none. False, with nothing changed, when a bucket is not so.
bool rename_plainly(py::handle data, py::handle from, py::handle to,
                    std::vector<py::object>& hold) {
  if (!PyList_CheckExact(data.ptr()) || !PyUnicode_Check(from.ptr()) ||
      !PyUnicode_Check(to.ptr())) {
    return false;
  }
  // Off from here: making a bucket's dictionary or a new name runs no
  // collection, whose finalizers could rename or free what was found.
  rt::NoCollection off;
  struct Plain {
    PyObject* dict;
    PyObject* name;
  };
  std::vector<Plain> plain;
  plain.reserve(PyList_GET_SIZE(data.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
    PyObject* dict = nullptr;
    PyObject* name = plain_name(PyList_GET_ITEM(data.ptr(), i), dict);
    if (!name) return false;
    plain.push_back({dict, name});
  }
  // Nothing ran since: the dictionaries and names found are as they were.
  for (const Plain& p : plain) {
    const int found = PyUnicode_Contains(p.name, from.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) continue;
    py::object replaced =
        py::reinterpret_steal<py::object>(PyUnicode_Replace(p.name, from.ptr(), to.ptr(), -1));
    if (!replaced) throw py::error_already_set();
    if (PyUnicode_Compare(p.name, replaced.ptr()) == 0) continue;
    py::object made = text::to_str(replaced);
    hold.push_back(py::reinterpret_borrow<py::object>(p.name));
    if (PyDict_SetItem(p.dict, CORE_NAME("_name").ptr(), made.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  return true;
}

}  // namespace

void buffer_rename(py::handle buffer, py::handle source, py::handle target) {
  py::object from = text::to_str(source);
  py::object to = text::to_str(target);
  // The buckets this thread sees, held for the whole rename.
  py::list items = list_of(data_of(buffer));
  {
    std::vector<py::object> hold;  // the names replaced, let go once the collector is back
    if (rename_plainly(items, from, to, hold)) return;
  }
  struct Renamed {
    py::object bucket, name;  // `name`: as the field holds it, for the records' own class
    bool field;
  };
  std::vector<Renamed> renamed;
  // Every new name stays alive until all are set: the collector waits.
  GcPause pause;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    py::object bucket = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
    py::object name = get(bucket, CORE_NAME("name"));
    int found = PySequence_Contains(name.ptr(), from.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) continue;
    py::object replaced = call_method(name, CORE_NAME("replace"), from, to);
    const bool field = exactly(bucket, bucket_type()) && PyUnicode_Check(replaced.ptr());
    if (field && Py_TYPE(name.ptr()) == reinterpret_cast<PyTypeObject*>(text::str_type().ptr()) &&
        PyUnicode_Compare(name.ptr(), replaced.ptr()) == 0) {
      continue;  // the same name: nothing changes
    }
    renamed.push_back({bucket, field ? text::to_str(replaced) : replaced, field});
  }
  std::vector<py::object> hold;
  for (const Renamed& r : renamed) {
    if (r.field) {
      set_field(r.bucket, CORE_NAME("_name"), r.name, hold);
    } else {
      set(r.bucket, CORE_NAME("name"), r.name);
    }
  }
}

namespace {

// The new path of each joint of `bucket` that `source` leads: (joint, path).
using Paths = std::vector<std::pair<py::object, py::object>>;
void repaths_of(py::handle bucket, py::handle from, py::handle to, Paths& out) {
  const bool text_source = PyUnicode_Check(from.ptr());
  Cursor joints(joints_of(bucket));
  py::object joint;
  while (joints.next(joint)) {
    py::object path = get(joint, CORE_NAME("path"));
    if (!text_source || !PyUnicode_Check(path.ptr())) {
      // Not two texts: the containment test raises as the text operations do.
      if (PySequence_Contains(path.ptr(), from.ptr()) < 0) throw py::error_already_set();
      continue;
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(from.ptr());
    const Py_ssize_t size = PyUnicode_GET_LENGTH(path.ptr());
    Py_ssize_t leads = PyUnicode_Tailmatch(path.ptr(), from.ptr(), 0, n, -1);
    if (leads < 0) throw py::error_already_set();
    if (!leads) continue;
    if (size > n) {
      Py_UCS4 next = PyUnicode_ReadChar(path.ptr(), n);
      if (next != '|' && next != '/') continue;
    }
    if (!PyUnicode_Check(to.ptr())) not_text("repath() target", to);
    PyObject* rest = PyUnicode_Substring(path.ptr(), n, size);
    if (!rest) throw py::error_already_set();
    PyObject* joined = PyUnicode_Concat(to.ptr(), rest);
    Py_DECREF(rest);
    if (!joined) throw py::error_already_set();
    out.emplace_back(joint, py::reinterpret_steal<py::object>(joined));
  }
}

}  // namespace

void buffer_repath(py::handle buffer, py::handle source, py::handle target) {
  // `source` is replaced only as the leading part of a path that ends on a
  // component boundary: the path equals it or goes on with "|" or "/".
  py::object from = text::to_str(source);
  py::object to = text::to_str(target);
  if (PyUnicode_Check(from.ptr()) && PyUnicode_GET_LENGTH(from.ptr()) == 0) return;
  Paths paths;
  GcPause pause;
  py::list items = list_of(data_of(buffer));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    repaths_of(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i)), from, to,
               paths);
  }
  std::vector<py::object> hold;
  for (const auto& [joint, path] : paths) {
    if (exactly(joint, joint_type())) {
      set_field(joint, CORE_NAME("path"), path, hold);
    } else {
      set(joint, CORE_NAME("path"), path);
    }
  }
}

void buffer_sort(py::handle buffer, py::handle root) {
  Orders orders;
  if (root && !root.is_none()) {
    orders_below(root, orders);
    put_orders(orders);
    return;
  }
  // Every new order stays alive until all are put in place: the collector waits.
  GcPause pause;
  py::list items = list_of(data_of(buffer));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    py::object bucket = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
    // A reload of this thread sorts the trees it is to give.
    py::object top = draft::pending_joint(buffer, bucket);
    if (!top) top = get(bucket, CORE_NAME("joint"));
    orders_below(get(top, CORE_NAME("children")), orders);
  }
  put_orders(orders);
}

bool buffer_exists(py::handle buffer) {
  Py_ssize_t n = PyObject_Size(data_of(buffer).ptr());
  if (n < 0) throw py::error_already_set();
  return n > 0;
}

py::list buffer_get_checked(py::handle buffer) {
  py::list result;
  Cursor cursor(data_of(buffer));
  py::object bucket;
  while (cursor.next(bucket)) {
    if (truthy(get(bucket, CORE_NAME("checked")))) append(result, bucket);
  }
  return result;
}

py::list get_roots(py::handle joint) {
  py::list result;
  if (!is_ghost(joint)) {
    append(result, get(joint, CORE_NAME("path")));
    return result;
  }
  Cursor cursor(get(joint, CORE_NAME("children")));
  py::object child;
  while (cursor.next(child)) append(result, get(child, CORE_NAME("path")));
  return result;
}

py::list buffer_get_path_groups(py::handle buffer) {
  py::list result;
  Cursor cursor(buffer_get(buffer));
  py::object bucket;
  while (cursor.next(bucket)) append(result, get_roots(get(bucket, CORE_NAME("joint"))));
  return result;
}

bool buffer_is_match(py::handle buffer, py::handle joints) {
  py::object op = operator_of(buffer);
  py::object top;
  if (joints && !joints.is_none()) {
    top = py::reinterpret_borrow<py::object>(joints);
  } else {
    py::list roots;
    Cursor cursor(buffer_get(buffer));
    py::object bucket;
    while (cursor.next(bucket)) append(roots, get(bucket, CORE_NAME("joint")));
    top = roots;
  }
  // Depth first, each joint checked before its children, as the nested checks
  // of the lists below it would run; a ghost joint stands for no object.
  auto enter = [&](py::handle joint) -> Next {
    if (!is_ghost(joint)) {
      py::object path = get(joint, CORE_NAME("path"));
      if (!truthy(call_method(op, CORE_NAME("object_exists"), path))) return {py::object(), true};
      py::object present = call_method(op, CORE_NAME("get_children"), path);
      Py_ssize_t count = truthy(present) ? rt::length(present) : 0;
      Py_ssize_t recorded = PyObject_Size(get(joint, CORE_NAME("children")).ptr());
      if (recorded < 0) throw py::error_already_set();
      if (count != recorded) return {py::object(), true};
    }
    // The host may let another thread in: the walk goes on over the children
    // as they were, whatever a change puts in place meanwhile.
    return {list_of(get(joint, CORE_NAME("children")))};
  };
  return detail::walk_tree(top, py::handle(), enter, detail::no_leave);
}

}  // namespace core::scene
