/*
 * Builds Python functions, properties and classes and stores them in a namespace dict, as running
 * a module or class body would. A module scope uses the module's own dict both as namespace and as
 * its functions' globals; a class scope fills a fresh dict but shares the outer globals. The type
 * is created only by end(), which copies that dict, so members must be declared before it, and the
 * outer scope must still be alive then.
 */
#include "core/runtime/declare.h"

namespace core::rt {

Scope::Scope(py::dict ns, py::dict globals, std::string prefix)
    : ns_(std::move(ns)), globals_(std::move(globals)), prefix_(std::move(prefix)) {}

py::object Scope::make_fn(std::string_view name, const Params& params, std::unique_ptr<Body> b,
                          const char* doc) {
  std::string qualname = prefix_ + std::string(name);
  return make_function(name, qualname, params, std::move(b), doc, globals_);
}

py::object Scope::bind(std::string_view name, py::object value) {
  ns_[py::str(std::string(name))] = value;
  return value;
}

void Scope::attr(std::string_view name, py::handle value) {
  bind(name, py::reinterpret_borrow<py::object>(value));
}

py::object Scope::wrap_static(py::object f) {
  PyObject* wrapped = PyStaticMethod_New(f.ptr());
  if (!wrapped) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(wrapped);
}

py::object Scope::wrap_class(py::object f) {
  PyObject* wrapped = PyClassMethod_New(f.ptr());
  if (!wrapped) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(wrapped);
}

py::object Scope::make_property(py::object getter, py::object setter) {
  py::handle property_type(reinterpret_cast<PyObject*>(&PyProperty_Type));
  py::object prop = property_type(getter);
  // The setter call returns a new property and leaves the first unchanged, so its result has to be
  // kept.
  if (setter) prop = prop.attr("setter")(setter);
  return prop;
}

// PyModule_GetDict returns a borrowed reference, so each member takes a reference of its own.
Module::Module(py::handle module)
    : Scope(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr())),
            py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr())), "") {}

py::object Module::import(const char* name) {
  py::object mod = py::module_::import(name);
  attr(name, mod);
  return mod;
}

py::object Module::from_import(const char* module, const char* name) {
  py::object value = py::module_::import(module).attr(name);
  attr(name, value);
  return value;
}

Class::Class(Scope& outer, std::string_view name, const char* doc, py::handle base)
    : Scope(py::dict(), outer.globals(), outer.qualname_prefix() + std::string(name) + "."),
      outer_(outer),
      name_(name),
      qualname_(outer.qualname_prefix() + std::string(name)),
      base_(py::reinterpret_borrow<py::object>(
          base ? base : py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))) {
  // type() reads these from the namespace. In a scope with prefix "A.", class "B" gets the
  // qualified name "A.B", and its method "f" gets "A.B.f".
  attr("__module__", py::str("core"));
  attr("__qualname__", py::str(qualname_));
  if (doc) attr("__doc__", py::str(doc));
}

py::object Class::end() {
  py::handle type(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(py::str(name_), py::make_tuple(base_), ns());
  outer_.attr(name_, cls);
  return cls;
}

// The new reference is taken and stored before the old one is dropped: the drop may run a
// finalizer that reads this holder, and both may be the same object.
void Held::set(py::handle h) {
  PyObject* old = ptr_;
  ptr_ = h.inc_ref().ptr();
  Py_XDECREF(old);
}

// The caller keeps this reference for good, which lets CORE_NAME store a bare pointer in a static.
// If this throws, that static stays uninitialised and the next use tries again.
PyObject* intern_leaked(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;
}

}  // namespace core::rt
