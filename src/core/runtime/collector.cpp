// The collector's pause (GcPause, access.h): automatic collections wait while
// a pause of any thread is under way, by way of the first generation's
// threshold, which the host can see and set, unlike the collector's on/off
// switch: a host's gc.disable() during a pause is a change the pause must keep,
// but it would change nothing a pause could tell if the pause itself had
// switched the collector off.
#include <pybind11/pybind11.h>

#include <unordered_map>

#include "core/runtime/access.h"
#include "core/runtime/declare.h"

namespace core::rt {

namespace {

// The pauses under way. Read and changed with the GIL held; the Python calls
// below are the collector's own functions, which run no Python code, take no
// other thread in and raise nothing a caller must see.
struct Pauses {
  std::unordered_map<unsigned long, int> depth;  // pauses under way, by thread
  int total = 0;                                 // all of them
  bool raised = false;  // the threshold is kPausedThreshold because of them
  long host = 0;        // the threshold the host had before, given back at the end
};

Pauses& pauses() {
  static auto* state = new Pauses();
  return *state;
}

Held g_get_threshold;  // gc.get_threshold
Held g_set_threshold;  // gc.set_threshold
bool g_ready = false;  // both found, and the fork hook registered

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

// gc.get_threshold() into `out`; false (no error left) when it cannot be read.
bool read_thresholds(long out[3]) {
  PyObject* got = into_python([] { return PyObject_CallObject(g_get_threshold.ptr(), nullptr); });
  bool ok = got && PyTuple_Check(got) && PyTuple_GET_SIZE(got) == 3;
  for (Py_ssize_t i = 0; ok && i < 3; ++i) {
    out[i] = PyLong_AsLong(PyTuple_GET_ITEM(got, i));
    ok = !(out[i] == -1 && PyErr_Occurred());
  }
  Py_XDECREF(got);
  PyErr_Clear();
  return ok;
}

bool set_thresholds(long first, long second, long third) {
  PyObject* done = into_python(
      [&] { return PyObject_CallFunction(g_set_threshold.ptr(), "lll", first, second, third); });
  Py_XDECREF(done);
  PyErr_Clear();
  return done != nullptr;
}

// Gives the host its threshold back once no pause is left, unless it set one of
// its own meanwhile.
void give_back() {
  Pauses& p = pauses();
  if (p.total > 0 || !p.raised) return;
  p.raised = false;
  long now[3];
  if (read_thresholds(now) && now[0] == kPausedThreshold) set_thresholds(p.host, now[1], now[2]);
}

// A forked child has only the thread that forked: the other threads' pauses
// never end there.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  KeepError kept;
  Pauses& p = pauses();
  const unsigned long self = PyThread_get_thread_ident();
  const auto mine = p.depth.find(self);
  const int own = mine == p.depth.end() ? 0 : mine->second;
  p.depth.clear();
  if (own > 0) p.depth[self] = own;
  p.total = own;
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
  PyObject* at_fork = set ? PyObject_GetAttrString(os, "register_at_fork") : nullptr;
  PyObject* hook = at_fork ? PyCFunction_New(&g_after_fork, nullptr) : nullptr;
  PyObject* args = hook ? PyTuple_New(0) : nullptr;
  PyObject* kwargs = args ? Py_BuildValue("{sO}", "after_in_child", hook) : nullptr;
  PyObject* done =
      kwargs ? into_python([&] { return PyObject_Call(at_fork, args, kwargs); }) : nullptr;
  if (done && !g_ready) {
    g_get_threshold.set(get);
    g_set_threshold.set(set);
    g_ready = true;
  }
  for (PyObject* held : {done, kwargs, args, hook, at_fork, set, get, os, gc}) Py_XDECREF(held);
  PyErr_Clear();
  return g_ready;
}

}  // namespace

GcPause::GcPause() {
  KeepError kept;
  Pauses& p = pauses();
  // Counted first: the threshold's read may collect, and a finaliser that
  // pauses meanwhile then sees this pause under way.
  ++p.depth[PyThread_get_thread_ident()];
  if (++p.total > 1 || p.raised || !ready()) return;
  long host[3];
  if (!read_thresholds(host) || host[0] == 0 || host[0] == kPausedThreshold) return;
  if (p.total == 0 || p.raised) return;  // the pauses ended, or another raised it, meanwhile
  if (!set_thresholds(kPausedThreshold, host[1], host[2])) return;
  p.host = host[0];
  p.raised = true;
}

GcPause::~GcPause() {
  KeepError kept;
  Pauses& p = pauses();
  const auto mine = p.depth.find(PyThread_get_thread_ident());
  // Not counted: this thread's pauses were dropped by a fork.
  if (mine == p.depth.end()) return;
  if (--mine->second <= 0) p.depth.erase(mine);
  --p.total;
  give_back();
}

}  // namespace core::rt
