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

namespace {

std::atomic<bool> g_closed{false};
std::atomic<int> g_entering{0};  // threads between the gate and the GIL
std::atomic<unsigned long> g_exit_thread{0};
bool g_installed = false;  // under the GIL

// The exit hook: closes the gate, then lets the threads that passed it before
// take and give back the GIL, so none of them is still on its way in when the
// interpreter starts finalising.
void close_gate() {
  g_exit_thread = PyThread_get_thread_ident();
  g_closed = true;
  Py_BEGIN_ALLOW_THREADS;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_entering.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS;
}

// A forked child has only the thread that forked; the others, some of them
// maybe between the gate and the GIL at that moment, were not copied.
void after_fork_in_child() {
  g_entering.store(0);
}

}  // namespace

void park() {
  for (;;) ::pause();
}

bool exiting() {
  return g_closed.load();
}

void reenter(PyThreadState* state) {
  g_entering.fetch_add(1);
  if (g_closed.load() && PyThread_get_thread_ident() != g_exit_thread.load()) {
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
