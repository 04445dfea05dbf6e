// The `Scene` namespace: the buffer with its records, the scanner, the query
// base, the host operator contract and the snapshot.
#include "scene/scene.h"

#include <optional>
#include <tuple>
#include <type_traits>

#include "core/surface.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/turns.h"
#include "scene/common.h"
#include "scene/draft.h"
#include "scene/type_mapping.h"

namespace core {

namespace scene {

// Defined beside the behaviour they implement.
void joint_init(py::handle self, py::handle stamp, py::handle name, py::handle path,
                py::handle type, py::handle children, py::handle icon, py::handle color);
py::object joint_hash(py::handle self);
bool joint_eq(py::handle self, py::handle other);
bool joint_is_ghost(py::handle self);
void bucket_init(py::handle self, py::handle joint, py::handle name, py::handle checked,
                 py::handle opened);
void bucket_set_name(py::handle self, py::handle value);
py::object bucket_hash(py::handle self);
bool bucket_eq(py::handle self, py::handle other);
void buffer_init(py::handle self, py::handle op, py::handle virt, py::handle hierarchy);
// From here to `set_scanner_type` the lines repeat definitions in scanner.cpp, so a parameter
// changed there has to change here as well. A differing parameter list would quietly declare
// another overload, and the mistake would show up no earlier than the link.
void buffer_validate(py::handle buffer);
bool buffer_is_valid(py::handle buffer);
bool buffer_ghosts_match(py::handle buffer);
bool buffer_ghost_match(py::handle buffer, py::handle bucket);
py::object choose_name(py::handle data);
py::list scanner_load(py::handle self, py::handle roots, py::handle pattern);
py::object scanner_find_scope_root(py::handle self, py::handle path, py::handle ghost,
                                   py::handle scene_roots);
py::object scanner_find_scope_roots(py::handle self, py::handle scene_roots);
py::list scanner_filter(py::handle buckets);
py::list scanner_scan(py::handle self, py::handle roots);
py::object scanner_upload_buffer(py::handle self, py::handle append);
void scanner_reload_bucket(py::handle self, py::handle bucket);
py::object scanner_reload_buffer(py::handle self);
void set_scanner_type(py::handle cls);

}  // namespace scene

namespace {

using scene::detail::get;
using scene::detail::set;
using scene::detail::truthy;

// The doc texts are handed to `rt::Class` as they stand: the line breaks and leading spaces inside
// them are part of the string, not source layout.
constexpr const char* kSceneDoc =
    "The namespace contains classes to communicate\n    with the opened scene in dcc "
    "application.\n    ";
constexpr const char* kBufferDoc =
    "An interface class to operate with hierarchies\n        that loaded as data classes and "
    "embedded to the scene file.\n        ";
constexpr const char* kBucketDoc =
    "A data structure that contain hierarchy description\n            and some extra "
    "attributes to control its export and display.\n            ";
constexpr const char* kJointDoc =
    "A data class to describe a single item in the hierarchy data.\n\n            Args:\n"
    "                stamp (str): a pointer to the specific checklist\n"
    "                name (str): name of the object\n"
    "                path (str): path to the object in the scene\n"
    "                type (str): unified object type\n"
    "                children (list[DataJoint]): an array of the child items\n"
    "                icon (str): icon name\n"
    "                color (str): hex color\n            ";
constexpr const char* kScannerDoc =
    "A search & load interface for hierarchies\n        that match hierarchy pattern of the "
    "loaded project.\n        ";
constexpr const char* kQueryDoc = "An abstract class to get hierarchy info from the scene.";
constexpr const char* kOperatorDoc = "An abstract class to communicate with the scene.";
constexpr const char* kVirtualDoc =
    "A thread safe implementation of the scene query\n        that does not depend on a "
    "specific dcc api.\n        ";
constexpr const char* kLocationDoc = "A short description of the scene object.";

// The members of the buffer, by what they do with it (see scene/draft.h):
// - a reader reads what this thread sees of it (the buffer as last put in
//   place, or this thread's draft of it) and takes nothing;
// - a change takes the buffer for its length, as "Buffer Change" (`validate`,
//   which checks the buffer against the scene, as "Scan"): another thread's
//   change or scan meanwhile is refused at once, and so is this one while
//   another thread's runs. Refused, it logs the line and raises RuntimeError
//   with it. A change that runs host code between its steps (hooks, the scene
//   data) works on a draft of the list, put in place at its end, or on this
//   thread's draft; one that runs none between its steps (`add`, `remove`,
//   `rename`, `repath`, `sort`) changes what this thread sees in one step, and
//   a store (`update`) only the scene's copy;
// - a check of the snapshot (the buffer's `is_valid` and the `ghost_match`
//   family) takes the buffer as "Scan", as a scan does, and answers False when
//   refused, with the line logged.
enum How { kRead, kDirect, kChange, kCheck, kCheckedChange };

// Wraps a buffer function `f` in the locking its `How` asks for. The second parameter is a null
// pointer that is not read: it exists so that the compiler can deduce `A...` from the tuple's
// type. For `buffer_ghost_match(buffer, bucket)` the tuple holds two handles, the first is taken
// as `self` and `A` is the one that remains. A function whose first parameter is not a handle does
// not match and fails to compile.
template <How how, class F, class... A>
auto buffer_call_with(F f, std::tuple<py::handle, A...>*) {
  using R = typename rt::detail::Traits<F>::Result;
  // `f` is captured by value because the wrapper is registered with the class and outlives this
  // call.
  return [f](py::handle self, A... args) -> py::object {
    // Gives the paths below one result type: a void function answers None, and another result is
    // converted by `result_of`. It borrows `args` by reference, so it must not be kept beyond this
    // call.
    auto run = [&](py::handle on) -> py::object {
      if constexpr (std::is_void_v<R>) {
        f(on, args...);
        return py::none();
      } else {
        return rt::detail::result_of(f(on, args...));
      }
    };
    // Readers skip the turn altogether, so they are not refused while another thread scans.
    if constexpr (how == kRead) {
      return run(self);
    } else if constexpr (how == kCheck) {
      // The turn is a local, so it covers the whole check. `is_valid` calls `ghosts_match`, which
      // calls `ghost_match`, each by name and so through this wrapper again: three turns on one
      // buffer and one thread, nested. The checks depend on a turn letting in the thread that
      // already holds the buffer.
      turns::Turn turn(self, "Scan");
      if (turn.refused()) {
        turns::log_refusal(turn.holder(), turn.refusal(), self);
        // A refused check looks to the caller like one that did not hold; the logged line is what
        // tells the two apart.
        if constexpr (std::is_same_v<R, bool>) return py::bool_(false);
        return py::none();
      }
      return run(self);
    } else {
      // Unlike a check, a change has no answer that could mean "not done", so a refusal leaves
      // through an exception before `f` has touched anything.
      turns::Turn turn(self, how == kCheckedChange ? "Scan" : "Buffer Change");
      if (turn.refused()) scene::refuse_change(turn.holder(), turn.refusal(), self);
      scene::draft::Call call(self);
      // The turn alone does not stop a hook that a scan calls on its own thread, since that thread
      // already holds the buffer. This test does: a hook calling `buffer.add(...)` is refused,
      // while the scanner's own `add`, `sort` and `update` pass because `own_step` marks them.
      if (call.foreign()) scene::refuse_change("Scan", turns::Refusal::nested, self);
      scene::change_goes_on();
      // Three cases run without a new draft: a direct change, a change nested in one that already
      // drafts on this thread, and a buffer that cannot be drafted. In the nested case the outer
      // call puts the draft in place, so other threads do not see the inner call's half of the
      // work.
      if (how == kDirect || scene::draft::drafting(self) ||
          !scene::draft::draftable(self)) {
        return run(self);
      }
      scene::draft::Draft draft(self, scene::draft::Kind::change);
      py::object answer;
      try {
        answer = run(self);
      } catch (...) {
        // What the call did before it failed stays, as it would in place.
        try {
          // Putting the draft can fail too. That second Python error is caught and logged here so
          // that it does not replace the one the caller should see.
          draft.put();
        } catch (py::error_already_set& again) {
          log::caught(again);
        }
        // The inner handler has ended by now, so the bare `throw` passes on the exception of
        // `run`, not the logged one.
        throw;
      }
      // On success a failure to put the draft does reach the caller, since the change it asked for
      // is then not in place.
      draft.put();
      return answer;
    }
  };
}
template <How how, class F>
auto buffer_call(F f) {
  // `Args` is the tuple of the function's parameter types. The null pointer carries that type into
  // the deduction above, and no tuple is built.
  return buffer_call_with<how>(f, static_cast<typename rt::detail::Traits<F>::Args*>(nullptr));
}
template <class F>
auto reads(F f) {
  return buffer_call<kRead>(f);
}
template <class F>
auto direct(F f) {
  return buffer_call<kDirect>(f);
}
template <class F>
auto changes(F f) {
  return buffer_call<kChange>(f);
}
template <class F>
auto checks(F f) {
  return buffer_call<kCheck>(f);
}
template <class F>
auto checked_changes(F f) {
  return buffer_call<kCheckedChange>(f);
}

// Takes the flag by Python truth, so 1 or a non-empty text counts as True.
void buffer_clear_selected(py::handle self, py::handle selected) {
  scene::buffer_clear(self, truthy(selected));
}
void buffer_sort_root(py::handle self, py::handle root) {
  scene::buffer_sort(self, root);
}
// A copy, as `get()` answers: what the caller keeps neither changes with later
// calls nor changes the buffer.
py::object buffer_incompatibles(py::handle self) {
  // `PySequence_List` makes a new list whatever it is given, but a shallow one: the paths in it
  // are the same objects. `buffer_validate` passes `true` for the list it is going to change; here
  // it is just read.
  PyObject* copy = PySequence_List(scene::draft::incompatibles(self, false).ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}
bool buffer_is_match_of(py::handle self, py::handle joints) {
  return scene::buffer_is_match(self, joints);
}

void declare_buffer(rt::Class& outer) {
  rt::Class b(outer, "_Buffer", kBufferDoc);
  // `__init__` is registered bare, as are the static methods and the two decoders: they take no
  // turn and no draft.
  b.method("__init__", {"self", "operator", "virtual", "hierarchy"}, scene::buffer_init);
  b.method("__contains__", {"self", "bucket"}, reads(scene::buffer_contains));
  b.method("get", {"self"}, reads(scene::buffer_get));
  b.method("set", {"self", "data"}, changes(scene::buffer_set));
  b.method("add", {"self", "data"}, direct(scene::buffer_add));
  b.method("remove", {"self", "item"}, direct(scene::buffer_remove));
  b.method("load", {"self"}, changes(scene::buffer_load));
  b.method("rename", {"self", "source", "target"}, direct(scene::buffer_rename));
  b.method("repath", {"self", "source", "target"}, direct(scene::buffer_repath));
  b.method("clear", {"self", {"selected", py::bool_(false)}}, changes(buffer_clear_selected));
  b.method("_clear", {"self", "array"}, changes(scene::buffer_clear_buckets));
  b.method("erase", {"self"}, changes(scene::buffer_erase));
  b.method("update", {"self"}, direct(scene::buffer_update));
  b.method("sort", {"self", {"root", py::none()}}, direct(buffer_sort_root));
  b.method("exists", {"self"}, reads(scene::buffer_exists));
  // Searches the scene again and replaces the incompatibles. `is_valid` below reads that list
  // without computing it anew, so its answer on this point is as old as the last `validate`. When
  // the snapshot keeps being disturbed, `validate` gives up after its fourth try and raises.
  b.method("validate", {"self"}, checked_changes(scene::buffer_validate));
  b.property("incompatibles", reads(buffer_incompatibles));
  b.method("is_valid", {"self"}, checks(scene::buffer_is_valid));
  b.method("ghosts_match", {"self"}, checks(scene::buffer_ghosts_match));
  // Not a plain reader: for a ghost bucket it uploads the snapshot again from the tops above the
  // bucket's roots, replacing what a scan on another thread might be searching. A bucket without a
  // ghost answers True at once.
  b.method("ghost_match", {"self", "bucket"}, checks(scene::buffer_ghost_match));
  b.method("is_match", {"self", {"_array", py::none()}}, reads(buffer_is_match_of));
  b.method("get_path_groups", {"self"}, reads(scene::buffer_get_path_groups));
  b.static_method("get_roots", {"joint"}, scene::get_roots);
  b.method("get_checked", {"self"}, reads(scene::buffer_get_checked));
  b.static_method("encode", {"data"}, scene::encode);
  b.method("decode", {"self", "data"},
           [](py::handle, py::handle data) { return scene::decode(data); });
  b.method("_decode", {"self", "data"},
           [](py::handle, py::handle data) { return scene::decode_joint(data); });
  {
    rt::Class c(b, "DataBucket", kBucketDoc);
    c.method("__init__",
             {"self",
              "joint",
              {"name", py::none()},
              {"checked", py::bool_(true)},
              {"opened", py::bool_(true)}},
             scene::bucket_init);
    // Assigning `name` goes through `bucket_set_name`, while code that writes `_name` directly
    // skips whatever that setter does.
    c.property(
        "name", [](py::handle self) { return get(self, CORE_NAME("_name")); }, "text",
        scene::bucket_set_name);
    // `scanner_filter` uses buckets as dict keys, so hash and equality have to change together:
    // buckets that compare equal need equal hashes, or duplicates would survive a scan.
    c.method("__hash__", {"self"}, scene::bucket_hash);
    c.method("__eq__", {"self", "other"}, scene::bucket_eq);
    c.property("data", [](py::handle self) { return scene::bucket_data(self); });
    c.method("get_joints", {"self", {"joint", py::none()}},
             [](py::handle self, py::handle joint) { return scene::get_joints(self, joint); });
    scene::detail::g_bucket_type.set(c.end());
  }
  {
    rt::Class j(b, "DataJoint", kJointDoc);
    // The scanner's `Loader` makes joints without calling this `__init__`: it creates a bare
    // instance and sets the seven fields itself. A field added here must be added there too, or
    // scanned joints will lack it. `children` defaults to None because a list given as the default
    // would be one object shared between calls.
    j.method("__init__",
             {"self",
              {"stamp", py::str("")},
              {"name", py::str("")},
              {"path", py::str("|")},
              {"type", py::str("")},
              {"children", py::none()},
              {"icon", py::str("")},
              {"color", py::str("none")}},
             scene::joint_init);
    j.method("__hash__", {"self"}, scene::joint_hash);
    j.method("__eq__", {"self", "other"}, scene::joint_eq);
    j.property("data", [](py::handle self) { return scene::joint_data(self); });
    // `scanner_filter` calls this by name for a joint of another type, and goes straight to the
    // C++ test for a plain `DataJoint`.
    j.method("is_ghost", {"self"}, scene::joint_is_ghost);
    scene::detail::g_joint_type.set(j.end());
  }
  scene::detail::g_buffer_type.set(b.end());
}

void declare_scanner(rt::Class& outer) {
  rt::Class s(outer, "_Scanner", kScannerDoc);
  // The scanner functions find their partners under these attribute names. Here the operator is
  // `_op`, whereas the buffer and the snapshot keep theirs as `_operator`.
  s.method("__init__", {"self", "api", "operator", "virtual", "hierarchy", "buffer", "callbacks"},
           [](py::handle self, py::handle api, py::handle op, py::handle virt, py::handle hierarchy,
              py::handle buffer, py::handle callbacks) {
             set(self, CORE_NAME("_api"), api);
             set(self, CORE_NAME("_op"), op);
             set(self, CORE_NAME("_virtual"), virt);
             set(self, CORE_NAME("_hierarchy"), hierarchy);
             set(self, CORE_NAME("_buffer"), buffer);
             set(self, CORE_NAME("_callbacks"), callbacks);
           });
  // Answers None when the reload went through and False when it was refused. Both are falsy, so a
  // caller has to compare with False itself.
  s.method("reload_buffer", {"self"}, scene::scanner_reload_buffer);
  s.method("_reload_bucket", {"self", "bucket"}, scene::scanner_reload_bucket);
  // Answers True once a new result is in place. False covers a refusal, an empty selection, an
  // appended path that is already loaded, a logged search error and an empty result. In that last
  // case, without `append`, the erased draft is still put in place, so the buffer ends up empty.
  // Errors raised after the search are not turned into False; they reach the caller.
  s.method("upload_buffer", {"self", {"append", py::bool_(false)}}, scene::scanner_upload_buffer);
  s.method("_find_scope_roots", {"self", "scene_roots"}, scene::scanner_find_scope_roots);
  s.method("_find_scope_root", {"self", "path", "ghost", "scene_roots"},
           scene::scanner_find_scope_root);
  s.method("_scan", {"self", "roots"}, scene::scanner_scan);
  // `scanner_scan` calls the C++ filter directly, so overriding `_filter` in a subclass does not
  // change what `_scan` returns.
  s.method("_filter", {"self", "buckets"},
           [](py::handle, py::handle buckets) { return scene::scanner_filter(buckets); });
  // With `pattern` left at None this is a load from the top: the anchors are found again and, if
  // the pattern has a ghost, the joints found are wrapped in one ghost joint. With explicit scopes
  // neither happens and the joints come back as a flat list.
  s.method("_load", {"self", "roots", {"pattern", py::none()}}, scene::scanner_load);
  s.static_method("_choose_name", {"data"}, scene::choose_name);
  // `own_parts` compares a scanner's type with this one exactly. A subclass therefore leaves the
  // single-pass match and load, and has its `is_valid` and `_load` steps called by name.
  scene::set_scanner_type(s.end());
}

// The four queries by path, abstract on `cls`.
void abstract_queries(rt::Class& cls) {
  for (const char* name : {"object_exists", "get_type", "get_parent", "get_children"}) {
    cls.method(name, {"self", "path"}, [](py::handle, py::handle) { scene::not_implemented(); });
  }
}

void declare_operator(rt::Class& outer, py::handle query_op) {
  using scene::not_implemented;
  rt::Class o(outer, "Operator", kOperatorDoc, query_op);
  o.attr("TYPE_MAPPING", py::dict());
  o.property("type_mapping", [](py::handle self) { return get(self, CORE_NAME("_type_mapping")); });
  o.method("__init__", {"self"}, [](py::handle self) {
    // Read through the instance, so a host subclass that defines its own `TYPE_MAPPING` has it
    // picked up here. A subclass with its own `__init__` must call this one, since `map_type`
    // relies on `_type_mapping`.
    py::object table = get(self, CORE_NAME("TYPE_MAPPING"));
    set(self, CORE_NAME("_type_mapping"), type_mapping::make(table));
  });
  o.method("map_type", {"self", "name"}, [](py::handle self, py::handle name) {
    return type_mapping::get(get(self, CORE_NAME("_type_mapping")), name);
  });
  abstract_queries(o);
  // `upload_buffer` uses one answer several times: it tests its truth, walks it when appending and
  // later spreads it into `select` to restore the selection. A one-shot iterator would be used up
  // by then, so a host should return a list or tuple.
  o.method("get_selection", {"self"}, [](py::handle) { not_implemented(); });
  o.method("get_selection_roots", {"self"}, [](py::handle) { not_implemented(); });
  // The star gathers the paths into the second handle. The scanner spreads its list when calling,
  // so three selected paths arrive as three positional arguments.
  o.method("select", {"self", "*paths"}, [](py::handle, py::handle) { not_implemented(); });
  o.static_method("selection_manager", {}, []() { not_implemented(); });
  o.method("register_scene_opened_callback", {"self", "function"},
           [](py::handle, py::handle) { not_implemented(); });
  o.method("register_shutdown_callback", {"self", "function"},
           [](py::handle, py::handle) { not_implemented(); });
  o.method("delete_callbacks", {"self"}, [](py::handle) { not_implemented(); });
  o.method("export",
           {"self",
            "roots",
            "file_path",
            "type",
            "args",
            {"automatic_uv", py::bool_(false)},
            {"triangulate", py::bool_(false)},
            {"reset_xforms", py::bool_(false)}},
           [](py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle,
              py::handle) { not_implemented(); });
  o.method("get_current_file", {"self"}, [](py::handle) { not_implemented(); });
  o.method("directory_dialog", {"self", {"starting", py::str("~")}, {"caption", py::str("")}},
           [](py::handle, py::handle, py::handle) { not_implemented(); });
  o.method(
      "file_dialog",
      {"self", {"starting", py::str("~")}, {"caption", py::str("")}, {"file_filter", py::str("")}},
      [](py::handle, py::handle, py::handle, py::handle) { not_implemented(); });
  o.method("query_filedata", {"self"}, [](py::handle) { not_implemented(); });
  o.method("embed_filedata", {"self", "data"}, [](py::handle, py::handle) { not_implemented(); });
  o.method("erase_filedata", {"self"}, [](py::handle) { not_implemented(); });
  // A load calls this for the children before their parent and ignores the answer. The same joint
  // can be announced twice: when a scan that had erased the buffer fails, the trees still in the
  // buffer are announced again.
  o.method("postscript_scan_append", {"self", "joint"},
           [](py::handle, py::handle) { not_implemented(); });
  o.method("postscript_scan_remove", {"self", "joint"},
           [](py::handle, py::handle) { not_implemented(); });
  o.static_method("name_from_path", {"path"}, scene::name_from_path);
  scene::detail::g_operator_type.set(o.end());
}

void declare_virtual(rt::Class& outer, py::handle query_op) {
  rt::Class v(outer, "_Virtual", kVirtualDoc, query_op);
  v.method("__init__", {"self", "operator"}, [](py::handle self, py::handle op) {
    // `py::dict()` is evaluated on each pass of the loop, so the five tables are five separate
    // dicts.
    for (py::handle table : {CORE_NAME("_exists"), CORE_NAME("_name"), CORE_NAME("_type"),
                             CORE_NAME("_parent"), CORE_NAME("_children")}) {
      set(self, table, py::dict());
    }
    set(self, CORE_NAME("_operator"), op);
  });
  v.method("offload", {"self"}, scene::offload);
  // For a snapshot of another type the scanner calls `upload` by name with the roots alone, so an
  // override must keep `clear` optional.
  v.method("upload", {"self", "roots", {"clear", py::bool_(true)}},
           [](py::handle self, py::handle roots, py::handle clear) {
             scene::upload(self, roots, truthy(clear));
           });
  // These four replace the raising versions inherited from `_QueryOp`, so the snapshot answers the
  // same path queries as a host operator.
  v.method("object_exists", {"self", "path"}, scene::object_exists);
  v.method("get_type", {"self", "path"}, scene::get_type);
  v.method("get_parent", {"self", "path"}, scene::get_parent);
  v.method("get_children", {"self", "path"}, scene::get_children);
  v.method("get_locations", {"self", "roots"}, scene::get_locations);
  {
    rt::Class l(v, "_Location", kLocationDoc);
    // A falsy `children` becomes a new list: None turns into `[]`, and an empty list passed in is
    // not kept, so later appends to it do not show here.
    l.method("__init__", {"self", "name", "path", "type", "children"},
             [](py::handle self, py::handle name, py::handle path, py::handle type,
                py::handle children) {
               set(self, CORE_NAME("name"), name);
               set(self, CORE_NAME("path"), path);
               set(self, CORE_NAME("type"), type);
               set(self, CORE_NAME("children"), truthy(children) ? children : py::list());
             });
    l.method("__hash__", {"self"}, [](py::handle self) {
      Py_hash_t h = PyObject_Hash(get(self, CORE_NAME("path")).ptr());
      // `PyObject_Hash` reports failure as -1, for instance when the path is an unhashable list.
      if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
      return py::int_(static_cast<Py_ssize_t>(h));
    });
    // Like the hash, this looks at the path alone: two locations at `|a` with different children
    // are equal and count as one in a set. Anything that is not a location compares as False.
    l.method("__eq__", {"self", "other"}, [](py::handle self, py::handle other) -> py::object {
      if (!scene::detail::is_instance(other, scene::location_type())) return py::bool_(false);
      PyObject* r = PyObject_RichCompare(get(self, CORE_NAME("path")).ptr(),
                                         get(other, CORE_NAME("path")).ptr(), Py_EQ);
      if (!r) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(r);
    });
    scene::detail::g_location_type.set(l.end());
  }
  scene::detail::g_virtual_type.set(v.end());
}

}  // namespace

void declare_scene(rt::Module& m) {
  rt::Class s(m, "Scene", kSceneDoc);
  declare_buffer(s);
  declare_scanner(s);
  {
    // This block has to come before the operator and the snapshot are declared, because both look
    // up `_QueryOp` in the namespace to use it as their base.
    rt::Class q(s, "_QueryOp", kQueryDoc);
    abstract_queries(q);
    q.end();
  }
  // Both bases are the class bound to `_QueryOp` in the namespace at this point.
  declare_operator(s, s.ns()["_QueryOp"]);
  declare_virtual(s, s.ns()["_QueryOp"]);
  s.end();
}

}  // namespace core
