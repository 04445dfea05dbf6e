// The scene buffer: the list of buckets, its stored copy in the scene file and
// the announcements of the joints that leave it.
//
// Every call works on what this thread sees of the buffer (draft.h): the list
// of its innermost change of it, or the buffer's own. The buckets and joints
// are always the buffer's own objects: a change sets their fields when it is
// made, never on copies. The rule of draft.h holds here too: after any call
// that may run Python code (a plug-in's comparison, hash or attribute, a dict
// look-up by a key that is not an exact text, a dropped reference, any
// allocation, and any call into the interpreter, where pending signal handlers
// run and other threads may take their turn: making a text is one), nothing
// read before it through a pointer, a borrowed item or a length is used again.
#include <optional>
#include <string>
#include <unordered_map>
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
using detail::Order;
using detail::order_plainly;
using detail::Orders;
using detail::same_order;
using detail::sort_by_name;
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

// The new order of every children list below `root` (and of `root` itself),
// as a recursive sort would leave them, for each list whose order changes.
// Computing it may run code; nothing changes yet. `plugin` is set when a joint
// of the tree is of a plug-in's class.
void orders_below(py::handle root, Orders& out, bool& plugin) {
  detail::walk_tree(
      root, py::handle(),
      [&](py::handle joint) -> Next {
        if (!exactly(joint, joint_type())) plugin = true;
        return {get(joint, CORE_NAME("children"))};
      },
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

// Puts the orders in place: a plain list that still holds what was sorted
// takes its new order in one step that runs no code, so readers see each list
// before or after, never half sorted; a list that code changed meanwhile is
// sorted as it stands now.
void put_orders(const Orders& orders) {
  std::vector<const Order*> later;
  for (const Order& o : orders) {
    if (!order_plainly(o)) later.push_back(&o);
  }
  for (const Order* o : later) sort_by_name(o->list);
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
  // The children lists in the order that a sort of this thread's run will
  // give them.
  const Reorder reorder = [&buffer](py::handle list) { return draft::pending_order(buffer, list); };
  while (cursor.next(bucket)) {
    // Plug-in code that makes a record reads the bucket's lists as they are.
    draft::give_orders_early(buffer, bucket);
    py::object joint = draft::pending_joint(buffer, bucket);
    if (joint && !exactly(bucket, bucket_type())) {
      // A plug-in's bucket class makes its own record, from its new joint.
      draft::give_early(buffer, bucket);
      joint = py::object();
    }
    if (!exactly(bucket, bucket_type())) {
      append(result, get(bucket, CORE_NAME("data")));
    } else {
      if (!joint) joint = get(bucket, CORE_NAME("joint"));
      append(result, bucket_data(bucket, joint, &reorder));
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
// once, for every reader on every thread (but a scan's or reload's sort, which
// waits for the run to be put in place). Each works out every new value first,
// which may run code (the texts' own methods, the names' order), and then sets
// them all, with no code run between them for the records' own classes:
// readers on other threads see all of them or none. What the setting relies on
// (the value a field holds, the items a list holds) is checked again there.

namespace {

// The name field of `bucket` when renaming it runs no code but the module's
// own: a bucket of the record class, with a plain dictionary (into `dict`),
// whose name is one of the module's texts. Making the dictionary, the first
// time, allocates (and so may run code); once made, later calls run none.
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

// How many times a plain rename works out again the names of the buckets that
// code renamed meanwhile, before it renames through the buckets' attributes.
constexpr int kPlainTries = 8;

enum class Plainly { renamed, not_plain, changed };

// A plain rename of a list whose buckets and names are all the module's own,
// in two kinds of stretches. The first works each new name out, and may run
// code: making a text runs pending signal handlers, an allocation may run the
// collector and its finalizers, and either may let another thread in; that
// code may rename, replace or free anything. So it keeps what it found (the
// bucket, its dictionary and that dictionary's version, the name it read, the
// name it made) and reads nothing of it again but by identity. The second
// checks that every bucket still has that dictionary, unchanged since, and
// sets the new names; it calls nothing that can enter the interpreter (no text
// is made, no dict holds a key that could compare itself, nothing is let go),
// so no handler and no other thread runs before it ends: readers see all of it
// or none. It goes through the buckets once, checking each and setting its
// name at once; a bucket that no longer stands takes back the names set
// before it. The names of buckets changed meanwhile are worked out again, and
// checked again with all the others.
Plainly rename_plainly(py::handle data, py::handle from, py::handle to,
                       std::vector<py::object>& hold) {
  // The bucket is held by `data`, a list of the caller's own that no code
  // reaches; the dictionary is read only while the bucket still has it. Both
  // stay borrowed, so that planning writes to neither.
  struct Plan {
    PyObject* bucket;
    PyObject* dict;
    py::object name, made;  // `made` empty: the name stays
    // `made` once set: the dictionary holds it, and the plan no longer does
    // (let go while its memory is at hand).
    PyObject* given;
    detail::DictVersion version;
  };
  // Many names are made and stay: the collector waits from the first one (its
  // threshold only; nothing below relies on it).
  std::optional<GcPause> pause;
  bool making = false;
  // Reads the bucket's name and works its new one out; false when the bucket
  // is not plain.
  auto plan = [&](Plan& p) -> bool {
    PyObject* dict = nullptr;
    PyObject* found = plain_name(p.bucket, dict);
    if (!found) return false;
    // Held at once, with the dictionary's version: nothing ran since the look-up.
    p.dict = dict;
    p.version = detail::dict_version(dict);
    p.name = py::reinterpret_borrow<py::object>(found);
    p.made = py::object();
    const int contains = PyUnicode_Contains(p.name.ptr(), from.ptr());
    if (contains < 0) throw py::error_already_set();
    if (!contains) return true;
    py::object replaced = py::reinterpret_steal<py::object>(
        PyUnicode_Replace(p.name.ptr(), from.ptr(), to.ptr(), -1));
    if (!replaced) throw py::error_already_set();
    if (PyUnicode_Compare(p.name.ptr(), replaced.ptr()) == 0) return true;
    if (!pause) pause.emplace();                // may run code
    py::object made = text::to_str(replaced);  // may run code
    p.made = std::move(made);
    making = true;
    return true;
  };
  // Whether the bucket still holds what its plan read. Runs no code.
  auto stands = [](const Plan& p) {
    if (Py_TYPE(p.bucket) != reinterpret_cast<PyTypeObject*>(bucket_type().ptr())) {
      return false;
    }
    PyObject** slot = _PyObject_GetDictPtr(p.bucket);  // made when planned: no allocation
    // The bucket's own dictionary, so alive; a dictionary made since at the
    // same address has another version.
    if (!slot || *slot != p.dict) return false;
    if (detail::dict_unchanged(p.dict, p.version)) return true;
    // Changed since: still plain, and holding the same name?
    PyObject* dict = nullptr;
    return plain_name(p.bucket, dict) == p.name.ptr() && dict == p.dict;
  };
  std::vector<Plan> plans;
  plans.reserve(PyList_GET_SIZE(data.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
    Plan p{PyList_GET_ITEM(data.ptr(), i), nullptr, {}, {}, nullptr, {}};
    if (!plan(p)) return Plainly::not_plain;
    plans.push_back(std::move(p));
  }
  // No name changes: the rename is as if it had been made before whatever ran
  // meanwhile.
  if (!making) return Plainly::renamed;
  // What the writes replace stays alive in the plans, and then in `hold`, which
  // only grows, into room made here, where code may still run.
  hold.reserve(hold.size() + plans.size());
  std::vector<std::size_t> set;  // the plans whose names the stretch set, in order
  set.reserve(plans.size());
  // A dictionary: the last of those plans into it; made when first asked, from
  // the first `known` of them.
  std::unordered_map<PyObject*, std::size_t> set_into;
  std::size_t known = 0;
  const auto set_name = [](const Plan& p, const py::object& name) {
    // An exact text key that the dictionary holds: its value is replaced in
    // place, with nothing compared, allocated or let go.
    if (PyDict_SetItem(p.dict, CORE_NAME("_name").ptr(), name.ptr()) < 0) {
      throw py::error_already_set();
    }
  };
  // Whether the bucket's dictionary holds the name this stretch set into it
  // from the same name (the bucket stands twice in the list, or shares its
  // dictionary): its new name is set already. Runs no code.
  const auto set_here = [&](const Plan& p) {
    for (; known < set.size(); ++known) set_into[plans[set[known]].dict] = set[known];
    const auto found = set_into.find(p.dict);
    if (found == set_into.end()) return false;
    const Plan& before = plans[found->second];
    PyObject* dict = nullptr;
    return before.name.ptr() == p.name.ptr() &&
           plain_name(p.bucket, dict) == before.given && dict == p.dict;
  };
  // Sets back the names the stretch set, last first: each bucket stands again,
  // by its name, and its plan holds its new name again. Replaces values only,
  // so fails in nothing and lets nothing go.
  const auto take_back = [&] {
    for (auto j = set.rbegin(); j != set.rend(); ++j) {
      Plan& p = plans[*j];
      p.made = py::reinterpret_borrow<py::object>(p.given);
      p.given = nullptr;
      PyDict_SetItem(p.dict, CORE_NAME("_name").ptr(), p.name.ptr());
    }
  };
  for (int tries = 0; tries < kPlainTries; ++tries) {
    // One stretch that runs no code: each bucket is checked and, while all
    // before it stood, given its name at once, so that the buckets are gone
    // through once. A bucket that no longer stands takes the names set back:
    // nothing ran meanwhile, so nobody saw them.
    set.clear();
    set_into.clear();
    known = 0;
    std::size_t k = 0;
    try {
      for (; k < plans.size(); ++k) {
        Plan& p = plans[k];
        if (!p.made) {
          if (!stands(p)) break;
          continue;
        }
        if (!stands(p)) {
          if (set_here(p)) continue;
          break;
        }
        set_name(p, p.made);
        p.given = p.made.release().ptr();
        Py_DECREF(p.given);  // the dictionary holds it
        set.push_back(k);
      }
    } catch (...) {  // out of memory: none of the names stays
      take_back();
      throw;
    }
    if (k == plans.size()) {
      for (Plan& p : plans) {
        if (p.given) hold.push_back(std::move(p.name));
      }
      return Plainly::renamed;
    }
    take_back();
    for (std::size_t j = k; j < plans.size(); ++j) {
      if (!stands(plans[j]) && !plan(plans[j])) return Plainly::not_plain;
    }
  }
  return Plainly::changed;
}

}  // namespace

void buffer_rename(py::handle buffer, py::handle source, py::handle target) {
  py::object from = text::to_str(source);
  py::object to = text::to_str(target);
  // The buckets this thread sees, held for the whole rename. Out of the
  // collector's sight, so that no code can reach the list (gc.get_objects(),
  // gc.get_referrers()): a plain rename borrows the buckets it holds.
  py::list items = list_of(data_of(buffer));
  PyObject_GC_UnTrack(items.ptr());
  if (PyUnicode_Check(from.ptr()) && PyUnicode_Check(to.ptr())) {
    std::vector<py::object> hold;  // the names replaced, let go once all are set
    if (rename_plainly(items, from, to, hold) == Plainly::renamed) return;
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

// `path` with its leading `from` replaced by `to`, when `from` leads it and
// ends on a component boundary: the path equals it or goes on with "|" or
// "/". Empty when it does not lead. Takes texts; makes a plain text only, and
// so runs no code.
py::object repathed(PyObject* path, PyObject* from, PyObject* to) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(from);
  const Py_ssize_t size = PyUnicode_GET_LENGTH(path);
  const Py_ssize_t leads = PyUnicode_Tailmatch(path, from, 0, n, -1);
  if (leads < 0) throw py::error_already_set();
  if (!leads) return py::object();
  if (size > n) {
    const Py_UCS4 next = PyUnicode_ReadChar(path, n);
    if (next != '|' && next != '/') return py::object();
  }
  PyObject* rest = PyUnicode_Substring(path, n, size);
  if (!rest) throw py::error_already_set();
  PyObject* joined = PyUnicode_Concat(to, rest);
  Py_DECREF(rest);
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(joined);
}

// The dictionary a repath writes `joint`'s path into, running nothing: a
// joint of the record class whose field is plain, its dictionary made. Null
// otherwise.
PyObject* plain_path_dict(py::handle joint) {
  if (!exactly(joint, joint_type()) || !detail::plain_field(joint, CORE_NAME("path"))) {
    return nullptr;
  }
  return detail::plain_dict(joint);
}

// A repath's joints: each with the path it held and its new one (empty when
// the source does not lead it). The joints of the record class, whose paths
// are set where nothing runs, and the others, set through their attributes.
struct Repath {
  py::object joint, old, path;
};
struct Paths {
  std::vector<Repath> plain, other;
};

// The joints of `bucket` and their new paths. A joint of the record class has
// its dictionary made here, while code may run.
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
    py::object made;
    if (PyUnicode_Check(to.ptr())) {
      made = repathed(path.ptr(), from.ptr(), to.ptr());
    } else if (repathed(path.ptr(), from.ptr(), from.ptr())) {
      not_text("repath() target", to);
    }
    if (exactly(joint, joint_type())) detail::plain_dict(joint);
    if (plain_path_dict(joint)) {
      out.plain.push_back(Repath{joint, std::move(path), std::move(made)});
    } else if (made) {
      out.other.push_back(Repath{joint, std::move(path), std::move(made)});
    }
  }
}

}  // namespace

void buffer_repath(py::handle buffer, py::handle source, py::handle target) {
  py::object from = text::to_str(source);
  py::object to = text::to_str(target);
  if (PyUnicode_Check(from.ptr()) && PyUnicode_GET_LENGTH(from.ptr()) == 0) return;
  Paths paths;
  {
    GcPause pause;
    py::list items = list_of(data_of(buffer));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      repaths_of(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i)), from, to,
                 paths);
    }
  }
  // From here to the plug-in's joints nothing runs. Code that ran while the
  // paths were worked out may have set a path since: the repath applies to the
  // path each joint holds now, worked out again (a plain text, made without
  // running anything) where it changed. A joint that code made no longer plain
  // meanwhile (its class switched, a key that is not a text put into its
  // dictionary), or whose path is no longer a text there, is set after the
  // stretch through its attribute, with the plug-in's joints.
  std::vector<py::object> hold;
  hold.reserve(2 * paths.plain.size());
  paths.other.reserve(paths.other.size() + paths.plain.size());
  if (PyUnicode_Check(from.ptr()) && PyUnicode_Check(to.ptr())) {
    for (Repath& r : paths.plain) {
      PyObject* dict = plain_path_dict(r.joint);
      PyObject* now = dict ? PyDict_GetItem(dict, CORE_NAME("path").ptr()) : nullptr;
      if (!now || (now != r.old.ptr() && !PyUnicode_Check(now))) {
        // Moved into room made before: nothing is allocated or let go.
        if (r.path) paths.other.push_back(std::move(r));
        continue;
      }
      if (now != r.old.ptr()) {
        hold.push_back(std::move(r.path));
        r.path = repathed(now, from.ptr(), to.ptr());
      }
      if (r.path) set_field(r.joint, CORE_NAME("path"), r.path, hold);
    }
  }
  for (const Repath& r : paths.other) set(r.joint, CORE_NAME("path"), r.path);
}

void buffer_sort(py::handle buffer, py::handle root) {
  Orders orders;
  bool plugin = false;
  if (root && !root.is_none()) {
    orders_below(root, orders, plugin);
    put_orders(orders);
    return;
  }
  // Every new order stays alive until all are put in place: the collector waits.
  GcPause pause;
  std::vector<draft::BucketOrders> sorts;
  py::list items = list_of(data_of(buffer));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    draft::BucketOrders sort;
    sort.bucket = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
    // A reload of this thread sorts the trees it is to give.
    py::object top = draft::pending_joint(buffer, sort.bucket);
    // A tree that a run of this thread built (a reload's new tree, a scan's
    // new bucket) is seen by no other reader until the run is in place, and
    // goes with the run if it fails: it is sorted now, before the run stores it.
    const bool built = top || draft::built_by_run(buffer, sort.bucket);
    if (!top) top = get(sort.bucket, CORE_NAME("joint"));
    sort.plugin = !exactly(sort.bucket, bucket_type()) || !exactly(top, joint_type());
    orders_below(get(top, CORE_NAME("children")), sort.orders, sort.plugin);
    if (sort.orders.empty()) continue;
    if (built) {
      for (Order& order : sort.orders) orders.push_back(std::move(order));
    } else {
      sorts.push_back(std::move(sort));
    }
  }
  // A scan or reload of this thread gives the others when it is put in place.
  if (!draft::defer_orders(buffer, sorts)) {
    for (draft::BucketOrders& sort : sorts) {
      for (Order& order : sort.orders) orders.push_back(std::move(order));
    }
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
