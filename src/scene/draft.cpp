#include "scene/draft.h"

#include <memory>
#include <unordered_map>

#include "scene/common.h"
#include "scene/scene.h"

namespace core::scene::draft {

using detail::call_method;
using detail::get;
using detail::set;

struct Draft::Frame {
  py::object real;   // the buffer
  py::object base;   // what the draft was made from: the buffer or an outer draft
  py::object obj;    // the draft
  py::list base_data, base_incompatibles;  // the base's lists when the draft was made
  Kind kind;
  bool stored = false;          // the draft changed the scene's stored copy
  bool erase = false;           // a run's drop of the stored copy, made once in place
  bool read_store = false;      // the draft read the stored copy, when the count was
  std::uint64_t stores_seen = 0;
  std::uint64_t stored_at = 0;  // the buffer's store count after that
  Frame* outer = nullptr;
};

namespace {

using Frame = Draft::Frame;

// This thread's drafts, innermost first. A plain pointer: a thread that never
// drafts reads its buffers at the cost of one look at it.
thread_local Frame* g_top = nullptr;

// Each buffer's versions and stores. Changed only with the GIL held.
struct State {
  std::uint64_t version = 0;
  std::uint64_t stores = 0;
};
std::unordered_map<PyObject*, State>& states() {
  static auto* table = new std::unordered_map<PyObject*, State>();
  return *table;
}

Frame* frame_of_real(PyObject* buffer) {
  for (Frame* f = g_top; f; f = f->outer) {
    if (f->real.ptr() == buffer) return f;
  }
  return nullptr;
}

Frame* frame_of_object(PyObject* obj) {
  for (Frame* f = g_top; f; f = f->outer) {
    if (f->obj.ptr() == obj) return f;
  }
  return nullptr;
}

py::list copy_of(py::handle seq) {
  PyObject* copy = PySequence_List(seq.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

// True when the list `now` holds the very items of `before`, in order.
bool same_items(py::handle now, const py::list& before) {
  py::list items = PyList_CheckExact(now.ptr()) ? py::reinterpret_borrow<py::list>(now)
                                                : copy_of(now);
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  if (n != PyList_GET_SIZE(before.ptr())) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyList_GET_ITEM(items.ptr(), i) != PyList_GET_ITEM(before.ptr(), i)) return false;
  }
  return true;
}

// The contents of `target` become `items`. A plain list changes in one step
// and no Python code runs; the caller keeps what it held alive.
void replace(py::handle target, const py::list& items) {
  if (PyList_CheckExact(target.ptr())) {
    if (PyList_SetSlice(target.ptr(), 0, PY_SSIZE_T_MAX, items.ptr()) < 0) {
      throw py::error_already_set();
    }
    return;
  }
  call_method(target, CORE_NAME("clear"));
  call_method(target, CORE_NAME("extend"), items);
}

}  // namespace

py::handle view(py::handle buffer) {
  if (!g_top) return buffer;
  py::handle of = real(buffer);
  Frame* f = frame_of_real(of.ptr());
  return f ? py::handle(f->obj) : buffer;
}

py::handle real(py::handle view) {
  if (!g_top) return view;
  Frame* f = frame_of_object(view.ptr());
  return f ? py::handle(f->real) : view;
}

bool drafting(py::handle buffer) {
  return g_top && frame_of_real(real(buffer).ptr());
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

void changed(py::handle view) {
  if (view.ptr() == real(view).ptr()) ++states()[view.ptr()].version;
}

std::uint64_t version(py::handle buffer) {
  auto found = states().find(buffer.ptr());
  return found == states().end() ? 0 : found->second.version;
}

void count_store(py::handle view) {
  py::handle of = real(view);
  const std::uint64_t count = ++states()[of.ptr()].stores;
  if (Frame* f = frame_of_object(view.ptr())) {
    f->stored = true;
    f->stored_at = count;
    f->erase = false;
  }
}

void count_stored(py::handle view) {
  const std::uint64_t count = ++states()[real(view).ptr()].stores;
  if (Frame* f = frame_of_object(view.ptr())) f->stored_at = count;
}

void reads_store(py::handle view) {
  Frame* f = frame_of_object(view.ptr());
  if (!f || f->read_store) return;
  f->read_store = true;
  f->stores_seen = states()[f->real.ptr()].stores;
}

void erased(py::handle view) {
  count_store(view);
}

bool defers_erase(py::handle view) {
  if (!g_top) return false;
  Frame* f = frame_of_object(view.ptr());
  return f && f->kind == Kind::run;
}

void want_erase(py::handle view) {
  if (Frame* f = frame_of_object(view.ptr())) f->erase = true;
}

Draft::Draft(py::handle buffer, Kind kind) : frame_(nullptr) {
  auto frame = std::make_unique<Frame>();
  frame_ = frame.get();
  py::handle of = real(buffer);
  py::handle base = view(of);
  frame_->real = py::reinterpret_borrow<py::object>(of);
  frame_->base = py::reinterpret_borrow<py::object>(base);
  frame_->kind = kind;
  // A buffer object with the same fields, and lists of its own.
  py::object obj = detail::new_instance(buffer_type());
  PyObject** dict = _PyObject_GetDictPtr(base.ptr());
  if (dict && *dict) {
    PyObject** mine = _PyObject_GetDictPtr(obj.ptr());
    if (mine) {
      PyObject* copy = PyDict_Copy(*dict);
      if (!copy) throw py::error_already_set();
      Py_XSETREF(*mine, copy);
    }
  }
  frame_->base_data = copy_of(get(base, CORE_NAME("_data")));
  frame_->base_incompatibles = copy_of(get(base, CORE_NAME("_incompatibles")));
  set(obj, CORE_NAME("_data"), copy_of(frame_->base_data));
  set(obj, CORE_NAME("_incompatibles"), copy_of(frame_->base_incompatibles));
  frame_->obj = std::move(obj);
  frame_->outer = g_top;
  g_top = frame.release();
}

Draft::~Draft() {
  if (!frame_) return;
  drop();
}

py::handle Draft::object() const {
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
  const bool stored = f->stored;
  frame_ = nullptr;
  delete f;
  return stored;
}

bool Draft::put(bool anyway, bool merge) {
  Frame* f = frame_;
  py::handle target = f->base;
  py::object data = get(f->obj, CORE_NAME("_data"));
  py::object incompatibles = get(f->obj, CORE_NAME("_incompatibles"));
  py::object target_data = get(target, CORE_NAME("_data"));
  py::object target_incompatibles = get(target, CORE_NAME("_incompatibles"));
  const bool data_changed = !same_items(data, f->base_data);
  const bool incompatibles_changed = !same_items(incompatibles, f->base_incompatibles);
  const bool data_moved = data_changed && !same_items(target_data, f->base_data);
  const bool incompatibles_moved =
      incompatibles_changed && !same_items(target_incompatibles, f->base_incompatibles);
  bool copy_moved = false;
  if (f->read_store && target.ptr() == f->real.ptr()) {
    auto found = states().find(f->real.ptr());
    const std::uint64_t now = found == states().end() ? 0 : found->second.stores;
    // Its own stores aside: another thread stored the copy after the draft read it.
    copy_moved = now != f->stores_seen && !(f->stored && now == f->stored_at);
  }
  if (!anyway && (data_moved || incompatibles_moved || copy_moved)) {
    drop();
    return false;
  }
  py::list new_data = copy_of(data);
  if (merge && data_moved) {
    // The buckets the draft added, after those of the newer buffer.
    py::list merged = copy_of(target_data);
    std::unordered_map<PyObject*, bool> before;
    for (py::handle item : f->base_data) before[item.ptr()] = true;
    for (py::handle item : new_data) {
      if (!before.count(item.ptr())) merged.append(item);
    }
    new_data = merged;
  }
  py::list new_incompatibles = copy_of(incompatibles);
  // What the target held stays alive until both lists are in place.
  py::list old_data = copy_of(target_data);
  py::list old_incompatibles = copy_of(target_incompatibles);
  if (data_changed) replace(target_data, new_data);
  if (incompatibles_changed) replace(target_incompatibles, new_incompatibles);
  const bool into_buffer = target.ptr() == f->real.ptr();
  const bool stored = f->stored;
  const std::uint64_t stored_at = f->stored_at;
  const bool erase = f->erase;
  py::object buffer = f->real;
  py::object base = f->base;
  drop();
  if (erase) {
    // The run's drop of the stored copy, made now on what it was put into.
    if (defers_erase(base)) {
      want_erase(base);
    } else {
      erased(base);
      call_method(get(base, CORE_NAME("_operator")), CORE_NAME("erase_filedata"));
    }
  }
  if (!into_buffer) {
    // Into an outer draft of this thread: its store is the one that counts.
    if (stored) {
      if (Frame* outer = frame_of_object(target.ptr())) {
        outer->stored = true;
        outer->stored_at = stored_at;
      }
    }
    return true;
  }
  State& state = states()[buffer.ptr()];
  ++state.version;
  if (stored && state.stores != stored_at) {
    // Another store came after the draft's own: the scene stores this version.
    call_method(buffer, CORE_NAME("update"));
  }
  return true;
}

}  // namespace core::scene::draft
