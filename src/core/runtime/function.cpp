/*
 * Turns C++ bodies into Python-callable function objects and runs their calls. make_function
 * checks the parameter list against the body, stores both in a Signature and fills the object; the
 * attribute getters and setters then expose its fields to Python. A call enters at
 * function_vectorcall, which checks the stack, the recursion limit and the exit gate, and goes on
 * to dispatch. That picks the cheapest of three ways to lay the arguments out as slots: the
 * caller's own array, bind_simple, or call_bound. Slots are borrowed references, so whoever fills
 * them must keep the objects alive until the body returns. The type in g_type and the per-thread
 * record t_calls are shared by all functions.
 */
#include "core/runtime/function.h"

#include <structmember.h>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "core/runtime/binder.h"
#include "core/runtime/interpreter.h"

namespace core::rt {

namespace {

// What a function knows about its parameters, fixed when it is made.
struct Signature {
  Shape shape;
  // Holds the collectors' names too, without their stars, so it can be longer than shape.argcount;
  // keyword lookup must stop at argcount.
  std::vector<py::object> names;  // interned, in slot order
  std::unique_ptr<Body> body;
};

struct FunctionObject {
  // The interpreter finds this pointer through __vectorcalloffset__, so it must be set before the
  // object can be called.
  PyObject_HEAD vectorcallfunc vectorcall;
  Signature* sig;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  // A tuple, or null when there are none. Its items belong to the last parameters: with (a, b=1,
  // c=2) it is (1, 2). Python code may replace it at any time, even with a tuple longer than the
  // parameter list.
  PyObject* defaults;
  // Kept for introspection only; binding a call never reads it.
  PyObject* kwdefaults;
  PyObject* globals;
  PyObject* builtins;
  PyObject* annotations;
  PyObject* dict;
  // Null until get_code builds it, then reused.
  PyObject* code;
  PyObject* closure;  // always empty: bodies capture no Python objects
  PyObject* weakreflist;
};

PyTypeObject* g_type = nullptr;  // made once per process and never released

// The largest argcount that dispatch binds in a fixed stack array; longer parameter lists go to
// call_bound.
constexpr std::size_t kSimpleSlots = 12;

// The cast is unchecked: the caller must already know that `o` has the function type.
FunctionObject* as_function(PyObject* o) {
  return reinterpret_cast<FunctionObject*>(o);
}

// Small scratch arrays on the stack, on the heap only for unusually long calls.
template <class T, std::size_t N>
class Scratch {
 public:
  // The elements start uninitialised, so callers must write each one before reading it.
  explicit Scratch(std::size_t n)
      : data_(n <= N ? inline_ : (heap_.reset(new T[n]), heap_.get())) {}
  T& operator[](std::size_t i) { return data_[i]; }
  T* data() { return data_; }

 private:
  T inline_[N];
  // Must be declared before data_: members are initialised in declaration order, and data_'s
  // initialiser already stores the new array in heap_.
  std::unique_ptr<T[]> heap_;
  T* data_;
};

// Returns the slot that a keyword names, or -1. The first pass compares pointers, which is enough
// when the caller's keyword is interned like the names; only a miss pays for comparing text.
// Collectors are not searched: for (a, *args), the keyword `args` gives -1.
std::int32_t keyword_slot(const Signature& sig, PyObject* key) {
  const std::size_t n = sig.shape.argcount;
  for (std::size_t j = 0; j < n; ++j) {
    if (sig.names[j].ptr() == key) return static_cast<std::int32_t>(j);
  }
  if (!PyUnicode_Check(key)) return -1;
  for (std::size_t j = 0; j < n; ++j) {
    if (PyUnicode_Compare(sig.names[j].ptr(), key) == 0) return static_cast<std::int32_t>(j);
  }
  return -1;
}

// Gives text for error messages and code names and never fails: a null, a non-string or a string
// that UTF-8 cannot encode (a lone surrogate) becomes "?". It clears the Python error, so call it
// before setting one, not after.
std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (!data) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The common call without collectors, bound straight into `slots`; false sends
// the call to the general binder, which also words every error.
bool bind_simple(const Signature& sig, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
                 PyObject* defaults, PyObject** slots) {
  const std::size_t argcount = sig.shape.argcount;
  // Checked before anything is written, because `slots` has room for argcount entries only.
  if (nargs > argcount) return false;
  for (std::size_t i = 0; i < nargs; ++i) slots[i] = args[i];
  // The caller's array is uninitialised; null marks a slot as still open for the keyword and
  // default steps below.
  for (std::size_t i = nargs; i < argcount; ++i) slots[i] = nullptr;
  const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  for (std::size_t k = 0; k < nkw; ++k) {
    const std::int32_t p = keyword_slot(sig, PyTuple_GET_ITEM(kwnames, k));
    // A filled slot means that the parameter was given twice, as in f(1, a=2) for a first
    // parameter `a`.
    if (p < 0 || slots[p]) return false;
    // Keyword values follow the positional ones in `args`, in the order of kwnames.
    slots[p] = args[nargs + k];
  }
  const std::size_t ndefaults = defaults && PyTuple_Check(defaults)
                                    ? static_cast<std::size_t>(PyTuple_GET_SIZE(defaults))
                                    : 0;
  // Without this test the subtraction below would wrap around, since __defaults__ may be set to a
  // tuple of any length.
  if (ndefaults > argcount) return false;
  // Defaults align to the right: with 4 parameters and 2 defaults first_default is 2, so slot 3
  // takes item 1, and an open slot 1 fails the fast path.
  const std::size_t first_default = argcount - ndefaults;
  for (std::size_t i = nargs; i < argcount; ++i) {
    if (slots[i]) continue;
    if (i < first_default) return false;
    slots[i] = PyTuple_GET_ITEM(defaults, i - first_default);
  }
  return true;
}

// Handles every call that the shortcuts in dispatch leave over: collectors, long parameter lists
// and calls that must fail. bind decides where each parameter comes from, or what is wrong; the
// slots are then filled from that plan. Returns a new reference, or null with the error set.
PyObject* call_bound(FunctionObject* f, PyObject* const* args, std::size_t nargs,
                     PyObject* kwnames) {
  const Signature& sig = *f->sig;
  const Shape& shape = sig.shape;
  const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;

  Scratch<std::int32_t, 16> kwparam(nkw);
  for (std::size_t k = 0; k < nkw; ++k) {
    kwparam[k] = keyword_slot(sig, PyTuple_GET_ITEM(kwnames, k));
  }
  // Hold the defaults for the call: the body may rebind __defaults__.
  py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
  const std::size_t ndefaults =
      defaults && PyTuple_Check(defaults.ptr()) ? PyTuple_GET_SIZE(defaults.ptr()) : 0;

  Scratch<std::int32_t, 16> source(shape.argcount);
  BindOutcome outcome = bind(shape, nargs, nkw, kwparam.data(), ndefaults, source.data());
  if (!outcome) {
    std::string keyword;
    if (outcome.fault == BindFault::unexpected_keyword) {
      // outcome.keyword is an index into kwnames and is used for this fault only.
      keyword = utf8_of(PyTuple_GET_ITEM(kwnames, outcome.keyword));
    }
    PyErr_SetString(PyExc_TypeError,
                    bind_message(shape, utf8_of(f->name), outcome, keyword).c_str());
    return nullptr;
  }

  Scratch<PyObject*, 16> slots(shape.slot_count());
  for (std::size_t i = 0; i < shape.argcount; ++i) {
    const std::int32_t s = source[i];
    // A source of 0 or more is an index into args; a negative one encodes a default as -(index +
    // 1), so -1 means defaults[0] and -3 means defaults[2].
    slots[i] = s >= 0 ? args[s] : PyTuple_GET_ITEM(defaults.ptr(), -(s + 1));
  }
  std::size_t next = shape.argcount;
  // These own the collected tuple and dict while the body uses them through borrowed slots, so
  // they must outlive the call at the end.
  py::object star, starstar;
  if (shape.varargs) {
    // With 3 parameters, 5 positional arguments leave args[3] and args[4] for the tuple; with 2,
    // `first` is 2 and the tuple is empty.
    const std::size_t first = std::min<std::size_t>(nargs, shape.argcount);
    star = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(nargs - first)));
    if (!star) return nullptr;
    for (std::size_t i = first; i < nargs; ++i) {
      // PyTuple_SET_ITEM steals a reference, while args only lends its own.
      Py_INCREF(args[i]);
      PyTuple_SET_ITEM(star.ptr(), static_cast<Py_ssize_t>(i - first), args[i]);
    }
    slots[next++] = star.ptr();
  }
  if (shape.varkw) {
    starstar = py::reinterpret_steal<py::object>(PyDict_New());
    if (!starstar) return nullptr;
    for (std::size_t k = 0; k < nkw; ++k) {
      // Keywords that matched a parameter are in their slot already; only the unmatched ones go
      // into the dict.
      if (kwparam[k] >= 0) continue;
      if (PyDict_SetItem(starstar.ptr(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) {
        return nullptr;
      }
    }
    slots[next++] = starstar.ptr();
  }
  return sig.body->call(slots.data()).release().ptr();
}

PyObject* dispatch(FunctionObject* f, PyObject* const* args, std::size_t nargs,
                   PyObject* kwnames) {
  const Shape& shape = f->sig->shape;
  if (!shape.varargs && !shape.varkw) {
    // The caller's array is already in slot order here, so it goes to the body uncopied and the
    // defaults are not needed.
    if (!kwnames && nargs == shape.argcount) return f->sig->body->call(args).release().ptr();
    if (shape.argcount <= kSimpleSlots) {
      PyObject* slots[kSimpleSlots];
      // Hold the defaults for the call: the body may rebind __defaults__.
      py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
      // A false result leaves `slots` half filled, which is harmless because they are borrowed;
      // call_bound starts again from the original arguments.
      if (bind_simple(*f->sig, args, nargs, kwnames, defaults.ptr(), slots)) {
        return f->sig->body->call(slots).release().ptr();
      }
    }
  }
  return call_bound(f, args, nargs, kwnames);
}

// The lowest address of this thread's stack that a call may still start from: a
// host may raise the recursion limit beyond what the stack holds, and a call
// chain through C++ bodies needs far more stack per level than Python's own.
// 1 when the thread's stack is not known (no address lies below it).
std::uintptr_t find_stack_floor() {
  std::uintptr_t found = 1;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0 && base && size > 0) {
      // Reserves a quarter of the stack, at most 1 MiB, above its lowest address: an 8 MiB stack
      // keeps 1 MiB free, a 256 KiB one 64 KiB.
      found = reinterpret_cast<std::uintptr_t>(base) + std::min<std::size_t>(size / 4, 1 << 20);
    }
    pthread_attr_destroy(&attr);
  }
  return found;
}

// What a call needs to know of its thread. It is initialised with constants,
// so that a call finds it with one thread-local look-up and no guard; the
// floor is found at the thread's first call.
struct ThreadCalls {
  std::uintptr_t floor;  // 0 until found
  unsigned depth;        // calls of module functions under way on this thread
};
thread_local ThreadCalls t_calls{0, 0};

// This thread's record, looked up once. The value is hidden from the compiler
// (an empty asm statement), which would otherwise look the thread-local up
// again after every call it cannot see into.
inline ThreadCalls& thread_calls() {
  ThreadCalls* t = &t_calls;
  asm("" : "+r"(t));
  return *t;
}

// Relies on the stack growing downwards, so a frame address below the floor means that too little
// is left. With a floor of 1 the test is never true, which leaves the recursion limit as the only
// bound.
bool stack_nearly_full(ThreadCalls& t) {
  if (t.floor == 0) t.floor = find_stack_floor();
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < t.floor;
}

// A call on its thread, which the exit gate counts; once the gate drains, it
// refuses a thread's outermost call only, so calls already under way finish.
class Stay {
 public:
  // arrive must see the depth before it is raised: 0 marks the outermost call, which may park
  // there and never return. Both counters change under the GIL.
  explicit Stay(ThreadCalls& t) : t_(t) {
    arrive(t_.depth);
    ++t_.depth;
  }
  ~Stay() {
    --t_.depth;
    depart();
  }
  Stay(const Stay&) = delete;
  Stay& operator=(const Stay&) = delete;

 private:
  ThreadCalls& t_;
};

// The one place where C++ exceptions of a body become Python exceptions. Every
// call counts against the interpreter's recursion limit, as a Python function's
// does, and fails the same way when the thread's stack runs short first.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
  FunctionObject* f = as_function(callable);
  const std::size_t nargs = PyVectorcall_NARGS(nargsf);
  ThreadCalls& thread = thread_calls();
  // Runs before Py_EnterRecursiveCall, so this early return has no recursion count to give back.
  if (stack_nearly_full(thread)) {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling a Python object (the "
                    "thread's stack is nearly full)");
    return nullptr;
  }
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* result = nullptr;
  {
    // Outside the try block, so the call still counts while an exception is turned into a Python
    // error.
    Stay stay(thread);
    try {
      // The interpreter may end this thread because it is finalising (code run
      // without a call of ours, such as a property): unwinding on would run our
      // callers' cleanups without the GIL, so the thread waits for the end here.
      detail::ParkUnlessReturned guard;
      // When a C++ exception leaves here, the guard sees it as uncaught and does not park, so the
      // handlers below run as usual and result stays null.
      result = dispatch(f, args, nargs, kwnames);
      guard.returned = true;
    } catch (py::error_already_set& e) {
      // This handler must come first: error_already_set is itself a std::exception, and set_error
      // would turn it into a SystemError.
      e.restore();
    } catch (std::exception& e) {
      set_error(e);
    }
  }
  Py_LeaveRecursiveCall();
  return result;
}

// Reports the references that the cycle collector may follow. The type is among them because
// instances of a heap type own a reference to it. The signature's names are plain strings and need
// no visit.
int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  FunctionObject* f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->globals);
  Py_VISIT(f->builtins);
  Py_VISIT(f->annotations);
  Py_VISIT(f->dict);
  Py_VISIT(f->code);
  return 0;
}

// Breaks reference cycles. The object may still be reached afterwards, so the getters must cope
// with null fields; sig stays, as a call would still need it.
int function_clear(PyObject* self) noexcept {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->builtins);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->code);
  // __name__ and __qualname__ are plain texts and stay readable until dealloc.
  return 0;
}

void function_dealloc(PyObject* self) noexcept {
  FunctionObject* f = as_function(self);
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first, so that a collection set off by the releases below cannot traverse a
  // half-cleared object.
  PyObject_GC_UnTrack(self);
  if (f->weakreflist) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  delete f->sig;
  f->sig = nullptr;
  type->tp_free(self);
  // Gives back the instance's reference to its type, last, because tp_free is still read from the
  // type above.
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Looked up on a class, the function returns itself; looked up on an instance, it becomes a bound
// method that passes the instance as first argument.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

// --- attributes ---------------------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) noexcept {
  Py_INCREF(as_function(self)->name);
  return as_function(self)->name;
}

// Shared by both name setters. A null value means `del`, which is refused, so the field never
// becomes null and its getter needs no check.
int set_text(PyObject** field, PyObject* value, const char* message) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  Py_INCREF(value);
  // Stores the new value before it releases the old one, whose destruction may run code that reads
  // the field.
  Py_SETREF(*field, value);
  return 0;
}

int set_name(PyObject* self, PyObject* value, void*) noexcept {
  return set_text(&as_function(self)->name, value, "__name__ must be set to a string object");
}

PyObject* get_qualname(PyObject* self, void*) noexcept {
  Py_INCREF(as_function(self)->qualname);
  return as_function(self)->qualname;
}

int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
  return set_text(&as_function(self)->qualname, value,
                  "__qualname__ must be set to a string object");
}

PyObject* none_if_null(PyObject* o) {
  if (!o) Py_RETURN_NONE;
  Py_INCREF(o);
  return o;
}

PyObject* get_defaults(PyObject* self, void*) noexcept {
  return none_if_null(as_function(self)->defaults);
}

int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
  // Both None and `del` (a null value) remove the defaults. The next call sees the change, because
  // the tuple is read anew each time.
  if (value == Py_None) value = nullptr;
  if (value && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_XINCREF(value);
  Py_XSETREF(as_function(self)->defaults, value);
  return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept {
  return none_if_null(as_function(self)->kwdefaults);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XINCREF(value);
  Py_XSETREF(as_function(self)->kwdefaults, value);
  return 0;
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
  FunctionObject* f = as_function(self);
  if (!f->annotations) {
    // The new dict is kept, so that entries a caller adds to it are still there on the next read.
    f->annotations = PyDict_New();
    if (!f->annotations) return nullptr;
  }
  Py_INCREF(f->annotations);
  return f->annotations;
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XINCREF(value);
  Py_XSETREF(as_function(self)->annotations, value);
  return 0;
}

// A real code object that names the parameters, so that `inspect` reports the
// signature. Made on first use; the parameter list never changes.
PyObject* get_code(PyObject* self, void*) noexcept {
  // Starts from an empty code object and replaces its parameter fields. The result is cached, so
  // setting __name__ later does not change it.
  FunctionObject* f = as_function(self);
  if (f->code) {
    Py_INCREF(f->code);
    return f->code;
  }
  try {
    const Shape& shape = f->sig->shape;
    std::string name = utf8_of(f->name);
    py::object empty = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty("core", name.c_str(), 0)));
    if (!empty) throw py::error_already_set();
    py::tuple varnames(f->sig->names.size());
    for (std::size_t i = 0; i < f->sig->names.size(); ++i) varnames[i] = f->sig->names[i];
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (shape.varargs) flags |= CO_VARARGS;
    if (shape.varkw) flags |= CO_VARKEYWORDS;
    py::dict changes;
    changes["co_varnames"] = varnames;
    // Counts the plain parameters only; the flags say that collector names follow. For (a, b,
    // *args, **kw), co_argcount is 2, while co_varnames and co_nlocals cover 4.
    changes["co_argcount"] = shape.argcount;
    changes["co_posonlyargcount"] = 0;
    changes["co_kwonlyargcount"] = 0;
    changes["co_nlocals"] = varnames.size();
    changes["co_flags"] = flags;
#if PY_VERSION_HEX >= 0x030B0000
    changes["co_qualname"] = py::reinterpret_borrow<py::object>(f->qualname);
#endif
    py::object code = empty.attr("replace")(**changes);
    f->code = code.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
  Py_INCREF(f->code);
  return f->code;
}

// Returning a string tells pickle to store the function as a global of that name and look it up
// again on loading, so the function must be reachable from its module under its __qualname__.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
  Py_INCREF(as_function(self)->qualname);
  return as_function(self)->qualname;
}

// A null setter makes __code__ read-only. The __dict__ entries work through the type's dictionary
// offset.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null field as None, which is how an empty __closure__ or a cleared field
// appears.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__builtins__", T_OBJECT, offsetof(FunctionObject, builtins), READONLY, nullptr},
    {"__closure__", T_OBJECT, offsetof(FunctionObject, closure), READONLY, nullptr},
    // Read by PyType_FromSpec to place the slots; removed from the type afterwards.
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Creates the heap type. Calls through tp_call go through PyVectorcall_Call to the same
// function_vectorcall, and the method-descriptor flag lets the interpreter pass `self` directly
// instead of building a bound method.
PyTypeObject* make_type() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
      {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
      {Py_tp_getset, function_getset},
      {Py_tp_members, function_members},
      {Py_tp_methods, function_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "core.function",
      static_cast<int>(sizeof(FunctionObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
          Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
          Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (!type) return nullptr;
  // A Python function shows none of these raw offsets.
  for (const char* name : {"__vectorcalloffset__", "__dictoffset__", "__weaklistoffset__"}) {
    // Edits tp_dict directly, since the type is immutable to ordinary attribute deletion. A
    // missing name is fine; any other error drops the type.
    if (PyDict_DelItemString(type->tp_dict, name) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
        Py_DECREF(type);
        return nullptr;
      }
      PyErr_Clear();
    }
  }
  // Needed after a direct change to tp_dict, or cached attribute look-ups could go stale.
  PyType_Modified(type);
  return type;
}

// A failed creation leaves g_type null, so the next call tries again.
PyTypeObject* type_or_throw() {
  if (!g_type) {
    g_type = make_type();
    if (!g_type) throw py::error_already_set();
  }
  return g_type;
}

// Strips the stars and enforces the order plain, `*`, `**`, which the slot layout relies on. {"a",
// "*args", "**kw"} gives argcount 1, both collector flags and the names a, args, kw.
Shape shape_of(const Params& params, std::vector<py::object>& names) {
  Shape shape;
  for (const Param& p : params) {
    std::string n = p.name;
    // Tested before the single star, which "**kw" would match as well.
    if (n.rfind("**", 0) == 0) {
      if (shape.varkw) throw std::logic_error("two ** parameters");
      shape.varkw = true;
      n = n.substr(2);
    } else if (n.rfind("*", 0) == 0) {
      if (shape.varargs || shape.varkw) throw std::logic_error("misplaced * parameter");
      shape.varargs = true;
      n = n.substr(1);
    } else {
      if (shape.varargs || shape.varkw) throw std::logic_error("parameter after a collector");
      ++shape.argcount;
    }
    shape.names.push_back(n);
    PyObject* interned = PyUnicode_InternFromString(n.c_str());
    if (!interned) throw py::error_already_set();
    names.push_back(py::reinterpret_steal<py::object>(interned));
  }
  return shape;
}

}  // namespace

py::object make_function(std::string_view name, std::string_view qualname, const Params& params,
                         std::unique_ptr<Body> body, const char* doc, py::handle globals) {
  PyTypeObject* type = type_or_throw();
  auto sig = std::make_unique<Signature>();
  sig->shape = shape_of(params, sig->names);
  // The body reads exactly arity() slots without a length, so a mismatch would make it read past
  // the array or miss an argument.
  if (!body || body->arity() != sig->shape.slot_count()) {
    throw std::logic_error("the body of " + std::string(qualname) +
                           " does not take one argument per parameter");
  }
  sig->body = std::move(body);

  py::list defaults;
  bool defaulted = false;
  // Plain parameters come first, so params[i] is slot i here. Once one has a default, all later
  // ones must, which lets the tuple align to the right.
  for (std::size_t i = 0; i < sig->shape.argcount; ++i) {
    const Param& p = params[i];
    if (p.value) {
      defaulted = true;
      defaults.append(p.value);
    } else if (defaulted) {
      throw std::logic_error("a parameter without default follows one with: " +
                             std::string(qualname));
    }
  }
  for (std::size_t i = sig->shape.argcount; i < params.size(); ++i) {
    if (params[i].value) throw std::logic_error("a collector cannot have a default");
  }

  py::str py_name{std::string(name)};
  py::str py_qualname{std::string(qualname)};
  py::object py_doc = doc ? py::object(py::str(doc)) : py::object(py::none());
  py::object py_defaults =
      defaulted ? py::object(py::tuple(defaults)) : py::reinterpret_borrow<py::object>(Py_None);
  py::object builtins = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());

  // The memory comes with its fields uninitialised, so each one must be set before
  // PyObject_GC_Track lets the collector traverse the object.
  FunctionObject* f = PyObject_GC_New(FunctionObject, type);
  if (!f) throw py::error_already_set();
  f->vectorcall = function_vectorcall;
  f->sig = sig.release();
  f->name = py_name.release().ptr();
  f->qualname = py_qualname.release().ptr();
  f->module = py::str("core").release().ptr();
  f->doc = py_doc.release().ptr();
  f->defaults = defaulted ? py_defaults.release().ptr() : nullptr;
  f->kwdefaults = nullptr;
  f->globals = globals ? globals.inc_ref().ptr() : nullptr;
  f->builtins = builtins.release().ptr();
  f->annotations = nullptr;
  f->dict = nullptr;
  f->code = nullptr;
  f->closure = nullptr;
  f->weakreflist = nullptr;
  PyObject_GC_Track(f);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

void set_error(const std::exception& e) {
  // The pybind11 types, such as value_error, know their own Python exception; what() is used only
  // when nothing more specific fits. Needs the GIL.
  if (auto* builtin = dynamic_cast<const py::builtin_exception*>(&e)) {
    builtin->set_error();
  } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
    PyErr_NoMemory();
  } else {
    PyErr_SetString(PyExc_SystemError, e.what());
  }
}

// Reads only this thread's record, so the exit hook can call it with the GIL released to tell its
// own calls from those it waits for.
unsigned calls_under_way() {
  return t_calls.depth;
}

// Compares the exact type and never creates it: before the first function is made, the answer is
// false. `obj` must not be null.
bool is_function(py::handle obj) {
  return g_type && Py_TYPE(obj.ptr()) == g_type;
}

py::handle function_type() {
  return reinterpret_cast<PyObject*>(type_or_throw());
}

}  // namespace core::rt
