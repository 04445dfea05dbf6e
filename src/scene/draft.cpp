#include "scene/draft.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "scene/common.h"
#include "scene/scene.h"

namespace core::scene::draft {

using detail::call_method;
using detail::exactly;
using detail::get;
using detail::list_of;
using detail::plain_dict;
using detail::set_field;

struct Frame {
  py::object buffer;
  Kind kind = Kind::change;
  // The list the draft began from, as this thread saw it (the buffer's own
  // list, or the outer draft's). The draft never changes it.
  py::object base;
  // The draft's list: `base` itself until something other than a removal
  // needs a list of the draft's own (`own`). Always an exact list.
  py::object list;
  bool own = false;
  // Removals marked on `list` and not made yet: each one's place, and the
  // bucket that stood there (held, so that letting it go runs no code while
  // the list changes).
  std::vector<Py_ssize_t> marked_at;
  std::vector<py::object> marked;
  std::vector<char> dead;      // by place in `list`: marked (once there are many marks)
  Py_ssize_t marked_size = 0;  // the size of `list` the marks were made on
  Py_ssize_t live_from = 0;    // every place before it is marked
  std::uint64_t version = 0;   // grows whenever `list` is replaced
  py::object incompatibles;    // the draft's own, once a change of them began
  bool stored = false;         // the draft changed the scene's stored copy
  bool erase = false;          // a run's drop of the stored copy, made once in place
  // A run's own step: the count of change calls under way when it was opened.
  int window = -1;
  int active = 0;  // change calls of the buffer under way in this frame
  // Change calls of this thread made inside the change (its hooks, handlers)
  // and drafts put into it; the buckets the list held after the last of them.
  std::uint64_t nested = 0;
  std::uint64_t held_at = ~std::uint64_t{0};
  std::unordered_set<PyObject*> held;
  std::unordered_set<PyObject*> at_start;
  bool start_known = false;
  // A run's new top joints, (bucket, joint), given when it is put in place; a
  // joint given early has an empty handle here and stands in `early`.
  std::vector<std::pair<py::object, py::object>> pending;
  std::unordered_map<PyObject*, std::size_t> pending_at;
  struct Early {
    py::object bucket, old, given;
  };
  std::vector<Early> early;
  // A run's sort, by list: what it gives each list when it is put in place.
  struct Sorted {
    py::object bucket;
    detail::Order order;
    bool plugin = false;
    bool early = false;  // given already (give_orders_early)
  };
  std::vector<Sorted> sorted;
  std::unordered_map<PyObject*, std::size_t> sorted_at;
  std::unordered_set<PyObject*> plugin_sorted;  // buckets with orders of `plugin` kind
  Frame* outer = nullptr;
};

namespace {

// This thread's drafts, innermost first. A plain pointer: a thread that never
// drafts reads its buffers at the cost of one look at it.
thread_local Frame* g_top = nullptr;

Frame* innermost(py::handle buffer) {
  for (Frame* f = g_top; f; f = f->outer) {
    if (f->buffer.ptr() == buffer.ptr()) return f;
  }
  return nullptr;
}

Frame* outer_of(Frame* f) {
  for (Frame* o = f->outer; o; o = o->outer) {
    if (o->buffer.ptr() == f->buffer.ptr()) return o;
  }
  return nullptr;
}

void unlink(Frame* f) {
  for (Frame** at = &g_top; *at; at = &(*at)->outer) {
    if (*at == f) {
      *at = f->outer;
      return;
    }
  }
}

// Marks a draft looks through one by one; more take a table by place.
constexpr std::size_t kFewMarks = 16;

// Whether the place `i` of the draft's list is marked. Runs no code.
bool is_marked(const Frame* f, Py_ssize_t i) {
  if (!f->dead.empty()) return i < static_cast<Py_ssize_t>(f->dead.size()) && f->dead[i];
  for (Py_ssize_t at : f->marked_at) {
    if (at == i) return true;
  }
  return false;
}

bool never(Py_ssize_t) {
  return false;
}

// The place of `item` itself in the exact list `list`: `hint` when it stands
// there, else its first place from `from` on that `skipped` does not pass
// over; -1 when none. Runs no code.
template <class Skipped>
Py_ssize_t place_of(PyObject* list, PyObject* item, Py_ssize_t hint, Skipped&& skipped,
                    Py_ssize_t from = 0) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (hint >= 0 && hint < n && PyList_GET_ITEM(list, hint) == item && !skipped(hint)) return hint;
  for (Py_ssize_t i = from; i < n; ++i) {
    if (PyList_GET_ITEM(list, i) == item && !skipped(i)) return i;
  }
  return -1;
}

// The places of `list` that the marks take out: each mark's own place when
// its bucket still stands there, else the bucket's first place left. Runs no code.
std::vector<char> marked_places(const Frame* f, PyObject* list) {
  std::vector<char> skip(PyList_GET_SIZE(list), 0);
  for (std::size_t k = 0; k < f->marked.size(); ++k) {
    const Py_ssize_t at = place_of(list, f->marked[k].ptr(), f->marked_at[k],
                                   [&](Py_ssize_t i) { return skip[i] != 0; });
    if (at >= 0) skip[at] = 1;
  }
  return skip;
}

void clear_marks(Frame* f) {
  f->marked.clear();
  f->marked_at.clear();
  f->dead.clear();
  f->marked_size = 0;
  f->live_from = 0;
}

// Makes the draft's list its own, with its marked removals made. Making the
// new list may run code that changes the draft; what stands once it is made
// is what the new list holds.
void settle(Frame* f) {
  py::object made = py::reinterpret_steal<py::object>(PyList_New(0));
  if (!made) throw py::error_already_set();
  // From here to the swap nothing runs code: appending only grows an array.
  PyObject* from = f->list.ptr();
  const std::vector<char> skip = marked_places(f, from);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(from); ++i) {
    if (skip[i]) continue;
    if (PyList_Append(made.ptr(), PyList_GET_ITEM(from, i)) < 0) throw py::error_already_set();
  }
  py::object old = std::move(f->list);
  std::vector<py::object> let_go = std::move(f->marked);
  f->list = std::move(made);
  f->own = true;
  clear_marks(f);
  ++f->version;
  // `old` and `let_go` go here, and may run code: the frame is whole again.
}

// Whether the marks no longer tell their buckets' places: the list's size has
// changed since they were made, or, on a list the draft shares with the
// buffer (which a plug-in may reorder in place), a mark's place holds another
// object. A shared list carries a few marks only, so that this is cheap.
// Runs no code.
bool marks_moved(const Frame* f) {
  if (f->marked.empty()) return false;
  PyObject* list = f->list.ptr();
  if (PyList_GET_SIZE(list) != f->marked_size) return true;
  if (f->own) return false;
  for (std::size_t k = 0; k < f->marked.size(); ++k) {
    if (PyList_GET_ITEM(list, f->marked_at[k]) != f->marked[k].ptr()) return true;
  }
  return false;
}

// Settles marks whose places no longer tell (a plug-in changed the list
// itself): settling finds each marked bucket again by identity.
void fresh_marks(Frame* f) {
  while (marks_moved(f)) settle(f);
}

// Marks `item` as taken out of the draft's list: at `hint` when it stands
// there, else at its first place not marked. False when no such place is left.
bool mark(Frame* f, py::handle item, Py_ssize_t hint) {
  fresh_marks(f);
  // A list shared with the buffer keeps a few marks: more take a list of the
  // draft's own (which only the draft reorders).
  while (!f->own && f->marked.size() >= kFewMarks) settle(f);
  // From here nothing runs code.
  PyObject* list = f->list.ptr();
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (f->marked.empty()) {
    f->dead.clear();
    f->marked_size = n;
    f->live_from = 0;
  }
  const Py_ssize_t at = place_of(list, item.ptr(), hint,
                                 [f](Py_ssize_t i) { return is_marked(f, i); }, f->live_from);
  if (at < 0) return false;
  // Room for the bucket before its place goes in, so that both go in or
  // neither; room doubles, so that marking stays linear.
  if (f->marked.size() == f->marked.capacity()) f->marked.reserve(2 * f->marked.size() + 16);
  f->marked_at.push_back(at);
  f->marked.push_back(py::reinterpret_borrow<py::object>(item));
  if (!f->dead.empty()) {
    f->dead[at] = 1;
  } else if (f->marked.size() > kFewMarks) {
    f->dead.assign(n, 0);
    for (Py_ssize_t p : f->marked_at) f->dead[p] = 1;
  }
  while (f->live_from < n && is_marked(f, f->live_from)) ++f->live_from;
  return true;
}

// The first bucket of the draft's list (places not marked) equal to `bucket`,
// as `list.remove` compares: the bucket itself, or one whose `==` says so.
// A comparison that replaced the draft's list starts the search again on the
// new one. Empty when there is none.
py::object first_equal(Frame* f, py::handle bucket, Py_ssize_t& at) {
  for (;;) {
    fresh_marks(f);
    const std::uint64_t version = f->version;
    py::object list = f->list;
    bool again = false;
    for (Py_ssize_t i = f->live_from; i < PyList_GET_SIZE(list.ptr()); ++i) {
      if (is_marked(f, i)) continue;
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
      const int same = PyObject_RichCompareBool(item.ptr(), bucket.ptr(), Py_EQ);
      if (same < 0) throw py::error_already_set();
      if (same) {
        at = i;
        return item;
      }
      if (f->version != version || f->list.ptr() != list.ptr() || marks_moved(f)) {
        again = true;
        break;
      }
    }
    if (!again) return py::object();
  }
}

[[noreturn]] void not_in_list() {
  PyErr_SetString(PyExc_ValueError, "list.remove(x): x not in list");
  throw py::error_already_set();
}

// The `_data` of `buffer` when its instance dictionary is plain, read without
// running code once the dictionary is made (see detail::plain_dict); null
// otherwise.
PyObject* peek_data(py::handle buffer) {
  if (!detail::plain_field(buffer, CORE_NAME("_data"))) return nullptr;
  PyObject* dict = plain_dict(buffer);
  return dict ? PyDict_GetItem(dict, CORE_NAME("_data").ptr()) : nullptr;
}

// Takes `item` itself out of the exact list `data`, the buffer's list, when it
// still is and holds it: in place when nothing but the buffer and the caller
// holds it, else into a new list the buffer takes. The caller holds `item`.
bool take_out(py::handle buffer, py::handle data, py::handle item, Py_ssize_t hint) {
  plain_dict(buffer);  // made now, if it is not yet, while code may run
  py::object made;
  if (Py_REFCNT(data.ptr()) > 2) {
    made = py::reinterpret_steal<py::object>(PyList_New(0));  // may run code
    if (!made) throw py::error_already_set();
  }
  // From here nothing runs code but what a plug-in's buffer dictionary holds.
  if (peek_data(buffer) != data.ptr()) return false;
  const Py_ssize_t at = place_of(data.ptr(), item.ptr(), hint, never);
  if (at < 0) return false;
  if (!made) {
    if (PySequence_DelItem(data.ptr(), at) < 0) throw py::error_already_set();
    return true;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
    if (i != at && PyList_Append(made.ptr(), PyList_GET_ITEM(data.ptr(), i)) < 0) {
      throw py::error_already_set();
    }
  }
  std::vector<py::object> hold;
  set_field(buffer, CORE_NAME("_data"), made, hold);
  return true;
}

// `list.remove(bucket)` on the buffer's own list, outside any draft.
void remove_from_buffer(py::handle buffer, py::handle bucket) {
  for (;;) {
    py::object data = get(buffer, CORE_NAME("_data"));
    if (!PyList_CheckExact(data.ptr()) || peek_data(buffer) != data.ptr()) {
      // Not a plain list in a plain field: the list's own `remove`.
      call_method(data, CORE_NAME("remove"), bucket);
      return;
    }
    py::object item;
    Py_ssize_t at = -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
      item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), i));
      const int same = PyObject_RichCompareBool(item.ptr(), bucket.ptr(), Py_EQ);
      if (same < 0) throw py::error_already_set();
      if (same) {
        at = i;
        break;
      }
    }
    if (at < 0) not_in_list();
    // The bucket found may have moved, or left, while later ones compared:
    // it is found again by identity, or the search begins again.
    if (take_out(buffer, data, item, at)) return;
  }
}

// Whether the draft's list can take its marks in place when it is put: it is
// the buffer's list, which nothing but the buffer and the draft holds.
bool in_place(Frame* f) {
  if (f->own || f->marked.empty()) return false;
  PyObject* list = f->list.ptr();
  if (peek_data(f->buffer) != list) return false;  // the dictionary was made with the draft
  if (PyList_GET_SIZE(list) != f->marked_size) return false;
  const Py_ssize_t held = 1 + 1 + (f->base.ptr() == list ? 1 : 0);  // the buffer, list, base
  return Py_REFCNT(list) == held;
}

// Makes a few marked removals in the list itself, each where its mark says:
// false, with nothing changed, when a mark's bucket stands elsewhere. The
// list's references go, the marks still hold the buckets: runs no code.
bool take_few(Frame* f) {
  if (f->marked.size() > kFewMarks) return false;
  PyObject* list = f->list.ptr();
  std::vector<Py_ssize_t> places;
  for (std::size_t k = 0; k < f->marked.size(); ++k) {
    const Py_ssize_t at = f->marked_at[k];
    if (at >= PyList_GET_SIZE(list) || PyList_GET_ITEM(list, at) != f->marked[k].ptr()) return false;
    places.push_back(at);
  }
  std::sort(places.begin(), places.end());
  if (std::adjacent_find(places.begin(), places.end()) != places.end()) return false;
  for (auto at = places.rbegin(); at != places.rend(); ++at) {
    if (PyList_SetSlice(list, *at, *at + 1, nullptr) < 0) throw py::error_already_set();
  }
  return true;
}

// Makes the marked removals in the list itself: what the list held of the
// buckets taken out goes into `hold`. Runs no code.
void compact(Frame* f, std::vector<py::object>& hold) {
  if (take_few(f)) {
    for (py::object& item : f->marked) hold.push_back(std::move(item));
    clear_marks(f);
    return;
  }
  PyObject* list = f->list.ptr();
  const std::vector<char> skip = marked_places(f, list);
  hold.reserve(hold.size() + 2 * f->marked.size());
  auto* items = reinterpret_cast<PyListObject*>(list)->ob_item;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  Py_ssize_t kept = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (skip[i]) {
      hold.push_back(py::reinterpret_steal<py::object>(items[i]));
    } else {
      items[kept++] = items[i];
    }
  }
  Py_SET_SIZE(list, kept);
  for (py::object& item : f->marked) hold.push_back(std::move(item));
  clear_marks(f);
}

// The identities of the buckets of the list the draft began from. Runs no code.
const std::unordered_set<PyObject*>& start_of(Frame* f) {
  if (!f->start_known) {
    PyObject* base = f->base.ptr();
    f->at_start.reserve(PyList_GET_SIZE(base));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(base); ++i) f->at_start.insert(PyList_GET_ITEM(base, i));
    f->start_known = true;
  }
  return f->at_start;
}

}  // namespace

py::object list(py::handle buffer) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f) return get(buffer, CORE_NAME("_data"));
  while (!f->marked.empty()) settle(f);
  return f->list;
}

py::object incompatibles(py::handle buffer, bool own) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f) return get(buffer, CORE_NAME("_incompatibles"));
  if (f->incompatibles) return f->incompatibles;
  py::object from;
  for (Frame* o = outer_of(f); o && !from; o = outer_of(o)) from = o->incompatibles;
  if (!from) from = get(buffer, CORE_NAME("_incompatibles"));
  if (!own) return from;
  py::object copy = list_of(from);
  // Copying may have run code of this thread that made the copy first.
  if (!f->incompatibles) f->incompatibles = std::move(copy);
  return f->incompatibles;
}

bool drafting(py::handle buffer) {
  return g_top && innermost(buffer) != nullptr;
}

bool draftable(py::handle buffer) {
  return detail::is_instance(buffer, buffer_type());
}

bool scanning(py::handle buffer) {
  for (Frame* f = g_top; f; f = f->outer) {
    if (f->buffer.ptr() == buffer.ptr() && f->kind == Kind::run) return true;
  }
  return false;
}

Call::Call(py::handle buffer) : frame_(g_top ? innermost(buffer) : nullptr) {
  if (!frame_) return;
  foreign_ = frame_->kind == Kind::run && frame_->window != frame_->active;
  if (frame_->kind == Kind::change) ++frame_->nested;
  ++frame_->active;
}

Call::~Call() {
  if (!frame_) return;
  --frame_->active;
  // What the call took out is known once it ends.
  if (frame_->kind == Kind::change) ++frame_->nested;
}

OwnStep::OwnStep(py::handle buffer) : frame_(g_top ? innermost(buffer) : nullptr) {
  if (!frame_) return;
  saved_ = frame_->window;
  frame_->window = frame_->active;
}

OwnStep::~OwnStep() {
  if (frame_) frame_->window = saved_;
}

void extend(py::handle buffer, py::handle items) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f) {
    py::object data = get(buffer, CORE_NAME("_data"));
    if (!PyList_CheckExact(data.ptr())) {
      call_method(data, CORE_NAME("extend"), items);
      return;
    }
    // The list only grows in place, so a reader going through it meanwhile
    // sees it before or after.
    if (PyList_SetSlice(data.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items.ptr()) < 0) {
      throw py::error_already_set();
    }
    return;
  }
  while (!(f->own && f->marked.empty())) settle(f);
  if (PyList_SetSlice(f->list.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items.ptr()) < 0) {
    throw py::error_already_set();
  }
}

void remove(py::handle buffer, py::handle bucket) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f) {
    remove_from_buffer(buffer, bucket);
    return;
  }
  for (;;) {
    Py_ssize_t at = -1;
    py::object item = first_equal(f, bucket, at);
    if (!item) not_in_list();
    // A comparison after it may have taken it out meanwhile: then again.
    if (mark(f, item, at)) return;
  }
}

bool remove_exactly(py::handle buffer, py::handle item) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (f) return mark(f, item, -1);
  py::object data = get(buffer, CORE_NAME("_data"));
  if (!PyList_CheckExact(data.ptr())) return false;
  if (peek_data(buffer) == data.ptr()) return take_out(buffer, data, item, -1);
  const Py_ssize_t at = place_of(data.ptr(), item.ptr(), -1, never);
  if (at < 0) return false;
  if (PySequence_DelItem(data.ptr(), at) < 0) throw py::error_already_set();
  return true;
}

bool gone(py::handle buffer, py::handle bucket) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f || f->nested == 0) return false;
  // Identities only: none of them is ever read through.
  if (!start_of(f).count(bucket.ptr())) return false;
  if (f->held_at != f->nested) {
    fresh_marks(f);
    f->held.clear();
    PyObject* list = f->list.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      if (is_marked(f, i)) continue;
      f->held.insert(PyList_GET_ITEM(list, i));
    }
    f->held_at = f->nested;
  }
  return f->held.count(bucket.ptr()) == 0;
}

bool defer_joint(py::handle buffer, py::handle bucket, py::handle joint) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f || f->kind != Kind::run) return false;
  // The bucket's dictionary, made now if it is not yet: the joint goes into it
  // when the run is put in place, where no code may run.
  plain_dict(bucket);
  auto found = f->pending_at.find(bucket.ptr());
  if (found != f->pending_at.end()) {
    f->pending[found->second].second = py::reinterpret_borrow<py::object>(joint);
    return true;
  }
  f->pending_at.emplace(bucket.ptr(), f->pending.size());
  f->pending.emplace_back(py::reinterpret_borrow<py::object>(bucket),
                          py::reinterpret_borrow<py::object>(joint));
  return true;
}

py::object pending_joint(py::handle buffer, py::handle bucket) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f) return py::object();
  auto found = f->pending_at.find(bucket.ptr());
  return found == f->pending_at.end() ? py::object() : f->pending[found->second].second;
}

void forget_joint(py::handle buffer, py::handle bucket) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f) return;
  auto found = f->pending_at.find(bucket.ptr());
  if (found == f->pending_at.end()) return;
  py::object joint = std::move(f->pending[found->second].second);
  // `joint` goes here, and may run code: the table is whole.
}

void give_early(py::handle buffer, py::handle bucket) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f) return;
  auto found = f->pending_at.find(bucket.ptr());
  if (found == f->pending_at.end() || !f->pending[found->second].second) return;
  py::object joint = std::move(f->pending[found->second].second);
  py::object old = get(bucket, CORE_NAME("joint"));
  detail::set(bucket, CORE_NAME("joint"), joint);
  f->early.push_back(
      Frame::Early{py::reinterpret_borrow<py::object>(bucket), std::move(old), std::move(joint)});
}

bool built_by_run(py::handle buffer, py::handle bucket) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f || f->kind != Kind::run) return false;
  return start_of(f).count(bucket.ptr()) == 0;
}

bool defer_orders(py::handle buffer, std::vector<BucketOrders>& sorts) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f || f->kind != Kind::run) return false;
  // Nothing here runs code: the lists and buckets are held by the entries.
  for (BucketOrders& sort : sorts) {
    for (detail::Order& order : sort.orders) {
      Frame::Sorted entry{sort.bucket, std::move(order), sort.plugin, false};
      PyObject* key = entry.order.list.ptr();
      auto found = f->sorted_at.find(key);
      if (found != f->sorted_at.end()) {
        std::swap(f->sorted[found->second], entry);
      } else {
        f->sorted_at.emplace(key, f->sorted.size());
        f->sorted.push_back(std::move(entry));
      }
      if (sort.plugin) f->plugin_sorted.insert(sort.bucket.ptr());
      // `entry` (what the list had before) goes here: the frame is whole.
    }
  }
  return true;
}

py::object pending_order(py::handle buffer, py::handle list) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f || f->sorted.empty()) return py::object();
  auto found = f->sorted_at.find(list.ptr());
  if (found == f->sorted_at.end() || f->sorted[found->second].early) return py::object();
  return f->sorted[found->second].order.after;
}

void give_orders_early(py::handle buffer, py::handle bucket) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  if (!f || !f->plugin_sorted.count(bucket.ptr())) return;
  // Sorting a list that changed meanwhile runs code, which may add entries:
  // the table is read again by index.
  for (std::size_t k = 0; k < f->sorted.size(); ++k) {
    if (f->sorted[k].bucket.ptr() != bucket.ptr() || f->sorted[k].early) continue;
    f->sorted[k].early = true;
    detail::Order order = f->sorted[k].order;
    if (!detail::order_plainly(order)) detail::sort_by_name(order.list);
  }
}

void stored(py::handle buffer) {
  if (Frame* f = g_top ? innermost(buffer) : nullptr) {
    f->stored = true;
    f->erase = false;
  }
}

bool defers_erase(py::handle buffer) {
  Frame* f = g_top ? innermost(buffer) : nullptr;
  return f && f->kind == Kind::run;
}

void want_erase(py::handle buffer) {
  if (Frame* f = g_top ? innermost(buffer) : nullptr) f->erase = true;
}

Draft::Draft(py::handle buffer, Kind kind) : frame_(nullptr) {
  if (kind == Kind::run) note_run(buffer);
  auto frame = std::make_unique<Frame>();
  frame->buffer = py::reinterpret_borrow<py::object>(buffer);
  frame->kind = kind;
  py::object from;
  if (Frame* outer = g_top ? innermost(buffer) : nullptr) {
    while (!outer->marked.empty()) settle(outer);
    from = outer->list;
  } else {
    from = get(buffer, CORE_NAME("_data"));
    // A list of another kind that a plug-in put in place is read once, into a
    // plain one that the draft treats as it would the buffer's.
    if (!PyList_CheckExact(from.ptr())) from = list_of(from);
  }
  // The buffer's dictionary, made now if it is not yet (making it allocates),
  // so that putting the draft in place later runs no code.
  plain_dict(buffer);
  frame->base = from;
  // A run tells the buckets it began with from those it builds (built_by_run),
  // whatever code does to the list meanwhile.
  if (kind == Kind::run) start_of(frame.get());
  frame->list = std::move(from);
  frame->outer = g_top;
  frame_ = frame.release();
  g_top = frame_;
}

Draft::~Draft() {
  if (frame_) drop();
}

bool Draft::drop() {
  Frame* f = frame_;
  if (!f) return false;
  unlink(f);
  frame_ = nullptr;
  std::unique_ptr<Frame> owned(f);
  // A joint given early goes back, unless another one was set meanwhile, and
  // so does an order given early, where the list still holds it.
  const bool early_orders = std::any_of(f->sorted.begin(), f->sorted.end(),
                                        [](const Frame::Sorted& s) { return s.early; });
  if (!f->early.empty() || early_orders) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (std::size_t k = 0; k < f->early.size(); ++k) {
      Frame::Early e = f->early[k];
      try {
        if (get(e.bucket, CORE_NAME("joint")).ptr() == e.given.ptr()) {
          detail::set(e.bucket, CORE_NAME("joint"), e.old);
        }
      } catch (py::error_already_set& error) {
        log::caught(error);
      }
    }
    for (const Frame::Sorted& sorted : f->sorted) {
      try {
        if (sorted.early) detail::order_plainly(sorted.order, true);
      } catch (py::error_already_set& error) {
        log::caught(error);
      }
    }
    PyErr_Restore(type, value, traceback);
  }
  return f->stored;
}

void Draft::put() {
  Frame* f = frame_;
  if (!f) return;
  Frame* outer = outer_of(f);
  // What may run code comes first: the list made ready.
  bool compact_it = false;
  for (;;) {
    if (!outer && in_place(f)) {
      compact_it = true;
      break;
    }
    if (f->marked.empty()) break;
    settle(f);
  }
  const bool changed = f->own || compact_it;
  // Which fields go straight into a plain dictionary; a field that a plug-in's
  // class takes through code of its own is set once the stretch below ends.
  // Looking runs no code (the buffer's dictionary was made with the draft).
  const bool plain_data = detail::plain_field(f->buffer, CORE_NAME("_data")) && plain_dict(f->buffer);
  const bool plain_incompatibles =
      detail::plain_field(f->buffer, CORE_NAME("_incompatibles")) && plain_dict(f->buffer);
  // From here to the fields and joints of plug-in classes nothing calls into
  // the interpreter, so no handler or other thread runs: readers of the buffer
  // on other threads see all of it or none of it.
  unlink(f);
  frame_ = nullptr;
  std::unique_ptr<Frame> owned(f);
  std::vector<py::object> hold;
  if (outer) {
    if (changed) {
      hold.push_back(std::move(outer->list));
      outer->list = f->list;
      outer->own = true;
      // The inner draft began from the outer one's list with its marks made.
      for (py::object& item : outer->marked) hold.push_back(std::move(item));
      clear_marks(outer);
      ++outer->version;
    }
    if (f->incompatibles) {
      hold.push_back(std::move(outer->incompatibles));
      outer->incompatibles = f->incompatibles;
    }
    ++outer->nested;
    if (f->stored) {
      outer->stored = true;
      outer->erase = false;
    }
  }
  bool data_later = false, incompatibles_later = false;
  if (!outer) {
    if (compact_it) {
      compact(f, hold);
    } else if (changed) {
      if (plain_data) {
        set_field(f->buffer, CORE_NAME("_data"), f->list, hold);
      } else {
        data_later = true;
      }
    }
    if (f->incompatibles) {
      if (plain_incompatibles) {
        set_field(f->buffer, CORE_NAME("_incompatibles"), f->incompatibles, hold);
      } else {
        incompatibles_later = true;
      }
    }
  }
  std::vector<std::pair<py::object, py::object>> later;
  for (auto& [bucket, joint] : f->pending) {
    if (!joint) continue;
    // The bucket's dictionary was made when the joint was noted.
    if (exactly(bucket, bucket_type()) && detail::plain_field(bucket, CORE_NAME("joint")) &&
        plain_dict(bucket)) {
      set_field(bucket, CORE_NAME("joint"), joint, hold);
    } else {
      later.emplace_back(bucket, joint);
    }
  }
  std::vector<py::object> unsorted;
  for (const Frame::Sorted& sorted : f->sorted) {
    if (!sorted.early && !detail::order_plainly(sorted.order)) unsorted.push_back(sorted.order.list);
  }
  // Code may run again: a plug-in's own bucket class takes its joint through
  // its own attribute, a list that code changed meanwhile is sorted as it
  // stands, and what the buffer held goes.
  if (data_later) detail::set(f->buffer, CORE_NAME("_data"), f->list);
  if (incompatibles_later) detail::set(f->buffer, CORE_NAME("_incompatibles"), f->incompatibles);
  for (auto& [bucket, joint] : later) detail::set(bucket, CORE_NAME("joint"), joint);
  for (const py::object& list : unsorted) detail::sort_by_name(list);
  hold.clear();
  py::object buffer = f->buffer;
  const bool erase = f->erase;
  owned.reset();
  if (erase) {
    // The run's drop of the stored copy, made now on what it was put into.
    if (defers_erase(buffer)) {
      want_erase(buffer);
    } else {
      stored(buffer);
      call_method(get(buffer, CORE_NAME("_operator")), CORE_NAME("erase_filedata"));
    }
  }
}

}  // namespace core::scene::draft
