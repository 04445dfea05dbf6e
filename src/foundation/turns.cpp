#include "foundation/turns.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "core/runtime/interpreter.h"

namespace core::turns {

namespace {

std::mutex g_mutex;
std::condition_variable g_freed;

// Busy objects and the thread that runs each one's run.
std::unordered_map<PyObject*, unsigned long>& busy() {
  static auto* table = new std::unordered_map<PyObject*, unsigned long>();
  return *table;
}

// A forked child has only the thread that forked: the marks of the others go.
void before_fork() {
  g_mutex.lock();
}
void after_fork_in_parent() {
  g_mutex.unlock();
}
void after_fork_in_child() {
  const unsigned long self = PyThread_get_thread_ident();
  auto& table = busy();
  for (auto it = table.begin(); it != table.end();) {
    it = it->second == self ? std::next(it) : table.erase(it);
  }
  g_mutex.unlock();
}

}  // namespace

Turn::Turn(py::handle object) : object_(py::reinterpret_borrow<py::object>(object)) {
  static std::once_flag forks;
  std::call_once(forks,
                 [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  const unsigned long self = PyThread_get_thread_ident();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      auto found = busy().find(object_.ptr());
      if (found == busy().end()) {
        busy().emplace(object_.ptr(), self);
        held_ = true;
        return;
      }
      if (found->second == self) return;
    }
    {
      rt::Unlocked unlocked;
      std::unique_lock<std::mutex> lock(g_mutex);
      g_freed.wait_for(lock, std::chrono::milliseconds(50),
                       [&] { return busy().count(object_.ptr()) == 0; });
    }
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  }
}

Turn::~Turn() {
  if (!held_) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    busy().erase(object_.ptr());
  }
  g_freed.notify_all();
}

}  // namespace core::turns
