// The collector's pause (GcPause, access.h): automatic collections wait while
// a pause of any thread is under way, by way of the first generation's
// threshold, which the host can see and set, unlike the collector's on/off
// switch: a host's gc.disable() during a pause is a change the pause must keep,
// but it would change nothing a pause could tell if the pause itself had
// switched the collector off.
#include <pybind11/pybind11.h>

#include "core/runtime/access.h"
#include "core/runtime/declare.h"

namespace core::rt {

namespace {

// The pauses under way: all of them, and the calling thread's. Read and
// changed with the GIL held; the Python calls below are the collector's own
// functions, which run no Python code, take no other thread in and raise
// nothing a caller must see.
int g_total = 0;
thread_local int t_depth = 0;
bool g_raised = false;  // the threshold is kPausedThreshold because of the pauses
Held g_host;            // the threshold the host had before, given back at the end

Held g_get_threshold;  // gc.get_threshold
Held g_set_threshold;  // gc.set_threshold
Held g_paused;         // kPausedThreshold as an int object
bool g_ready = false;  // all found, and the fork hook registered

// Keeps the caller's Python error aside: a pause may end while one is raised.
class KeepError {
 public:
  KeepError() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~KeepError() { PyErr_Restore(type_, value_, traceback_); }
  KeepError(const KeepError&) = delete;
  KeepError& operator=(const KeepError&) = delete;

 private:
  PyObject *type_, *value_, *traceback_;
};

// gc.get_threshold(): a tuple of three, or null (no error left).
PyObject* thresholds() {
  PyObject* got =
      into_python([] { return PyObject_Vectorcall(g_get_threshold.ptr(), nullptr, 0, nullptr); });
  if (got && PyTuple_CheckExact(got) && PyTuple_GET_SIZE(got) == 3) return got;
  Py_XDECREF(got);
  PyErr_Clear();
  return nullptr;
}

// gc.set_threshold(first, second, third)
void set_thresholds(PyObject* first, PyObject* second, PyObject* third) {
  PyObject* args[] = {first, second, third};
  PyObject* done =
      into_python([&] { return PyObject_Vectorcall(g_set_threshold.ptr(), args, 3, nullptr); });
  Py_XDECREF(done);
  PyErr_Clear();
}

bool is_paused_value(PyObject* value) {
  const long n = PyLong_AsLong(value);
  PyErr_Clear();
  return n == kPausedThreshold;
}

// Gives the host its threshold back once no pause is left, unless it set one of
// its own meanwhile.
void give_back() {
  if (g_total > 0 || !g_raised) return;
  g_raised = false;
  KeepError kept;
  PyObject* now = thresholds();
  if (!now) return;
  if (is_paused_value(PyTuple_GET_ITEM(now, 0))) {
    set_thresholds(g_host.ptr(), PyTuple_GET_ITEM(now, 1), PyTuple_GET_ITEM(now, 2));
  }
  Py_DECREF(now);
}

// A forked child has only the thread that forked: the other threads' pauses
// never end there.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  g_total = t_depth;
  give_back();
  Py_RETURN_NONE;
}

PyMethodDef g_after_fork = {"_collector_after_fork", after_fork_in_child, METH_NOARGS, nullptr};

// Finds the collector's functions and registers the fork hook, once.
bool ready() {
  if (g_ready) return true;
  PyObject* gc = PyImport_ImportModule("gc");
  PyObject* os = gc ? PyImport_ImportModule("os") : nullptr;
  PyObject* get = os ? PyObject_GetAttrString(gc, "get_threshold") : nullptr;
  PyObject* set = get ? PyObject_GetAttrString(gc, "set_threshold") : nullptr;
  PyObject* paused = set ? PyLong_FromLong(kPausedThreshold) : nullptr;
  PyObject* at_fork = paused ? PyObject_GetAttrString(os, "register_at_fork") : nullptr;
  PyObject* hook = at_fork ? PyCFunction_New(&g_after_fork, nullptr) : nullptr;
  PyObject* args = hook ? PyTuple_New(0) : nullptr;
  PyObject* kwargs = args ? Py_BuildValue("{sO}", "after_in_child", hook) : nullptr;
  PyObject* done =
      kwargs ? into_python([&] { return PyObject_Call(at_fork, args, kwargs); }) : nullptr;
  if (done && !g_ready) {
    g_get_threshold.set(get);
    g_set_threshold.set(set);
    g_paused.set(paused);
    g_ready = true;
  }
  for (PyObject* held : {done, kwargs, args, hook, at_fork, paused, set, get, os, gc}) {
    Py_XDECREF(held);
  }
  PyErr_Clear();
  return g_ready;
}

// The first pause of the process raises the threshold, unless the host holds
// automatic collections off by a threshold of 0 already.
void raise_threshold() {
  KeepError kept;
  if (!ready()) return;
  PyObject* host = thresholds();
  if (!host) return;
  PyObject* first = PyTuple_GET_ITEM(host, 0);
  // A finaliser that collection ran meanwhile may have ended the pauses, or
  // paused and raised it itself.
  if (g_total > 0 && !g_raised && PyLong_AsLong(first) != 0 && !is_paused_value(first)) {
    PyErr_Clear();
    set_thresholds(g_paused.ptr(), PyTuple_GET_ITEM(host, 1), PyTuple_GET_ITEM(host, 2));
    g_host.set(first);
    g_raised = true;
  }
  PyErr_Clear();
  Py_DECREF(host);
}

}  // namespace

GcPause::GcPause() {
  // Counted first: reading the threshold may collect, and a finaliser that
  // pauses meanwhile then sees this pause under way.
  ++t_depth;
  if (++g_total == 1 && !g_raised) raise_threshold();
}

GcPause::~GcPause() {
  --t_depth;
  --g_total;
  give_back();
}

}  // namespace core::rt
