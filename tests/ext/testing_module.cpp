// `_core_testing`: a test-only module that exposes the class-and-function layer
// directly, so its binding, introspection and class building can be compared
// with plain Python. It is not part of the product.
#include <Python.h>

#include "core/runtime/calls.h"
#include "core/runtime/declare.h"
#include "core/runtime/function.h"
#include "foundation/log.h"
#include "foundation/turns.h"

namespace {

namespace py = pybind11;
namespace rt = core::rt;

// Returns its slots as a tuple: what the call bound, in parameter order; or,
// for timing the call alone, just its first slot.
class EchoBody final : public rt::Body {
 public:
  EchoBody(std::size_t n, bool first_only) : rt::Body(n), first_only_(first_only) {}
  py::object call(PyObject* const* slots) override {
    if (first_only_) return py::reinterpret_borrow<py::object>(slots[0]);
    py::tuple out(arity());
    for (std::size_t i = 0; i < arity(); ++i) out[i] = py::handle(slots[i]);
    return std::move(out);
  }

 private:
  bool first_only_;
};

// function(name, params, defaults=None, doc=None, first_only=False)
PyObject* make_echo(PyObject*, PyObject* args) {
  try {
    const char* name;
    PyObject* params;
    PyObject* defaults = Py_None;
    PyObject* doc = Py_None;
    int first_only = 0;
    if (!PyArg_ParseTuple(args, "sO|OOp", &name, &params, &defaults, &doc, &first_only)) {
      return nullptr;
    }
    rt::Params list;
    for (py::handle p : py::reinterpret_borrow<py::sequence>(params)) {
      std::string n = p.cast<std::string>();
      if (defaults != Py_None && PyDict_Contains(defaults, p.ptr()) == 1) {
        list.emplace_back(n.c_str(),
                          py::reinterpret_borrow<py::object>(PyDict_GetItem(defaults, p.ptr())));
      } else {
        list.emplace_back(n.c_str());
      }
    }
    std::string docs = doc == Py_None ? "" : py::str(doc).cast<std::string>();
    return rt::make_function(name, name, list, std::make_unique<EchoBody>(list.size(), first_only),
                             doc == Py_None ? nullptr : docs.c_str(), py::handle())
        .release()
        .ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  }
  return nullptr;
}

// A sample tree of classes declared into `module`, covering every member kind.
void declare_sample(py::handle module) {
  rt::Module m(module);
  {
    rt::Class c(m, "Sample", "A sample.\n\n    Keeps trailing spaces   \n    ");
    c.attr("shared", py::list());
    c.attr("made_at_load", py::module_::import("time").attr("monotonic")());
    c.constructor({"cls", "*args", "**kwargs"}, [](py::handle cls, py::handle, py::handle) {
      return py::reinterpret_steal<py::object>(PyBaseObject_Type.tp_new(
          reinterpret_cast<PyTypeObject*>(cls.ptr()), py::tuple().ptr(), nullptr));
    });
    c.method("__init__", {"self", {"value", py::none()}}, [](py::handle self, py::handle value) {
      py::setattr(self, "_value", value);
      py::setattr(self, "_name", py::str(""));
    });
    c.method("get", {"self"}, [](py::handle self) { return self.attr("_value"); });
    c.static_method("twice", {"value"}, [](py::handle v) { return v.attr("__mul__")(2); });
    c.class_method("make", {"cls", "value"},
                   [](py::handle cls, py::handle value) { return cls(value); });
    c.property(
        "value", [](py::handle self) { return self.attr("_value"); }, "The value.");
    c.property(
        "name", [](py::handle self) { return self.attr("_name"); }, "text",
        [](py::handle self, py::handle text) { py::setattr(self, "_name", text); });
    {
      rt::Class inner(c, "Inner");
      inner.method("hello", {"self"}, [](py::handle) { return py::str("hello"); });
      inner.end();
    }
    c.end();
  }
  {
    rt::Class c(m, "Slotted");
    c.attr("__slots__", py::make_tuple("a"));
    c.method("put", {"self", "value"},
             [](py::handle self, py::handle value) { py::setattr(self, "a", value); });
    c.end();
  }
  {
    rt::Class c(m, "Text", nullptr, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    c.method("shout", {"self"}, [](py::handle self) { return self.attr("upper")(); });
    c.end();
  }
  {
    rt::Class c(m, "Items", nullptr, reinterpret_cast<PyObject*>(&PyList_Type));
    c.method("size", {"self"}, [](py::handle self) { return py::len(self); });
    c.end();
  }
  {
    rt::Class c(m, "Failure", nullptr, PyExc_Exception);
    c.method("__str__", {"self"}, [](py::handle) { return py::str("fixed text"); });
    c.end();
  }
  {
    rt::Class c(m, "Raising");
    c.method("type_error", {"self"}, [](py::handle) -> py::object { throw py::type_error("bad"); });
    c.method("python_error", {"self"},
             [](py::handle) -> py::object { return py::dict()["missing"]; });
    c.method("cpp_error", {"self"},
             [](py::handle) -> py::object { throw std::runtime_error("broken"); });
    c.end();
  }
}

PyObject* make_sample(PyObject*, PyObject* module) {
  try {
    declare_sample(module);
    Py_RETURN_NONE;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  }
  return nullptr;
}

// --- turns -----------------------------------------------------------------------------------
//
// turn(key, body): takes `key` (turns::Turn), then calls body() while holding it. Returns
// (refusal, inner, body's answer or None): refusal is "none", "overlap" or "stopped"; inner
// tells that the thread held it already; a refused turn does not call body.
const char* refusal_name(core::turns::Refusal why) {
  using core::turns::Refusal;
  switch (why) {
    case Refusal::none: return "none";
    case Refusal::nested: return "nested";
    case Refusal::overlap: return "overlap";
    case Refusal::stopped: return "stopped";
  }
  return "?";
}

PyObject* take_turn(PyObject*, PyObject* args) {
  PyObject* key = nullptr;
  PyObject* body = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &key, &body)) return nullptr;
  try {
    namespace turns = core::turns;
    turns::Turn turn(key, "Test");
    py::object result = py::none();
    if (!turn.refused()) result = py::reinterpret_borrow<py::object>(body)();
    return py::make_tuple(py::str(refusal_name(turn.refusal())), py::bool_(turn.inner()), result)
        .release()
        .ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  }
  return nullptr;
}

// turns(): the taken objects, as {id(key): (thread, depth)}.
PyObject* look_at_turns(PyObject*, PyObject*) {
  try {
    py::dict out;
    for (const auto& seen : core::turns::detail::look()) {
      out[py::int_(reinterpret_cast<std::uintptr_t>(seen.object))] =
          py::make_tuple(py::int_(seen.thread), py::int_(seen.depth));
    }
    return out.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  }
  return nullptr;
}

// --- budgets of repeated warnings (this module's own table) -------------------------------
//
// repeat(owner, text): whether a repeated warning of `owner`'s with `text` would be logged
// now (it spends the line). repeat_budgets(): how many budgets the table keeps.
PyObject* repeat(PyObject*, PyObject* args) {
  PyObject* owner = nullptr;
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "Os", &owner, &text)) return nullptr;
  try {
    return py::bool_(core::log::detail::spend(owner, text)).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  }
  return nullptr;
}

PyObject* repeat_budgets(PyObject*, PyObject*) {
  return PyLong_FromSize_t(core::log::detail::budgets_kept());
}

PyMethodDef methods[] = {
    {"turn", take_turn, METH_VARARGS, nullptr},
    {"turns", look_at_turns, METH_NOARGS, nullptr},
    {"repeat", repeat, METH_VARARGS, nullptr},
    {"repeat_budgets", repeat_budgets, METH_NOARGS, nullptr},
    {"function", make_echo, METH_VARARGS, nullptr},
    {"declare_sample", make_sample, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                          "_core_testing",
                          nullptr,
                          -1,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__core_testing() {
  return PyModule_Create(&definition);
}
