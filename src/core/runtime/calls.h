// Every call that the module makes into Python, and so every call into code of
// the plug-in (a check and its members, a host method, the selection manager
// and its `__enter__`/`__exit__`, the host's exporter and log handlers, an
// event handler, an environment method), goes through rt::into_python
// (interpreter.h): a thread that the interpreter ends inside the callee while
// it finalises waits there for the process to end, and our frames above it are
// never unwound without the GIL. There are two ways to make a call, each kept
// on that path in one place:
// - pybind11's call syntax (`f(args...)`, `obj.attr("name")(args...)`) ends in
//   the argument collectors' `call`, specialised below for every return value
//   policy. The build includes this header ahead of every unit (CMakeLists.txt),
//   so no unit can reach pybind11's own version;
// - the C API's calls (the PyObject_Call and PyObject_Vectorcall families) are
//   made through the helpers below; tests/test_calls_into_python.py fails on any
//   such call in the sources that is not made inside into_python.
// Code that runs without a call of ours (a property read, `__eq__`, `__hash__`,
// `__del__`, an iterator) is outside this path.
#pragma once

#include <pybind11/pybind11.h>

#include "core/runtime/interpreter.h"

namespace core::rt {

// A new reference from a call, or the call's error raised.
inline pybind11::object called(PyObject* r) {
  if (!r) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(r);
}

// `callable(*args, **kwargs)`; a new reference, or null with the error set.
inline PyObject* call_object(PyObject* callable, PyObject* args, PyObject* kwargs) {
  return into_python([&] { return PyObject_Call(callable, args, kwargs); });
}

// PyObject_Vectorcall on the same terms.
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) {
  return into_python([&] { return PyObject_Vectorcall(callable, args, nargsf, kwnames); });
}

// PyObject_VectorcallMethod on the same terms: `args[0]` is the receiver.
inline PyObject* vectorcall_method(PyObject* name, PyObject* const* args, std::size_t nargsf,
                                   PyObject* kwnames) {
  return into_python([&] { return PyObject_VectorcallMethod(name, args, nargsf, kwnames); });
}

}  // namespace core::rt

#define CORE_CALLS_THROUGH_INTO_PYTHON(POLICY)                                                \
  namespace pybind11::detail {                                                                \
  template <>                                                                                 \
  inline object simple_collector<return_value_policy::POLICY>::call(PyObject* ptr) const {    \
    return ::core::rt::called(::core::rt::call_object(ptr, m_args.ptr(), nullptr));           \
  }                                                                                           \
  template <>                                                                                 \
  inline object unpacking_collector<return_value_policy::POLICY>::call(PyObject* ptr) const { \
    return ::core::rt::called(::core::rt::call_object(ptr, m_args.ptr(), m_kwargs.ptr()));    \
  }                                                                                           \
  }

CORE_CALLS_THROUGH_INTO_PYTHON(automatic)
CORE_CALLS_THROUGH_INTO_PYTHON(automatic_reference)
CORE_CALLS_THROUGH_INTO_PYTHON(take_ownership)
CORE_CALLS_THROUGH_INTO_PYTHON(copy)
CORE_CALLS_THROUGH_INTO_PYTHON(move)
CORE_CALLS_THROUGH_INTO_PYTHON(reference)
CORE_CALLS_THROUGH_INTO_PYTHON(reference_internal)

#undef CORE_CALLS_THROUGH_INTO_PYTHON
