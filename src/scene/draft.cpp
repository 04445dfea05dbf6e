#include "scene/draft.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scene/common.h"
#include "scene/scene.h"

namespace core::scene::draft {

using detail::call_method;
using detail::exactly;
using detail::get;
using detail::list_of;
using detail::set_field;

struct Shadow {
  py::object original;
  py::object copy;
  bool tree = false;  // the copy has a joint tree of its own
};

struct Frame {
  py::object real;  // the buffer
  py::object base;  // what the draft was made from: the buffer or an outer draft
  py::object obj;   // the draft; none yet while a lazy draft was not read
  Kind kind = Kind::change;
  bool stored = false;  // the draft changed the scene's stored copy
  bool erase = false;   // a run's drop of the stored copy, made once in place
  // A run's own step: the count of change calls under way when it was opened.
  int window = -1;
  int active = 0;  // change calls of the buffer under way in this frame
  // A lazy draft's removals: places in the base's list, and what stood there.
  std::vector<Py_ssize_t> removed;
  std::vector<py::object> removed_items;
  // Shadows of the buckets the base holds.
  std::vector<Shadow> shadows;
  std::unordered_map<PyObject*, std::size_t> by_original, by_copy;
  std::unordered_set<PyObject*> base_items;
  bool base_known = false;
  Py_ssize_t hint = 0;  // where the last shadow was put in the list
  // Change calls of this thread made inside the change (its hooks, handlers)
  // and drafts put into it; the buckets the list held after the last of them.
  std::uint64_t nested = 0;
  std::uint64_t held_at = ~std::uint64_t{0};
  std::unordered_set<PyObject*> held;
  Frame* outer = nullptr;
};

namespace {

// This thread's drafts, innermost first. A plain pointer: a thread that never
// drafts reads its buffers at the cost of one look at it.
thread_local Frame* g_top = nullptr;

Frame* frame_of_real(PyObject* buffer) {
  for (Frame* f = g_top; f; f = f->outer) {
    if (f->real.ptr() == buffer) return f;
  }
  return nullptr;
}

Frame* frame_of_object(PyObject* obj) {
  for (Frame* f = g_top; f; f = f->outer) {
    if (f->obj && f->obj.ptr() == obj) return f;
  }
  return nullptr;
}

PyObject** dict_of(py::handle obj) {
  PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
  return dict && *dict && PyDict_CheckExact(*dict) ? dict : nullptr;
}


// A new object of `obj`'s (exact) type holding a copy of its fields.
py::object copy_object(py::handle obj) {
  py::object made = detail::new_instance(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))));
  PyObject** from = dict_of(obj);
  PyObject** to = _PyObject_GetDictPtr(made.ptr());
  if (from && to) {
    PyObject* copy = PyDict_Copy(*from);
    if (!copy) throw py::error_already_set();
    Py_XSETREF(*to, copy);
  }
  return made;
}

// The fields of `copy` written into `original`, with no code run.
void write_back(py::handle original, py::handle copy, std::vector<py::object>& hold) {
  PyObject** from = dict_of(copy);
  if (!from) return;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(*from, &pos, &key, &value)) set_field(original, key, value, hold);
}

// A copy of the joint tree below `joint`, each joint copied once (a joint met
// again, or a loop, is the same copy); an empty handle when some part of it is
// not a plain joint with a plain list of children, which then is left shared.
py::object copy_tree(py::handle joint) {
  py::handle joint_cls = joint_type();
  std::unordered_map<PyObject*, py::object> made;
  std::vector<py::object> todo{py::reinterpret_borrow<py::object>(joint)};
  // First every node, then their children lists, so a loop finds its copy.
  for (std::size_t i = 0; i < todo.size(); ++i) {
    py::handle node = todo[i];
    if (made.count(node.ptr())) continue;
    if (!exactly(node, joint_cls) || !dict_of(node)) return py::object();
    PyObject* children = PyDict_GetItemWithError(*dict_of(node), CORE_NAME("children").ptr());
    if (!children && PyErr_Occurred()) throw py::error_already_set();
    if (!children || !PyList_CheckExact(children)) return py::object();
    made.emplace(node.ptr(), copy_object(node));
    for (Py_ssize_t c = 0; c < PyList_GET_SIZE(children); ++c) {
      todo.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(children, c)));
    }
  }
  for (auto& [original, copy] : made) {
    PyObject* children = PyDict_GetItem(*dict_of(copy), CORE_NAME("children").ptr());
    const Py_ssize_t n = PyList_GET_SIZE(children);
    py::list list(n);
    for (Py_ssize_t c = 0; c < n; ++c) {
      PyObject* child = PyList_GET_ITEM(children, c);
      PyList_SET_ITEM(list.ptr(), c, Py_NewRef(made.at(child).ptr()));
    }
    if (PyDict_SetItem(*dict_of(copy), CORE_NAME("children").ptr(), list.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  return made.at(joint.ptr());
}

// Whether the list `f` was made from holds `item`: then readers of the buffer
// (or the outer draft, should this one be dropped) can reach it.
bool base_holds(Frame* f, py::handle item) {
  if (!f->base_known) {
    py::list items = list_of(get(f->base, CORE_NAME("_data")));
    for (py::handle x : items) f->base_items.insert(x.ptr());
    f->base_known = true;
  }
  return f->base_items.count(item.ptr()) != 0;
}

// Makes a lazy draft's own object and list: the base's list without what was
// noted as removed.
void materialise(Frame* f) {
  if (f->obj) return;
  py::object obj = detail::new_instance(buffer_type());
  if (PyObject** from = dict_of(f->base)) {
    if (PyObject** mine = _PyObject_GetDictPtr(obj.ptr())) {
      PyObject* copy = PyDict_Copy(*from);
      if (!copy) throw py::error_already_set();
      Py_XSETREF(*mine, copy);
    }
  }
  py::object base_data = get(f->base, CORE_NAME("_data"));
  py::list data;
  if (f->removed.empty() || !PyList_CheckExact(base_data.ptr())) {
    data = list_of(base_data);
  } else {
    std::vector<Py_ssize_t> gone = f->removed;
    std::sort(gone.begin(), gone.end());
    const Py_ssize_t n = PyList_GET_SIZE(base_data.ptr());
    auto next = gone.begin();
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (next != gone.end() && *next == i) {
        ++next;
        continue;
      }
      detail::append(data, PyList_GET_ITEM(base_data.ptr(), i));
    }
  }
  detail::set(obj, CORE_NAME("_data"), data);
  detail::set(obj, CORE_NAME("_incompatibles"), list_of(get(f->base, CORE_NAME("_incompatibles"))));
  // Making it may have run code of this thread that read the buffer, and so
  // made it already: the first one made stays.
  if (!f->obj) f->obj = std::move(obj);
}

Frame* innermost(py::handle buffer) {
  return g_top ? frame_of_real(real(buffer).ptr()) : nullptr;
}

// `list.remove(bucket)` on `data`: the place of the first item that is
// `bucket` or equal to it. Comparing may run code; like `list.remove`, the
// place found is taken as it is then.
Py_ssize_t place_of(py::handle data, py::handle bucket, const std::vector<Py_ssize_t>* skip) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
    if (skip && std::find(skip->begin(), skip->end(), i) != skip->end()) continue;
    py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), i));
    int same = PyObject_RichCompareBool(item.ptr(), bucket.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same) return i;
  }
  return -1;
}

constexpr std::size_t kNoted = 16;  // removals a lazy draft notes before it copies

[[noreturn]] void not_in_list() {
  PyErr_SetString(PyExc_ValueError, "list.remove(x): x not in list");
  throw py::error_already_set();
}

// The list of `holder` without the item at `at`: in place when nothing but
// `holder` and the caller's `data` holds it, else a new list for `holder`.
void take_out(py::handle holder, py::handle data, Py_ssize_t at, bool own_list) {
  py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), at));
  if (own_list || Py_REFCNT(data.ptr()) <= 2) {
    if (PySequence_DelItem(data.ptr(), at) < 0) throw py::error_already_set();
    return;
  }
  const Py_ssize_t n = PyList_GET_SIZE(data.ptr());
  py::list rest(n - 1);
  for (Py_ssize_t i = 0, j = 0; i < n; ++i) {
    if (i == at) continue;
    PyList_SET_ITEM(rest.ptr(), j++, Py_NewRef(PyList_GET_ITEM(data.ptr(), i)));
  }
  std::vector<py::object> hold;
  set_field(holder, CORE_NAME("_data"), rest, hold);
}

}  // namespace

py::handle view(py::handle buffer) {
  if (!g_top) return buffer;
  py::handle of = real(buffer);
  Frame* f = frame_of_real(of.ptr());
  if (!f) return buffer;
  materialise(f);
  return f->obj;
}

py::handle real(py::handle view) {
  if (!g_top) return view;
  Frame* f = frame_of_object(view.ptr());
  return f ? py::handle(f->real) : view;
}

bool drafting(py::handle buffer) {
  return innermost(buffer) != nullptr;
}

bool draftable(py::handle buffer) {
  return detail::is_instance(buffer, buffer_type());
}

bool scanning(py::handle buffer) {
  if (!g_top) return false;
  PyObject* of = real(buffer).ptr();
  for (Frame* f = g_top; f; f = f->outer) {
    if (f->real.ptr() == of && f->kind == Kind::run) return true;
  }
  return false;
}

Call::Call(py::handle buffer) : frame_(innermost(buffer)) {
  if (!frame_) return;
  foreign_ = frame_->kind == Kind::run && frame_->window != frame_->active;
  if (frame_->kind == Kind::change) ++frame_->nested;
  ++frame_->active;
}

Call::~Call() {
  if (frame_) --frame_->active;
}

OwnStep::OwnStep(py::handle buffer) : frame_(innermost(buffer)) {
  if (!frame_) return;
  saved_ = frame_->window;
  frame_->window = frame_->active;
}

OwnStep::~OwnStep() {
  if (frame_) frame_->window = saved_;
}

py::object writable(py::handle view, py::handle bucket, bool tree, Py_ssize_t at) {
  Frame* f = g_top ? frame_of_object(view.ptr()) : nullptr;
  auto as_is = py::reinterpret_borrow<py::object>(bucket);
  if (!f) return as_is;
  std::size_t known = f->shadows.size();
  if (auto it = f->by_copy.find(bucket.ptr()); it != f->by_copy.end()) {
    known = it->second;
  } else if (auto it = f->by_original.find(bucket.ptr()); it != f->by_original.end()) {
    known = it->second;
  }
  if (known < f->shadows.size()) {
    Shadow& s = f->shadows[known];
    if (tree && !s.tree) {
      py::object joints = copy_tree(get(s.copy, CORE_NAME("joint")));
      if (joints) {
        std::vector<py::object> hold;
        set_field(s.copy, CORE_NAME("joint"), joints, hold);
        s.tree = true;
      }
    }
    return s.copy;
  }
  if (!exactly(bucket, bucket_type()) || !dict_of(bucket) || !base_holds(f, bucket)) return as_is;
  py::object copy = copy_object(bucket);
  bool whole = false;
  if (tree) {
    py::object joints = copy_tree(get(copy, CORE_NAME("joint")));
    if (joints) {
      std::vector<py::object> hold;
      set_field(copy, CORE_NAME("joint"), joints, hold);
      whole = true;
    }
  }
  // The copy takes the bucket's place in the draft's list.
  py::object data = get(f->obj, CORE_NAME("_data"));
  if (PyList_CheckExact(data.ptr())) {
    const Py_ssize_t n = PyList_GET_SIZE(data.ptr());
    Py_ssize_t place = -1;
    if (at >= 0 && at < n && PyList_GET_ITEM(data.ptr(), at) == bucket.ptr()) place = at;
    for (Py_ssize_t k = 0; place < 0 && k < n; ++k) {
      const Py_ssize_t i = (f->hint + k) % n;
      if (PyList_GET_ITEM(data.ptr(), i) == bucket.ptr()) place = i;
    }
    if (place >= 0) {
      PyObject* old = PyList_GET_ITEM(data.ptr(), place);
      PyList_SET_ITEM(data.ptr(), place, Py_NewRef(copy.ptr()));
      Py_DECREF(old);  // the original stays held by the base
      f->hint = place + 1;
    }
  }
  f->by_original.emplace(bucket.ptr(), f->shadows.size());
  f->by_copy.emplace(copy.ptr(), f->shadows.size());
  f->shadows.push_back(Shadow{as_is, copy, whole});
  return copy;
}

void owns_tree(py::handle view, py::handle copy) {
  Frame* f = g_top ? frame_of_object(view.ptr()) : nullptr;
  if (!f) return;
  auto found = f->by_copy.find(copy.ptr());
  if (found != f->by_copy.end()) f->shadows[found->second].tree = true;
}

py::object current(py::handle view, py::handle bucket) {
  Frame* f = g_top ? frame_of_object(view.ptr()) : nullptr;
  if (f) {
    auto found = f->by_original.find(bucket.ptr());
    if (found != f->by_original.end()) return f->shadows[found->second].copy;
  }
  return py::reinterpret_borrow<py::object>(bucket);
}

void remove(py::handle on, py::handle bucket) {
  Frame* f = innermost(on);
  if (f && !f->obj) {
    py::object data = get(f->base, CORE_NAME("_data"));
    // A few removals are noted; more are cheaper on a list of the draft's own.
    if (PyList_CheckExact(data.ptr()) && f->removed.size() < kNoted) {
      const Py_ssize_t at = place_of(data, bucket, &f->removed);
      if (f->obj) {
        // A call of this thread read the buffer while comparing: the draft
        // has its list now, and the removal goes there.
        remove(f->obj, bucket);
        return;
      }
      if (at < 0) not_in_list();
      f->removed.push_back(at);
      f->removed_items.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), at)));
      return;
    }
    materialise(f);
  }
  py::handle holder = f ? py::handle(f->obj) : on;
  // A bucket the draft changed stands in its list as its copy.
  py::object item = current(holder, bucket);
  py::object data = get(holder, CORE_NAME("_data"));
  if (!PyList_CheckExact(data.ptr())) {
    call_method(data, CORE_NAME("remove"), item);
    return;
  }
  const Py_ssize_t at = place_of(data, item, nullptr);
  if (at < 0) not_in_list();
  if (at >= PyList_GET_SIZE(data.ptr())) return;  // as `list.remove`, which runs no check either
  take_out(holder, data, at, f != nullptr);
}

bool gone(py::handle on, py::handle bucket) {
  Frame* f = innermost(on);
  if (!f || !f->obj || f->nested == 0 || !base_holds(f, bucket)) return false;
  if (f->held_at != f->nested) {
    f->held.clear();
    py::list items = list_of(get(f->obj, CORE_NAME("_data")));
    for (py::handle x : items) f->held.insert(x.ptr());
    f->held_at = f->nested;
  }
  return f->held.count(current(f->obj, bucket).ptr()) == 0;
}

bool remove_exactly(py::handle on, py::handle item) {
  Frame* f = innermost(on);
  if (f) materialise(f);
  py::handle holder = f ? py::handle(f->obj) : on;
  py::object data = get(holder, CORE_NAME("_data"));
  if (!PyList_CheckExact(data.ptr())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
    if (PyList_GET_ITEM(data.ptr(), i) != item.ptr()) continue;
    take_out(holder, data, i, f != nullptr);
    return true;
  }
  return false;
}

void stored(py::handle view) {
  if (!g_top) return;
  if (Frame* f = frame_of_object(view.ptr())) {
    f->stored = true;
    f->erase = false;
  }
}

bool defers_erase(py::handle view) {
  if (!g_top) return false;
  Frame* f = frame_of_object(view.ptr());
  return f && f->kind == Kind::run;
}

void want_erase(py::handle view) {
  if (!g_top) return;
  if (Frame* f = frame_of_object(view.ptr())) f->erase = true;
}

Draft::Draft(py::handle buffer, Kind kind, bool lazy) : frame_(nullptr) {
  auto frame = std::make_unique<Frame>();
  py::handle of = real(buffer);
  frame->real = py::reinterpret_borrow<py::object>(of);
  frame->kind = kind;
  frame->outer = g_top;
  if (lazy && !frame_of_real(of.ptr())) {
    frame->base = frame->real;
  } else {
    frame->base = py::reinterpret_borrow<py::object>(view(of));
    materialise(frame.get());
  }
  frame_ = frame.release();
  g_top = frame_;
}

Draft::~Draft() {
  if (frame_) drop();
}

py::handle Draft::object() {
  materialise(frame_);
  return frame_->obj;
}

bool Draft::drop() {
  Frame* f = frame_;
  if (!f) return false;
  // Drafts end innermost first; the frame is unlinked wherever it stands.
  for (Frame** at = &g_top; *at; at = &(*at)->outer) {
    if (*at == f) {
      *at = f->outer;
      break;
    }
  }
  const bool was_stored = f->stored;
  frame_ = nullptr;
  delete f;
  return was_stored;
}

void Draft::put() {
  Frame* f = frame_;
  if (!f) return;
  std::vector<py::object> hold;  // what the target held, let go once all is in place
  py::object base = f->base;
  const bool into_buffer = base.ptr() == f->real.ptr();
  Frame* outer = into_buffer ? nullptr : frame_of_object(base.ptr());
  // From here to the end of the put no code runs: readers of the buffer on
  // other threads see all of it or none of it.
  if (!f->obj) {
    // A lazy draft that nothing read: its removals in place.
    py::object data = get(base, CORE_NAME("_data"));
    // What a hook of the plug-in put in place of the buffer's list meanwhile,
    // when it is no plain list, stands as put: it came after the removals.
    if (!f->removed.empty() && PyList_CheckExact(data.ptr())) {
      std::vector<std::pair<Py_ssize_t, PyObject*>> gone;
      for (std::size_t k = 0; k < f->removed.size(); ++k) {
        gone.emplace_back(f->removed[k], f->removed_items[k].ptr());
      }
      std::sort(gone.begin(), gone.end());
      // Nothing else changes the buffer's list while the draft lasts; should
      // it have, each item noted goes where it stands now.
      for (auto& [at, item] : gone) {
        if (at >= PyList_GET_SIZE(data.ptr()) || PyList_GET_ITEM(data.ptr(), at) != item) at = -1;
      }
      const bool exclusive = Py_REFCNT(data.ptr()) <= 2;
      py::list rest = exclusive ? py::reinterpret_borrow<py::list>(data) : list_of(data);
      for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        Py_ssize_t at = it->first;
        for (Py_ssize_t i = 0; at < 0 && i < PyList_GET_SIZE(rest.ptr()); ++i) {
          if (PyList_GET_ITEM(rest.ptr(), i) == it->second) at = i;
        }
        if (at >= 0 && PySequence_DelItem(rest.ptr(), at) < 0) throw py::error_already_set();
      }
      if (!exclusive) set_field(base, CORE_NAME("_data"), rest, hold);
    }
  } else {
    py::object data = get(f->obj, CORE_NAME("_data"));
    py::object incompatibles = get(f->obj, CORE_NAME("_incompatibles"));
    std::vector<const Shadow*> back;  // shadows whose originals take their fields now
    for (const Shadow& s : f->shadows) {
      const bool outer_owns = outer && outer->by_copy.count(s.original.ptr());
      if (outer && !outer_owns && base_holds(outer, s.original)) {
        // The outer draft may not change the original either: it keeps the copy.
        outer->by_original.emplace(s.original.ptr(), outer->shadows.size());
        outer->by_copy.emplace(s.copy.ptr(), outer->shadows.size());
        outer->shadows.push_back(s);
        continue;
      }
      back.push_back(&s);
    }
    if (!back.empty() && PyList_CheckExact(data.ptr())) {
      std::unordered_map<PyObject*, PyObject*> original_of;
      for (const Shadow* s : back) original_of.emplace(s->copy.ptr(), s->original.ptr());
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
        auto found = original_of.find(PyList_GET_ITEM(data.ptr(), i));
        if (found == original_of.end()) continue;
        PyObject* copy = PyList_GET_ITEM(data.ptr(), i);
        PyList_SET_ITEM(data.ptr(), i, Py_NewRef(found->second));
        Py_DECREF(copy);  // still held by its shadow
      }
    }
    for (const Shadow* s : back) write_back(s->original, s->copy, hold);
    set_field(base, CORE_NAME("_data"), data, hold);
    set_field(base, CORE_NAME("_incompatibles"), incompatibles, hold);
  }
  const bool was_stored = f->stored;
  const bool erase = f->erase;
  drop();
  if (outer) ++outer->nested;
  if (outer && was_stored) {
    outer->stored = true;
    outer->erase = false;
  }
  hold.clear();
  if (erase) {
    // The run's drop of the stored copy, made now on what it was put into.
    if (defers_erase(base)) {
      want_erase(base);
    } else {
      stored(base);
      call_method(get(base, CORE_NAME("_operator")), CORE_NAME("erase_filedata"));
    }
  }
}

}  // namespace core::scene::draft
