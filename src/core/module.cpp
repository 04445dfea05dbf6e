// The entry point: multi-phase initialisation with a create and an exec slot.
#include <Python.h>

#include <cstdint>

#include "core/load.h"
#include "core/runtime/library.h"

namespace {

// Negative means none yet; interpreter IDs start at 0.
std::int64_t g_interpreter = -1;  // the interpreter the module belongs to

// Returns a new reference: to the bound module if there is one, else to a fresh module filled from
// the spec. On a second import core_exec then gets the same module and does nothing more.
PyObject* core_create(PyObject* spec, PyModuleDef*) noexcept {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  if (g_interpreter < 0) {
    g_interpreter = id;
  } else if (g_interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  PyObject* held = core::rt::module().ptr();
  if (held) {
    // The import machinery forgets the module's (empty) state block and
    // allocates a new one for the module returned here: give the old one back.
    void* state = PyModule_GetState(held);
    if (state) PyMem_Free(state);
    Py_INCREF(held);
    return held;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (!module) return nullptr;
  struct Copied {
    const char* from;
    const char* to;
    bool skip_none;
  };
  // A None loader, origin or parent is still copied. A None submodule_search_locations is left
  // out, because having __path__ marks a module as a package.
  static const Copied copied[] = {{"loader", "__loader__", false},
                                  {"origin", "__file__", false},
                                  {"parent", "__package__", false},
                                  {"submodule_search_locations", "__path__", true}};
  for (const Copied& c : copied) {
    PyObject* value = PyObject_GetAttrString(spec, c.from);
    if (!value) {
      // An attribute the spec lacks is skipped; another error frees the half-made module and fails
      // the import.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        Py_DECREF(module);
        return nullptr;
      }
      PyErr_Clear();
      continue;
    }
    int failed = 0;
    if (value != Py_None || !c.skip_none) failed = PyObject_SetAttrString(module, c.to, value);
    Py_DECREF(value);
    if (failed < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  return module;
}

int core_exec(PyObject* module) noexcept {
  return core::exec_module(module);
}

PyModuleDef_Slot core_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(core_create)},
    {Py_mod_exec, reinterpret_cast<void*>(core_exec)},
    {0, nullptr},
};

// Multi-phase initialisation needs a state size that is not negative; 0 means no state is kept in
// the module.
PyModuleDef core_def = {
    PyModuleDef_HEAD_INIT, "core", nullptr, 0, nullptr, core_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition and not a module; the import system then runs the create slot and the
// exec slot in turn.
PyMODINIT_FUNC PyInit_core() {
  return PyModuleDef_Init(&core_def);
}
