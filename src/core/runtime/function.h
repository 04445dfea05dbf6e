// The module's function type: a C++ body behind an object that binds its
// arguments, introspects and binds as a method exactly like a Python function.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace core::rt {

namespace py = pybind11;

// One parameter: its name ("*args" / "**kwargs" mark the collectors) and its
// default, if any. The default object is made once and serves every call.
struct Param {
  std::string name;
  py::object value;

  Param(const char* n) : name(n) {}  // NOLINT: implicit, so parameter lists read as lists
  Param(const char* n, py::object v) : name(n), value(std::move(v)) {}
};
using Params = std::vector<Param>;

// The C++ side of a function: receives one borrowed object per slot (the
// parameters in order, then the `*` tuple, then the `**` dict).
class Body {
 public:
  explicit Body(std::size_t arity) : arity_(arity) {}
  virtual ~Body() = default;
  virtual py::object call(PyObject* const* slots) = 0;
  std::size_t arity() const { return arity_; }

 private:
  std::size_t arity_;
};

namespace detail {

template <class T>
struct Traits : Traits<decltype(&T::operator())> {};
template <class R, class... A>
struct Traits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct Traits<R(A...)> : Traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) const> : Traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...)> : Traits<R (*)(A...)> {};

template <class T>
auto slot_as(PyObject* p) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, py::handle>) {
    return py::handle(p);
  } else {
    static_assert(std::is_base_of_v<py::object, D>, "a body takes py::handle or py::object kinds");
    return py::reinterpret_borrow<D>(p);
  }
}

template <class R>
py::object result_of(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (std::is_base_of_v<py::object, D>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<D, py::handle>) {
    return py::reinterpret_borrow<py::object>(r);
  } else if constexpr (std::is_convertible_v<D, py::object>) {  // attribute and item accessors
    return py::object(std::forward<R>(r));
  } else {
    return py::cast(std::forward<R>(r));
  }
}

template <class F>
class TypedBody final : public Body {
 public:
  explicit TypedBody(F f) : Body(Traits<F>::arity), f_(std::move(f)) {}
  py::object call(PyObject* const* slots) override {
    return invoke(slots, std::make_index_sequence<Traits<F>::arity>());
  }

 private:
  template <std::size_t... I>
  py::object invoke(PyObject* const* slots, std::index_sequence<I...>) {
    using Args = typename Traits<F>::Args;
    if constexpr (std::is_void_v<typename Traits<F>::Result>) {
      f_(slot_as<std::tuple_element_t<I, Args>>(slots[I])...);
      return py::none();
    } else {
      return result_of(f_(slot_as<std::tuple_element_t<I, Args>>(slots[I])...));
    }
  }
  F f_;
};

}  // namespace detail

// Wraps a function pointer or a lambda whose parameters are py::handle or
// py::object kinds, one per slot.
template <class F>
std::unique_ptr<Body> body(F f) {
  if constexpr (std::is_function_v<F>) {
    return std::make_unique<detail::TypedBody<F*>>(f);
  } else {
    return std::make_unique<detail::TypedBody<F>>(std::move(f));
  }
}

// Makes a function object. `globals` is the module's namespace.
py::object make_function(std::string_view name, std::string_view qualname, const Params& params,
                         std::unique_ptr<Body> body, const char* doc, py::handle globals);

bool is_function(py::handle obj);

// Calls of module functions under way on this thread.
unsigned calls_under_way();

// Sets the Python error that a C++ exception other than error_already_set
// stands for: a pybind11 built-in exception its own, bad_alloc MemoryError,
// any other SystemError with its text.
void set_error(const std::exception& e);

// The function type itself (for tests and introspection).
py::handle function_type();

}  // namespace core::rt
