/*
 * Takes a snapshot of a class and later compares the class with it. remember() has to run first:
 * it records slots, dict sizes and looked-up members, then calls verify(). That stores its verdict
 * with the type's version tag, which unchanged() compares before reusing the verdict.
 */
#include "core/runtime/unchanged.h"

#include <stdexcept>

namespace core::rt {

namespace {

// Takes a reference that is not given back; null passes through, as a lookup may find nothing.
PyObject* held(PyObject* object) {
  Py_XINCREF(object);
  return object;
}

}  // namespace

void Unchanged::remember(py::handle type) {
  if (!PyType_Check(type.ptr())) throw std::logic_error("Unchanged::remember: not a class");
  type_ = reinterpret_cast<PyTypeObject*>(held(type.ptr()));
  mro_ = held(type_->tp_mro);
  new_ = type_->tp_new;
  getattro_ = type_->tp_getattro;
  setattro_ = type_->tp_setattro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro_); ++i) {
    PyObject* cls = PyTuple_GET_ITEM(mro_, i);
    if (cls == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    sizes_.emplace_back(cls, PyDict_Size(dict));
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &name, &value)) {
      // Looked up through the whole order, not taken from this dict, so an overridden base member
      // is recorded with the overriding value, as verify() will see it.
      members_.emplace_back(held(name), held(_PyType_Lookup(type_, name)));
    }
  }
  verify();
}

unsigned int Unchanged::current_tag() const {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
  if (!PyType_HasFeature(type_, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
  return type_->tp_version_tag;
}

bool Unchanged::verify() {
  bool same = Py_TYPE(reinterpret_cast<PyObject*>(type_)) == &PyType_Type &&
              type_->tp_mro == mro_ && type_->tp_new == new_ && type_->tp_getattro == getattro_ &&
              type_->tp_setattro == setattro_;
  for (const auto& [cls, size] : sizes_) {
    if (!same) break;
    same = PyDict_Size(reinterpret_cast<PyTypeObject*>(cls)->tp_dict) == size;
  }
  // The interpreter's own lookup, answered from its attribute cache; it also
  // gives the type a version when it has none.
  for (const auto& [name, value] : members_) {
    if (!same) break;
    same = _PyType_Lookup(type_, name) == value;
  }
  // Read after the lookups, which may have just given the type its version; an earlier read could
  // store 0.
  tag_ = current_tag();
  verdict_ = same;
  return same;
}

}  // namespace core::rt
