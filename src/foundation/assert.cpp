// `_Assert`: the tests of outside objects and the cleaning of JSON data.
#include <initializer_list>

#include "core/runtime/access.h"
#include "core/runtime/library.h"
#include "core/surface.h"
#include "foundation/asserts.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/naming.h"

namespace core {

namespace asserts {

namespace {

// The answer of outside code. An ordinary exception (`Exception` and its
// subclasses) is logged and gives an empty object; interrupts pass through.
py::object outside(PyObject* result) {
  if (result) return py::reinterpret_steal<py::object>(result);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  py::error_already_set e;
  log::caught(e);
  return py::object();
}

// Whether the attribute can be read; an ordinary failure counts as absence and
// is not logged.
bool readable(py::handle object, py::handle name) {
  PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
  if (value) {
    Py_DECREF(value);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

py::object read(py::handle object, py::handle name) {
  return outside(PyObject_GetAttr(object.ptr(), name.ptr()));
}

py::object call(py::handle function) {
  return outside(rt::into_python([&] { return PyObject_CallNoArgs(function.ptr()); }));
}

py::object call(py::handle function, py::handle argument) {
  return outside(
      rt::into_python([&] { return PyObject_CallOneArg(function.ptr(), argument.ptr()); }));
}

bool is_callable(py::handle value) {
  return value && PyCallable_Check(value.ptr());
}

// A class of the module that a later part of it declares, looked up in the
// module's namespace when the test runs.
py::object module_class(const char* outer, const char* name) {
  PyObject* globals = PyModule_GetDict(rt::module().ptr());
  PyObject* ns = PyDict_GetItemString(globals, outer);
  if (!ns) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", outer);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(ns).attr(name);
}

// An answer that outside code failed to give is no instance.
bool is_instance(py::handle value, py::handle cls) {
  return value && rt::is_instance(value, cls);
}

// A member that must be present, callable and answer text.
bool answers_text(py::handle instance, const char* member, py::handle argument) {
  py::str name(member);
  if (!readable(instance, name)) return false;
  py::object function = read(instance, name);
  if (!is_callable(function)) return false;
  py::object answer = argument ? call(function, argument) : call(function);
  return answer && rt::is_text(answer);
}

// A declaration of a check class that must be present and of a kind.
template <class Test>
bool declared(py::handle object, std::initializer_list<const char*> names, Test kind_of) {
  for (const char* member : names) {
    py::str name(member);
    if (!readable(object, name)) return false;
    py::object value = read(object, name);
    if (!value || !kind_of(value)) return false;
  }
  return true;
}

bool is_integer(py::handle value) {
  return PyLong_Check(value.ptr());
}
bool is_truth_value(py::handle value) {
  return PyBool_Check(value.ptr());
}
bool is_callable_value(py::handle value) {
  return PyCallable_Check(value.ptr());
}

// Replaces the item at `key` with its cleaned form.
void clean_item(py::handle container, py::handle key, py::handle value) {
  py::object cleaned = json_clean(value);
  if (PyObject_SetItem(container.ptr(), key.ptr(), cleaned.ptr()) < 0) {
    throw py::error_already_set();
  }
}


}  // namespace

void input_attribute(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) throw py::type_error("Wrong Type for Attribute Name");
  if (PyUnicode_GET_LENGTH(name.ptr()) == 0) throw py::value_error("Empty Attribute Name");
  if (!naming::is_attribute(name)) error::raise_name(error::Kind::wrong_attribute_name, name);
  if (naming::is_private(name)) error::raise_name(error::Kind::private_attribute_name, name);
}

py::object json_clean(py::handle data) {
  PyObject* p = data.ptr();
  // Texts are already in the system's form on this interpreter.
  if (PyDict_Check(p)) {
    rt::RecursionGuard depth(" while cleaning JSON data");
    py::object items = data.attr(CORE_NAME("items"))();
    // A subclass's `items` may answer anything: unpack each pair as Python would.
    for (py::handle item : items) {
      py::object pair = py::reinterpret_borrow<py::object>(item);
      if (py::len(pair) != 2) {
        PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd",
                     static_cast<Py_ssize_t>(py::len(pair)));
        throw py::error_already_set();
      }
      clean_item(data, pair[py::int_(0)], pair[py::int_(1)]);
    }
  } else if (PyList_Check(p)) {
    rt::RecursionGuard depth(" while cleaning JSON data");
    const Py_ssize_t count = PyObject_Size(p);
    if (count < 0) throw py::error_already_set();
    for (Py_ssize_t index = 0; index < count; ++index) {
      PyObject* item = PySequence_GetItem(p, index);
      if (!item) throw py::error_already_set();
      clean_item(data, py::int_(index), py::reinterpret_steal<py::object>(item));
    }
  }
  return py::reinterpret_borrow<py::object>(data);
}

bool environment_is_valid(py::handle instance) {
  for (const char* getter : {"get_settings_file", "get_settings_directory",
                             "get_projects_directory", "get_statistics_file"}) {
    if (!answers_text(instance, getter, py::handle())) return false;
  }
  py::str home("~");
  for (const char* conversion : {"decode_user", "encode_user"}) {
    if (!answers_text(instance, conversion, home)) return false;
  }
  return true;
}

bool check_is_valid(py::handle cls) {
  py::str parameters("parameters");
  if (!readable(cls, parameters)) return false;
  py::object function = cls.attr(parameters);
  if (!PyCallable_Check(function.ptr())) return false;
  py::object block = call(function);
  if (!is_instance(block, module_class("Parameters", "Block"))) return false;
  if (!declared(cls, {"class_id", "short_name", "long_name", "description", "category"}, rt::is_text)) {
    return false;
  }
  if (!declared(cls, {"sort_index"}, is_integer)) return false;
  if (!declared(cls, {"scene_oriented", "could_be_fixed", "could_be_selected"}, is_truth_value)) {
    return false;
  }
  py::object instance = call(cls);
  if (!is_instance(instance, module_class("Check", "Base"))) return false;
  return declared(instance, {"check", "fix_result", "select_result", "result_message"},
                  is_callable_value);
}

}  // namespace asserts

void declare_assert(rt::Module& m) {
  rt::Class a(m, "_Assert");
  {
    rt::Class check(a, "Check");
    check.static_method("is_valid", {"_class"},
                        [](py::handle cls) { return py::bool_(asserts::check_is_valid(cls)); });
    check.end();
  }
  {
    rt::Class parameters(a, "Parameters");
    {
      rt::Class input(parameters, "Input");
      input.static_method("attribute", {"name"}, asserts::input_attribute);
      input.end();
    }
    parameters.end();
  }
  {
    rt::Class environment(a, "Environment");
    environment.static_method("is_valid", {"instance"}, [](py::handle instance) {
      return py::bool_(asserts::environment_is_valid(instance));
    });
    environment.end();
  }
  {
    rt::Class json(a, "Json");
    json.static_method("clean", {"data"}, asserts::json_clean);
    json.end();
  }
  a.end();
}

}  // namespace core
