#include "core/runtime/interpreter.h"

#include <pthread.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/runtime/declare.h"
#include "core/runtime/function.h"

namespace core::rt {

namespace detail {
std::atomic<int> g_inside{0};
}  // namespace detail

namespace {

using detail::g_inside;
using detail::kGateShut;

std::atomic<bool> g_closed{false};
std::atomic<int> g_entering{0};  // threads between the gate and the GIL
std::atomic<unsigned long> g_exit_thread{0};
bool g_installed = false;  // under the GIL

bool is_exit_thread() {
  return PyThread_get_thread_ident() == g_exit_thread.load();
}

// Waits with the GIL released until `done()` or `until`.
template <class F>
void wait_until(std::chrono::steady_clock::time_point until, F done) {
  while (!done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The exit hook. It stops new calls into the module and waits, the GIL
// released, for the calls under way to end; then it closes the gate and lets
// the threads that passed it before take and give back the GIL, so none of them
// is still on its way in when the interpreter starts finalising.
void close_gate() {
  g_exit_thread = PyThread_get_thread_ident();
  g_inside.fetch_or(kGateShut);
  Py_BEGIN_ALLOW_THREADS;
  // This call (and any under it) is the exit thread's own stay in the module.
  const int own = static_cast<int>(calls_under_way());
  wait_until(std::chrono::steady_clock::now() + kDrainTime,
             [own] { return (g_inside.load() & ~kGateShut) <= own; });
  g_closed = true;
  wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2),
             [] { return g_entering.load() == 0; });
  Py_END_ALLOW_THREADS;
}

// A forked child has only the thread that forked; the others, some of them
// maybe inside the module or between the gate and the GIL at that moment, were
// not copied. The thread that forked is inside when a callback forked; the
// gate stays as it was.
void after_fork_in_child() {
  g_entering.store(0);
  g_inside.store((g_inside.load() & kGateShut) | static_cast<int>(calls_under_way()));
}

}  // namespace

namespace detail {

void arrive_late(unsigned depth) {
  if (depth > 0 || is_exit_thread()) return;
  PyEval_SaveThread();
  park();
}

}  // namespace detail

void park() {
  for (;;) ::pause();
}

bool exiting() {
  return g_closed.load();
}

bool on_exit_thread() {
  return g_exit_thread.load() != 0 && is_exit_thread();
}

void reenter(PyThreadState* state) {
  g_entering.fetch_add(1);
  if (g_closed.load() && !is_exit_thread()) {
    g_entering.fetch_sub(1);
    park();
  }
  PyEval_RestoreThread(state);
  g_entering.fetch_sub(1);
}

void install_exit_gate() {
  if (g_installed) return;
  static bool fork_handled = false;
  if (!fork_handled) {
    ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
    fork_handled = true;
  }
  namespace py = pybind11;
  Params none;
  py::object hook = make_function("_close_gate", "_close_gate", none, body(close_gate), nullptr,
                                  py::handle());
  py::module_::import("atexit").attr("register")(hook);
  g_installed = true;
}

}  // namespace core::rt
