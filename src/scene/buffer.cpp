// The scene buffer: the list of buckets, its stored copy in the scene file and
// the announcements of the joints that leave it.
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
using detail::get;
using detail::Next;
using detail::set;
using detail::truthy;

namespace {

py::object data_of(py::handle buffer) {
  return get(buffer, CORE_NAME("_data"));
}
py::object operator_of(py::handle buffer) {
  return get(buffer, CORE_NAME("_operator"));
}

py::list copy_list(py::handle seq) {
  PyObject* copy = PySequence_List(seq.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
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

// Sorts every children list below `root`, deepest lists first, then `root`
// itself: the order in which a recursive sort would finish them.
void sort_tree(py::handle root) {
  detail::walk_tree(
      root, py::handle(),
      [](py::handle joint) -> Next { return {get(joint, CORE_NAME("children"))}; }, sort_by_name);
}

[[noreturn]] void not_text(const char* what, py::handle value) {
  PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

}  // namespace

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
  return copy_list(data_of(buffer));
}

void buffer_set(py::handle buffer, py::handle buckets) {
  buffer_clear_buckets(buffer, copy_list(data_of(buffer)));
  buffer_add(buffer, buckets);
}

void buffer_add(py::handle buffer, py::handle buckets) {
  call_method(data_of(buffer), CORE_NAME("extend"), buckets);
}

void buffer_remove(py::handle buffer, py::handle bucket) {
  call_method(data_of(buffer), CORE_NAME("remove"), bucket);
}

void buffer_load(py::handle buffer) {
  draft::reads_store(buffer);
  py::object raw = call_method(operator_of(buffer), CORE_NAME("query_filedata"));
  py::list buckets = decode(raw);
  buffer_set(buffer, buckets);
}

void buffer_update(py::handle buffer) {
  py::object op = operator_of(buffer);
  draft::store(
      buffer, [](py::handle view) { return encode(data_of(view)); },
      [&](const py::list& records) {
        call_method(op, CORE_NAME("erase_filedata"));
        call_method(op, CORE_NAME("embed_filedata"), records);
      });
}

void buffer_erase(py::handle buffer) {
  if (draft::defers_erase(buffer)) {
    draft::want_erase(buffer);
  } else {
    draft::erased(buffer);
    call_method(operator_of(buffer), CORE_NAME("erase_filedata"));
  }
  // The snapshot that another thread's scan or check builds is left to it.
  if (turns::free_for_me(draft::real(buffer))) {
    call_method(get(buffer, CORE_NAME("_virtual")), CORE_NAME("offload"));
  }
  buffer_clear_buckets(buffer, copy_list(data_of(buffer)));
  empty_in_place(get(buffer, CORE_NAME("_incompatibles")));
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
    buffer_remove(buffer, bucket);
    Cursor joints(joints_of(bucket));
    py::object joint;
    while (joints.next(joint)) call_method(op, CORE_NAME("postscript_scan_remove"), joint);
  }
}

void buffer_rename(py::handle buffer, py::handle source, py::handle target) {
  py::object from = text::to_str(source);
  py::object to = text::to_str(target);
  Cursor cursor(data_of(buffer));
  py::object bucket;
  while (cursor.next(bucket)) {
    py::object name = get(bucket, CORE_NAME("name"));
    int found = PySequence_Contains(name.ptr(), from.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) continue;
    set(bucket, CORE_NAME("name"), call_method(name, CORE_NAME("replace"), from, to));
  }
}

void buffer_repath(py::handle buffer, py::handle source, py::handle target) {
  // `source` is replaced only as the leading part of a path that ends on a
  // component boundary: the path equals it or goes on with "|" or "/".
  py::object from = text::to_str(source);
  py::object to = text::to_str(target);
  const bool text_source = PyUnicode_Check(from.ptr());
  if (text_source && PyUnicode_GET_LENGTH(from.ptr()) == 0) return;
  Cursor buckets(data_of(buffer));
  py::object bucket;
  while (buckets.next(bucket)) {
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
      set(joint, CORE_NAME("path"), py::reinterpret_steal<py::object>(joined));
    }
  }
}

void buffer_sort(py::handle buffer, py::handle root) {
  if (root && !root.is_none()) {
    sort_tree(root);
    return;
  }
  Cursor cursor(data_of(buffer));
  py::object bucket;
  while (cursor.next(bucket)) {
    sort_tree(get(get(bucket, CORE_NAME("joint")), CORE_NAME("children")));
  }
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
    return {get(joint, CORE_NAME("children"))};
  };
  return detail::walk_tree(top, py::handle(), enter, detail::no_leave);
}

}  // namespace core::scene
