// Declaring the module's surface: a class body or the module body is a Scope in
// which members are defined one line each, in definition order, with their kind,
// parameter list and C++ body. Classes are made by the interpreter's `type`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/runtime/access.h"
#include "core/runtime/function.h"

namespace core::rt {

namespace py = pybind11;

class Scope {
 public:
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // A plain function: a method in a class body, a module function in the module.
  template <class F>
  py::object method(std::string_view name, const Params& params, F f, const char* doc = nullptr) {
    return bind(name, make_fn(name, params, body(std::move(f)), doc));
  }
  template <class F>
  py::object function(std::string_view name, const Params& params, F f, const char* doc = nullptr) {
    return method(name, params, std::move(f), doc);
  }
  template <class F>
  py::object static_method(std::string_view name, const Params& params, F f,
                           const char* doc = nullptr) {
    return bind(name, wrap_static(make_fn(name, params, body(std::move(f)), doc)));
  }
  // `params` names the receiver (`cls`) first.
  template <class F>
  py::object class_method(std::string_view name, const Params& params, F f,
                          const char* doc = nullptr) {
    return bind(name, wrap_class(make_fn(name, params, body(std::move(f)), doc)));
  }
  // A read-only property; the getter takes the receiver only.
  template <class F>
  py::object property(std::string_view name, F getter, const char* doc = nullptr) {
    return bind(name,
                make_property(make_fn(name, {"self"}, body(std::move(getter)), doc), py::object()));
  }
  // A property whose setter takes the receiver and `value_name`.
  template <class G, class S>
  py::object property(std::string_view name, G getter, const char* value_name, S setter,
                      const char* doc = nullptr) {
    py::object get = make_fn(name, {"self"}, body(std::move(getter)), doc);
    py::object set = make_fn(name, {"self", value_name}, body(std::move(setter)), nullptr);
    return bind(name, make_property(get, set));
  }
  // `__new__`: `params` names the class (`cls`) first.
  template <class F>
  py::object constructor(const Params& params, F f) {
    return bind("__new__", wrap_static(make_fn("__new__", params, body(std::move(f)), nullptr)));
  }
  // A class attribute (or module-level value), evaluated now.
  void attr(std::string_view name, py::handle value);

  const py::dict& ns() const { return ns_; }
  const py::dict& globals() const { return globals_; }
  const std::string& qualname_prefix() const { return prefix_; }

 protected:
  Scope(py::dict ns, py::dict globals, std::string prefix);
  ~Scope() = default;

 private:
  py::object make_fn(std::string_view name, const Params& params, std::unique_ptr<Body> b,
                     const char* doc);
  py::object bind(std::string_view name, py::object value);
  static py::object wrap_static(py::object f);
  static py::object wrap_class(py::object f);
  static py::object make_property(py::object getter, py::object setter);

  py::dict ns_;
  py::dict globals_;
  std::string prefix_;
};

// The module body: binds names in the module's namespace, in order.
class Module : public Scope {
 public:
  explicit Module(py::handle module);
  // `import name`: binds the module under its name and returns it.
  py::object import(const char* name);
  // `from module import name`.
  py::object from_import(const char* module, const char* name);
};

// A class statement. Members are declared on it; end() makes the class with
// `type(name, (base,), namespace)` and binds it in the enclosing scope.
class Class : public Scope {
 public:
  Class(Scope& outer, std::string_view name, const char* doc = nullptr, py::handle base = {});
  py::object end();
  const std::string& qualname() const { return qualname_; }

 private:
  Scope& outer_;
  std::string name_;
  std::string qualname_;
  py::object base_;
};

// A process-wide reference that is deliberately never released, so that no
// destructor runs after the interpreter has gone. Rebinding releases the old one.
class Held {
 public:
  constexpr Held() = default;
  void set(py::handle h);
  py::handle get() const { return ptr_; }
  PyObject* ptr() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  PyObject* ptr_ = nullptr;
};

// The value of `held`, made by `make()` at its first use. Making it may run
// Python code (an allocation may collect garbage, which runs finalizers, or a
// thread switch may come), which may ask for it again: each asker then makes
// its own, and the first one made is kept. A function-local static whose
// initialiser runs Python code would wait for itself there instead.
template <class F>
py::handle made_once(Held& held, F&& make) {
  if (!held) {
    py::object made = std::forward<F>(make)();
    if (!held) held.set(made);
  }
  return held.get();
}

// `isinstance(value, cls)` for a held class: false while it is not bound.
inline bool is_instance(py::handle value, const Held& cls) {
  return is_instance(value, cls.get());
}

// `f(arg)` for a held callable.
inline py::object call1(const Held& f, py::handle arg) {
  return call1(f.get(), arg);
}

// An interned text that lives for the process.
PyObject* intern_leaked(const char* text);

}  // namespace core::rt

// An interned attribute name, made on first use at this site.
#define CORE_NAME(text)                                                \
  ([]() -> ::pybind11::handle {                                        \
    static PyObject* const interned = ::core::rt::intern_leaked(text); \
    return interned;                                                   \
  }())
