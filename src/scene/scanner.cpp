// The buffer's checks against the pattern, the selection scanner and the
// buffer reload. The searches run on the snapshot through the hierarchy's
// engine; the host is asked only for the selection, parents while climbing
// to a scope root, and the scan hooks.
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/runtime/interpreter.h"
#include "foundation/callbacks.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/turns.h"
#include "hierarchy/hierarchy.h"
#include "scene/common.h"
#include "scene/draft.h"
#include "scene/scene.h"

namespace core::scene {

using detail::append;
using detail::call_method;
using detail::Cursor;
using detail::exactly;
using detail::get;
using detail::list_of;
using detail::set;
using detail::truthy;

rt::Held g_scanner_type;

void set_scanner_type(py::handle cls) {
  g_scanner_type.set(cls);
}

namespace {

// `obj.name(*args)` with the items of `args` as positional arguments. `args`
// may be the host's answer: its own iteration runs as a call of it.
py::object call_spread(py::handle obj, py::handle name, py::handle args) {
  py::object fn = get(obj, name);
  py::tuple tuple = py::reinterpret_steal<py::tuple>(
      rt::into_python([&] { return PySequence_Tuple(args.ptr()); }));
  if (!tuple) throw py::error_already_set();
  PyObject* r = rt::into_python([&] { return PyObject_Call(fn.ptr(), tuple.ptr(), nullptr); });
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void upload_into(py::handle virt, py::handle roots) {
  if (exactly(virt, virtual_type())) {
    upload(virt, roots);
  } else {
    call_method(virt, CORE_NAME("upload"), roots);
  }
}

bool empty_text(py::handle value) {
  return !truthy(value);
}

// A set of the paths, or the list itself when some path cannot be hashed.
py::object lookup_of(py::handle paths) {
  PyObject* s = PySet_New(paths.ptr());
  if (s) return py::reinterpret_steal<py::object>(s);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(paths);
}

bool holds(py::handle lookup, py::handle item) {
  int r = PySequence_Check(lookup.ptr()) ? PySequence_Contains(lookup.ptr(), item.ptr())
                                         : PySet_Contains(lookup.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Post-order: children before their parent.
void announce_tree(py::handle op, py::handle joint) {
  // The reverse of a pre-order that takes the last child first.
  std::vector<py::object> order;
  std::vector<py::object> stack{py::reinterpret_borrow<py::object>(joint)};
  std::unordered_set<PyObject*> seen;
  while (!stack.empty()) {
    py::object j = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(j.ptr()).second) continue;
    order.push_back(j);
    Cursor cursor(get(j, CORE_NAME("children")));
    py::object child;
    while (cursor.next(child)) stack.push_back(child);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    call_method(op, CORE_NAME("postscript_scan_append"), *it);
  }
}

}  // namespace

// --- the buffer's checks ------------------------------------------------------------------

namespace {

// How many times a validation loads the snapshot again when a run or a load
// nested in it changed the snapshot, before it is refused.
constexpr int kValidateTries = 4;

}  // namespace

void buffer_validate(py::handle buffer) {
  py::object virt = get(buffer, CORE_NAME("_virtual"));
  py::object hierarchy = get(buffer, CORE_NAME("_hierarchy"));
  // The module's own snapshot loads once for the validation's upload, and the
  // module's own hierarchy loads nothing; a plug-in's may load it any number of
  // times, and only runs are told apart there.
  const bool own_snapshot = exactly(virt, virtual_type());
  const bool own_checks = exactly(hierarchy, hierarchy::hierarchy_type());
  // The runs of this buffer and the loads of its snapshot, on any thread; no
  // other buffer's run or other snapshot's load changes what it compares with.
  const SnapshotWatch watch(buffer, virt);
  for (int tries = 1;; ++tries) {
    py::list groups = buffer_get_path_groups(buffer);
    py::list paths;
    for (py::handle group : groups) call_method(paths, CORE_NAME("extend"), group);
    const SnapshotLoads before = watch.seen();
    upload_into(virt, paths);
    const SnapshotLoads loaded = watch.seen();
    // Host code run by the upload or a check (a host that runs pending events,
    // a signal handler, a finalizer, another thread) may scan or reload the
    // buffer, or load the snapshot: each group is checked against what this
    // upload loaded, or the validation starts again.
    bool disturbed = loaded.runs != before.runs || (own_snapshot && loaded.loads != before.loads + 1);
    py::list unfit;
    for (py::handle group : groups) {
      if (disturbed) break;
      if (!truthy(call_method(hierarchy, CORE_NAME("is_valid"), group))) {
        call_method(unfit, CORE_NAME("extend"), group);
      }
      const SnapshotLoads now = watch.seen();
      disturbed = now.runs != loaded.runs || (own_checks && now.loads != loaded.loads);
    }
    if (!disturbed) {
      py::object incompatibles = draft::incompatibles(buffer, true);
      call_method(incompatibles, CORE_NAME("clear"));
      call_method(incompatibles, CORE_NAME("extend"), unfit);
      return;
    }
    if (tries >= kValidateTries) refuse_change("Scan", turns::Refusal::nested, buffer);
  }
}

bool buffer_ghost_match(py::handle buffer, py::handle bucket) {
  py::object joint = get(bucket, CORE_NAME("joint"));
  if (!is_ghost(joint)) return true;
  py::list roots = get_roots(joint);
  py::object op = get(buffer, CORE_NAME("_operator"));
  py::list scene_roots;
  for (py::handle path : roots) {
    if (!truthy(call_method(op, CORE_NAME("object_exists"), path))) continue;
    // Up to the top; a host that reports a parent cycle ends the climb.
    py::object top = py::reinterpret_borrow<py::object>(path);
    py::list visited;
    visited.append(top);
    while (true) {
      py::object parent = call_method(op, CORE_NAME("get_parent"), top);
      if (!truthy(parent) || visited.contains(parent)) break;
      visited.append(parent);
      top = parent;
    }
    append(scene_roots, top);
  }
  upload_into(get(buffer, CORE_NAME("_virtual")), scene_roots);
  return truthy(
      call_method(get(buffer, CORE_NAME("_hierarchy")), CORE_NAME("ghost_scope_match"), roots));
}

bool buffer_ghosts_match(py::handle buffer) {
  for (py::handle bucket : buffer_get(buffer)) {
    if (!truthy(call_method(buffer, CORE_NAME("ghost_match"), bucket))) return false;
  }
  return true;
}

bool buffer_is_valid(py::handle buffer) {
  if (!truthy(call_method(buffer, CORE_NAME("exists")))) return false;
  if (!truthy(call_method(buffer, CORE_NAME("ghosts_match")))) return false;
  if (!truthy(call_method(buffer, CORE_NAME("is_match")))) return false;
  // As this thread sees them: a change of this thread under way (a hook of its,
  // a handler) sees what it has put into the list so far.
  return !truthy(draft::incompatibles(buffer, false));
}

// --- one scan of a buffer at a time ------------------------------------------------------
//
// A scan or reload takes its buffer without waiting (see turns.h): one started
// while another thread's scan, change or snapshot check of the buffer runs is
// refused at once, and so is one started inside a scan or reload of the buffer
// on the same thread, whatever call that scan was started in. It builds its
// buffer on a draft (see draft.h) and puts it in place at its end, so other
// threads read the buffer as it was before, then as the scan made it. Only its
// own steps change the draft: a change from one of its hooks is refused.

namespace {

// The answer of a scan or reload that does not run.
py::object refuse_scan(const char* holder, turns::Refusal why, py::handle buffer) {
  turns::log_refusal(holder, why, buffer);
  return py::bool_(false);
}

// `buffer.name(*args)` as a step of the run on this thread.
template <class... A>
py::object own_step(py::handle buffer, py::handle name, A&&... args) {
  draft::OwnStep step(buffer);
  return call_method(buffer, name, std::forward<A>(args)...);
}

}  // namespace

bool after_scans(py::handle buffer) {
  if (!draft::scanning(buffer)) return true;
  turns::log_refusal("Scan", turns::Refusal::nested, turns::every_time);
  return false;
}

// --- the scanner -------------------------------------------------------------------------

namespace {

py::object hierarchy_of(py::handle scanner) {
  return get(scanner, CORE_NAME("_hierarchy"));
}

// `_str(value)` for the many names and paths of a scan: a plain text goes
// through the text type's constructor with one argument tuple kept for it.
// Making the text may collect garbage, and so run a finalizer (or let another
// thread in) that scans again: while the tuple is in use, such a call makes
// its own. The tuple is not tracked by the collector, so no Python code finds
// it (`gc.get_objects()`) with its slot empty.
py::object system_text(py::handle value) {
  if (!PyUnicode_CheckExact(value.ptr())) return text::to_str(value);
  static rt::Held kept;
  static bool in_use = false;  // under the GIL
  if (in_use) return text::to_str(value);
  PyObject* args = rt::made_once(kept, [] {
                     py::tuple t(1);
                     PyObject_GC_UnTrack(t.ptr());
                     return t;
                   }).ptr();
  if (in_use || Py_REFCNT(args) != 1) return text::to_str(value);
  in_use = true;
  PyTuple_SET_ITEM(args, 0, Py_NewRef(value.ptr()));
  auto* type = reinterpret_cast<PyTypeObject*>(text::str_type().ptr());
  PyObject* made = PyUnicode_Type.tp_new(type, args, nullptr);
  PyObject* held = PyTuple_GET_ITEM(args, 0);
  PyTuple_SET_ITEM(args, 0, nullptr);
  in_use = false;
  Py_DECREF(held);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

class Loader {
 public:
  Loader(py::handle scanner, py::handle search)
      : engine_(search),
        append_(get(get(scanner, CORE_NAME("_op")), CORE_NAME("postscript_scan_append"))) {}

  py::list level(py::handle roots, py::handle scopes) {
    rt::RecursionGuard guard(" while loading a hierarchy");
    py::list out;
    std::vector<hierarchy::Resp> found = engine_.layer(roots, scopes, true);
    for (const hierarchy::Resp& r : found) {
      // A leaf scope took an object without children: the level below has
      // neither objects nor scopes and changes nothing.
      py::list children = r.scope->leaf ? py::list() : level(r.loc.children, r.scope->children);
      py::object joint = make(*r.scope, r.loc, children);
      append(out, joint);
      announce(joint);
    }
    return out;
  }

  // The match of `is_valid` that builds the joints `_load` would build as it
  // goes: false as soon as a level fails. The joints are announced afterwards,
  // in the order in which they were made.
  bool match_level(py::handle roots, py::handle scopes, py::list& out) {
    rt::RecursionGuard guard(" while loading a hierarchy");
    std::vector<hierarchy::Resp> found = engine_.layer(roots, scopes, true);
    if (found.empty()) return engine_.optional(scopes);
    for (const hierarchy::Resp& r : found) {
      py::list children;
      if (!(r.scope->leaf && !r.loc.has_children) &&
          !match_level(r.loc.children, r.scope->children, children)) {
        return false;
      }
      py::object joint = make(*r.scope, r.loc, children);
      append(out, joint);
      made_.push_back(joint);
    }
    return true;
  }

  void announce_made() {
    for (const py::object& joint : made_) announce(joint);
    made_.clear();
  }

  void announce(py::handle joint) {
    PyObject* argv[2] = {nullptr, joint.ptr()};
    PyObject* r = rt::into_python([&] {
      return PyObject_Vectorcall(append_.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                 nullptr);
    });
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
  }

  void finish() { engine_.finish(); }

 private:
  // The rule's texts as the joints hold them, made once per rule: a joint's
  // stamp and type are `_Str`s, which are immutable and may be shared.
  struct RuleTexts {
    py::object stamp, type, icon, color;
  };

  py::object make(const hierarchy::ScopeInfo& scope, const hierarchy::Loc& loc,
                  py::handle children) {
    auto found = texts_.find(scope.rule.ptr());
    if (found == texts_.end()) {
      const py::object& rule = scope.rule;
      RuleTexts t{text::to_str(get(rule, CORE_NAME("stamp"))),
                  text::to_str(get(rule, CORE_NAME("name"))), get(rule, CORE_NAME("icon")),
                  get(rule, CORE_NAME("color"))};
      rules_.push_back(rule);
      found = texts_.emplace(scope.rule.ptr(), std::move(t)).first;
    }
    const RuleTexts& t = found->second;
    py::object joint = detail::new_instance(joint_type());
    set(joint, CORE_NAME("stamp"), t.stamp);
    set(joint, CORE_NAME("name"), system_text(loc.name));
    set(joint, CORE_NAME("path"), system_text(loc.path));
    set(joint, CORE_NAME("type"), t.type);
    set(joint, CORE_NAME("children"), children);
    set(joint, CORE_NAME("icon"), t.icon);
    set(joint, CORE_NAME("color"), t.color);
    return joint;
  }

  hierarchy::Engine engine_;
  py::object append_;
  std::vector<py::object> made_;
  std::unordered_map<PyObject*, RuleTexts> texts_;
  std::vector<py::object> rules_;  // keeps the keys of `texts_` alive
};

}  // namespace

py::object choose_name(py::handle data) {
  if (!truthy(data)) return py::str("");
  PyObject* first = PySequence_GetItem(data.ptr(), 0);
  if (!first) throw py::error_already_set();
  return get(py::reinterpret_steal<py::object>(first), CORE_NAME("name"));
}

namespace {

py::object ghost_joint(py::handle data) {
  return make_joint(py::str(""), choose_name(data), py::str("|"), py::str("ghost"), data,
                    py::str("Ghost"), py::str("none"));
}

}  // namespace

py::list scanner_load(py::handle self, py::handle roots, py::handle pattern) {
  py::object hierarchy = hierarchy_of(self);
  py::object scopes = py::reinterpret_borrow<py::object>(pattern);
  bool ghost = false;
  const bool top = !pattern || pattern.is_none();
  if (top) {
    call_method(hierarchy, CORE_NAME("find_anchors"));
    py::object p = get(hierarchy, CORE_NAME("pattern"));
    scopes = call_method(p, CORE_NAME("get"));
    ghost = truthy(call_method(p, CORE_NAME("has_ghost")));
  }
  // Many records are made and all of them stay: the collector waits.
  detail::GcPause pause;
  Loader loader(self, get(hierarchy, CORE_NAME("search")));
  py::list data = loader.level(roots, scopes);
  loader.finish();
  if (!ghost) return data;
  py::list out;
  if (!truthy(data)) return out;
  py::object joint = ghost_joint(data);
  append(out, joint);
  loader.announce(joint);
  return out;
}

py::object scanner_find_scope_root(py::handle self, py::handle path, py::handle ghost,
                                   py::handle scene_roots) {
  py::object op = get(self, CORE_NAME("_op"));
  py::object at = py::reinterpret_borrow<py::object>(path);
  py::list visited;
  visited.append(at);
  while (true) {
    py::object parent = call_method(op, CORE_NAME("get_parent"), at);
    if (empty_text(parent)) return py::none();
    // The host's answer: its own `__contains__` (or `__iter__`) runs as a call of it.
    int found =
        rt::into_python([&] { return PySequence_Contains(scene_roots.ptr(), parent.ptr()); });
    if (found < 0) throw py::error_already_set();
    if (found) {
      return truthy(call_method(hierarchy_of(self), CORE_NAME("is_ghost_root"), ghost, at))
                 ? at
                 : py::none();
    }
    // A host that reports a parent cycle has no selection root above.
    if (visited.contains(parent)) return py::none();
    visited.append(parent);
    at = parent;
  }
}

py::object scanner_find_scope_roots(py::handle self, py::handle scene_roots) {
  static PyObject* const scene_root = rt::intern_leaked("sceneRoot");
  py::object ghost =
      call_method(get(hierarchy_of(self), CORE_NAME("pattern")), CORE_NAME("get_ghost"));
  if (ghost.is_none()) return py::reinterpret_borrow<py::object>(scene_roots);
  py::object types = get(get(ghost, CORE_NAME("rule")), CORE_NAME("types"));
  if (!truthy(types)) return py::reinterpret_borrow<py::object>(scene_roots);
  int r = PySequence_Contains(types.ptr(), scene_root);
  if (r < 0) throw py::error_already_set();
  if (r) return py::reinterpret_borrow<py::object>(scene_roots);
  py::list result;
  Cursor cursor(call_method(get(self, CORE_NAME("_op")), CORE_NAME("get_selection")));
  py::object path;
  while (cursor.next(path)) {
    py::object root = call_method(self, CORE_NAME("_find_scope_root"), path, ghost, scene_roots);
    if (truthy(root)) append(result, root);
  }
  return result;
}

// Keeps first occurrences by the buckets' equality; two ghost buckets count
// as the same only when their whole trees are equal.
py::list scanner_filter(py::handle buckets) {
  py::dict seen;  // bucket -> the trees of the equal ghost buckets kept
  py::list kept;
  Cursor cursor(buckets);
  py::object bucket;
  while (cursor.next(bucket)) {
    PyObject* trees = PyDict_GetItemWithError(seen.ptr(), bucket.ptr());
    if (!trees && PyErr_Occurred()) throw py::error_already_set();
    py::object joint = get(bucket, CORE_NAME("joint"));
    const bool ghost = exactly(joint, joint_type())
                           ? is_ghost(joint)
                           : truthy(call_method(joint, CORE_NAME("is_ghost")));
    if (!trees) {
      py::list list;
      if (ghost) list.append(get(joint, CORE_NAME("data")));
      seen[bucket] = list;
      append(kept, bucket);
      continue;
    }
    if (!ghost) continue;
    py::object tree = get(joint, CORE_NAME("data"));
    int found = PySequence_Contains(trees, tree.ptr());
    if (found < 0) throw py::error_already_set();
    if (found) continue;
    append(py::handle(trees), tree);
    append(kept, bucket);
  }
  return kept;
}

namespace {

// `is_valid(layer)` and, when it holds, `_load(layer)` in one pass: the two run
// the same layer searches from the same reset anchors, so a match that holds
// has made exactly the joints the load would make. Taken only when the scanner
// and the hierarchy are the system's own, so no override is bypassed.
bool valid_load(py::handle self, py::handle hierarchy, py::handle layer, py::list& joints) {
  py::object search = get(hierarchy, CORE_NAME("_search"));
  hierarchy::find_anchors(hierarchy);
  py::object pattern = get(hierarchy, CORE_NAME("_pattern"));
  py::object scopes = call_method(pattern, CORE_NAME("get"));
  const bool ghost = truthy(call_method(pattern, CORE_NAME("has_ghost")));
  Loader loader(self, search);
  py::list data;
  const bool valid = loader.match_level(layer, scopes, data);
  loader.finish();
  if (!valid) return false;
  loader.announce_made();
  if (!ghost) {
    joints = data;
  } else if (truthy(data)) {
    py::object joint = ghost_joint(data);
    append(joints, joint);
    loader.announce(joint);
  }
  return true;
}

bool own_parts(py::handle self, py::handle hierarchy) {
  return exactly(self, g_scanner_type.get()) && exactly(hierarchy, hierarchy::hierarchy_type()) &&
         hierarchy::Engine::own(get(hierarchy, CORE_NAME("_search")));
}

}  // namespace

py::list scanner_scan(py::handle self, py::handle roots) {
  py::object hierarchy = hierarchy_of(self);
  const bool own = own_parts(self, hierarchy);
  py::list result;
  Cursor groups(call_method(hierarchy, CORE_NAME("root_scopes"), roots));
  py::object group;
  while (groups.next(group)) {
    py::object layer = call_method(hierarchy, CORE_NAME("mask"), group);
    while (truthy(layer)) {
      Py_ssize_t before = PyObject_Size(group.ptr());
      if (before < 0) throw py::error_already_set();
      for (py::handle path : list_of(layer)) call_method(group, CORE_NAME("remove"), path);
      if (own) {
        py::list joints;
        if (valid_load(self, hierarchy, layer, joints)) {
          for (py::handle joint : joints) append(result, make_bucket(joint));
        }
      } else if (truthy(call_method(hierarchy, CORE_NAME("is_valid"), layer))) {
        for (py::handle joint : list_of(call_method(self, CORE_NAME("_load"), layer))) {
          append(result, make_bucket(joint));
        }
      }
      Py_ssize_t after = PyObject_Size(group.ptr());
      if (after < 0) throw py::error_already_set();
      if (after >= before) break;  // nothing left the group: the claim cannot end
      layer = call_method(hierarchy, CORE_NAME("mask"), group);
    }
  }
  return scanner_filter(result);
}

namespace {

// A scan or reload that failed leaves the buffer as it was: its draft goes,
// the hooks hear again of the buckets it announced as gone, and the scene
// stores the buffer again if the draft changed the stored copy. Errors of
// that are logged; the scan's own exception goes on.
void undo(draft::Draft& made, py::handle buffer, py::handle op, bool announce) {
  const bool stored = made.drop();
  try {
    if (announce) {
      for (py::handle bucket : buffer_get(buffer)) {
        announce_tree(op, get(bucket, CORE_NAME("joint")));
      }
    }
    if (stored) call_method(buffer, CORE_NAME("update"));
  } catch (py::error_already_set& again) {
    log::caught(again);
  }
}

}  // namespace

py::object scanner_upload_buffer(py::handle self, py::handle append_flag) {
  const bool append_ = truthy(append_flag);
  py::object op = get(self, CORE_NAME("_op"));
  py::object buffer = get(self, CORE_NAME("_buffer"));
  if (draft::scanning(buffer)) return refuse_scan("Scan", turns::Refusal::nested, buffer);
  turns::Turn turn(buffer, "Scan");
  if (turn.refused()) return refuse_scan(turn.holder(), turn.refusal(), buffer);
  py::object callbacks = get(self, CORE_NAME("_callbacks"));
  py::object selection = call_method(op, CORE_NAME("get_selection"));
  py::list loaded;
  Cursor groups(call_method(buffer, CORE_NAME("get_path_groups")));
  py::object group;
  while (groups.next(group)) call_method(loaded, CORE_NAME("extend"), group);
  if (append_) {
    py::object lookup = lookup_of(loaded);
    Cursor cursor(selection);
    py::object path;
    while (cursor.next(path)) {
      if (holds(lookup, path)) {
        callbacks::fire(callbacks, "used_scan_selection");
        return py::bool_(false);
      }
    }
  }
  if (!append_ && !truthy(selection)) call_spread(op, CORE_NAME("select"), loaded);
  if (!truthy(selection)) {
    callbacks::fire(callbacks, "empty_scan_selection");
    return py::bool_(false);
  }
  // A scan makes and keeps many records: the collector waits until it ends.
  detail::GcPause pause;
  // The scan builds its buffer apart; this thread's calls of the buffer work on it.
  draft::Draft made(buffer, draft::Kind::run);
  py::object result;
  bool erased = false;
  try {
    if (!append_) {
      erased = true;
      own_step(buffer, CORE_NAME("erase"));
    }
    py::object scene_roots = call_method(op, CORE_NAME("get_selection_roots"));
    upload_into(get(self, CORE_NAME("_virtual")), scene_roots);
    py::object roots = call_method(self, CORE_NAME("_find_scope_roots"), scene_roots);
    result = call_method(self, CORE_NAME("_scan"), roots);
  } catch (py::error_already_set& e) {
    // A failed scan loses nothing: the previous buffer stays.
    undo(made, buffer, op, erased);
    if (!e.matches(PyExc_Exception)) throw;
    log::exception(e.value());
    return py::bool_(false);
  }
  try {
    call_spread(op, CORE_NAME("select"), selection);
    if (!truthy(result)) {
      made.put();
      callbacks::fire(callbacks, "empty_scan_result");
      return py::bool_(false);
    }
    own_step(buffer, CORE_NAME("add"), result);
    own_step(buffer, CORE_NAME("sort"));
    own_step(buffer, CORE_NAME("update"));
  } catch (py::error_already_set&) {
    undo(made, buffer, op, erased);
    throw;
  }
  made.put();
  return py::bool_(true);
}

// --- the reload --------------------------------------------------------------------------

namespace {

// Takes `bucket` itself out of the buffer's list; an equal one only when the
// bucket itself is not held, and nothing when neither is (a callback of the
// reload emptied the buffer meanwhile). It takes no new joint.
void remove_bucket(py::handle buffer, py::handle bucket) {
  draft::forget_joint(buffer, bucket);
  if (draft::remove_exactly(buffer, bucket)) return;
  py::object data = draft::list(buffer);
  int held = PySequence_Contains(data.ptr(), bucket.ptr());
  if (held < 0) throw py::error_already_set();
  if (held) own_step(buffer, CORE_NAME("remove"), bucket);
}

}  // namespace

void scanner_reload_bucket(py::handle self, py::handle bucket) {
  py::object buffer = get(self, CORE_NAME("_buffer"));
  if (!truthy(call_method(buffer, CORE_NAME("ghost_match"), bucket))) {
    remove_bucket(buffer, bucket);
    return;
  }
  py::object op = get(self, CORE_NAME("_op"));
  py::object joint = get(bucket, CORE_NAME("joint"));
  py::list roots;
  for (py::handle path : get_roots(joint)) {
    if (truthy(call_method(op, CORE_NAME("object_exists"), path))) append(roots, path);
  }
  if (!is_ghost(joint)) upload_into(get(self, CORE_NAME("_virtual")), roots);
  py::object result = call_method(self, CORE_NAME("_load"), roots);
  if (!truthy(result)) {
    remove_bucket(buffer, bucket);
    return;
  }
  py::object first = py::reinterpret_steal<py::object>(PySequence_GetItem(result.ptr(), 0));
  if (!first) throw py::error_already_set();
  // Inside a reload, the bucket takes its new joint once the reload is in
  // place, with every other bucket's; outside one, at once.
  if (!draft::defer_joint(buffer, bucket, first)) set(bucket, CORE_NAME("joint"), first);
}

py::object scanner_reload_buffer(py::handle self) {
  py::object buffer = get(self, CORE_NAME("_buffer"));
  if (draft::scanning(buffer)) return refuse_scan("Scan", turns::Refusal::nested, buffer);
  turns::Turn turn(buffer, "Scan");
  if (turn.refused()) return refuse_scan(turn.holder(), turn.refusal(), buffer);
  draft::Draft made(buffer, draft::Kind::run);
  py::list buckets = buffer_get(buffer);
  try {
    for (py::handle bucket : buckets) call_method(self, CORE_NAME("_reload_bucket"), bucket);
    own_step(buffer, CORE_NAME("sort"));
    own_step(buffer, CORE_NAME("update"));
  } catch (py::error_already_set& e) {
    // All or nothing: the buffer keeps its list and its buckets their joints
    // (the reload gives them only once in place), and the scene its copy.
    undo(made, buffer, get(self, CORE_NAME("_op")), false);
    throw;
  }
  made.put();
  return py::none();
}

}  // namespace core::scene
