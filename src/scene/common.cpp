#include "scene/common.h"

#include "core/runtime/library.h"
#include "scene/scene.h"

namespace core::scene {

namespace detail {

rt::Held g_operator_type;
rt::Held g_virtual_type;
rt::Held g_location_type;
rt::Held g_buffer_type;
rt::Held g_bucket_type;
rt::Held g_joint_type;

py::object mapping_get(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  return call_method(mapping, CORE_NAME("get"), key, fallback);
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
  int failed = PyDict_CheckExact(mapping.ptr())
                   ? PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr())
                   : PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr());
  if (failed < 0) throw py::error_already_set();
}

py::list list_of(py::handle seq) {
  PyObject* copy = PySequence_List(seq.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

PyObject* plain_dict(py::handle obj) {
  PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
  if (!dict || !*dict || !PyDict_CheckExact(*dict)) return nullptr;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(*dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return nullptr;
  }
  return *dict;
}

namespace {

// Whether every class of the method resolution order of `type` has a
// dictionary whose keys are all exact texts, so that looking a name up in
// the class (`_PyType_Lookup`) compares nothing that could run code. A class
// made by `type(name, bases, namespace)` may hold any key a plug-in gave it.
// The answer is kept for a few classes while their version tag stands (any
// change of a class, or of a class it derives from, drops the tag).
bool plain_class(PyTypeObject* type) {
  struct Known {
    PyTypeObject* type;
    unsigned int tag;
  };
  static Known known[8] = {};  // under the GIL
  static unsigned next = 0;
  const bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
  if (tagged) {
    for (const Known& k : known) {
      if (k.type == type && k.tag == type->tp_version_tag) return true;
    }
  }
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_CheckExact(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro, i);
    if (!PyType_Check(base)) return false;
    PyObject* dict = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
    if (!dict || !PyDict_CheckExact(dict)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
    }
  }
  if (tagged) known[next++ % 8] = Known{type, type->tp_version_tag};
  return true;
}

}  // namespace

// Whether `obj.name = value` only stores into the instance dictionary: the
// class sets attributes the usual way and has no descriptor of its own that
// takes the name (a property). Looks at the classes only, runs no code: a
// class whose dictionary holds a key other than an exact text is not plain.
bool plain_field(py::handle obj, py::handle name) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (type->tp_setattro != PyObject_GenericSetAttr) return false;
  if (!PyUnicode_CheckExact(name.ptr()) || !plain_class(type)) return false;
  PyObject* found = _PyType_Lookup(type, name.ptr());
  return !found || !Py_TYPE(found)->tp_descr_set;
}

void set_field(py::handle obj, py::handle name, py::handle value, std::vector<py::object>& hold) {
  PyObject* dict = PyUnicode_CheckExact(name.ptr()) && plain_field(obj, name) ? plain_dict(obj)
                                                                               : nullptr;
  if (!dict) {
    set(obj, name, value);
    return;
  }
  // Neither the look-up nor the store compares anything but exact texts; the
  // value the field held stays alive in `hold`, so no finalizer runs here.
  PyObject* old = PyDict_GetItemWithError(dict, name.ptr());
  if (old) hold.push_back(py::reinterpret_borrow<py::object>(old));
  if (!old && PyErr_Occurred()) throw py::error_already_set();
  if (PyDict_SetItem(dict, name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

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

bool same_order(py::handle a, py::handle b) {
  const Py_ssize_t n = PyList_GET_SIZE(b.ptr());
  if (!PyList_CheckExact(a.ptr()) || PyList_GET_SIZE(a.ptr()) != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyList_GET_ITEM(a.ptr(), i) != PyList_GET_ITEM(b.ptr(), i)) return false;
  }
  return true;
}

bool order_plainly(const Order& order, bool back) {
  const py::list& from = back ? order.after : order.before;
  const py::list& to = back ? order.before : order.after;
  if (!PyList_CheckExact(order.list.ptr()) || !same_order(order.list, from)) return false;
  if (PyList_SetSlice(order.list.ptr(), 0, PY_SSIZE_T_MAX, to.ptr()) < 0) {
    throw py::error_already_set();
  }
  return true;
}

py::object new_instance(py::handle cls) {
  static PyObject* const empty = PyTuple_New(0);
  if (!empty) throw py::error_already_set();
  PyObject* made =
      PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), empty, nullptr);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

py::object tuple_hash(std::initializer_list<py::handle> items) {
  py::tuple t(items.size());
  std::size_t i = 0;
  for (py::handle item : items) t[i++] = item;
  Py_hash_t h = PyObject_Hash(t.ptr());
  if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
  return py::int_(static_cast<Py_ssize_t>(h));
}

void raise_cycle(const char* what) {
  PyErr_SetString(PyExc_RecursionError, what);
  throw py::error_already_set();
}

Cursor::Cursor(py::handle seq) : seq_(py::reinterpret_borrow<py::object>(seq)) {
  list_ = PyList_CheckExact(seq.ptr());
  if (!list_) iter_ = rt::iterate(seq);
}

bool Cursor::next(py::object& item) {
  if (list_) {
    if (index_ >= PyList_GET_SIZE(seq_.ptr())) return false;
    item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq_.ptr(), index_++));
    return true;
  }
  return rt::next_item(iter_, item);
}

}  // namespace detail

py::handle operator_type() {
  return detail::g_operator_type.get();
}
py::handle virtual_type() {
  return detail::g_virtual_type.get();
}
py::handle location_type() {
  return detail::g_location_type.get();
}
py::handle buffer_type() {
  return detail::g_buffer_type.get();
}
py::handle bucket_type() {
  return detail::g_bucket_type.get();
}
py::handle joint_type() {
  return detail::g_joint_type.get();
}

void not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

}  // namespace core::scene
