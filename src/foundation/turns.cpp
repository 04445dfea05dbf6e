#include "foundation/turns.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "core/runtime/interpreter.h"

namespace core::turns {

namespace {

std::mutex g_mutex;
std::condition_variable g_freed;

// A busy object: the thread whose run holds it, and the threads that wait for
// it, first come first.
struct Entry {
  unsigned long owner;
  std::deque<unsigned long> waiting;
};

std::unordered_map<PyObject*, Entry>& busy() {
  static auto* table = new std::unordered_map<PyObject*, Entry>();
  return *table;
}

// Gives `object` to the first thread that waits for it, or frees it.
// Called with g_mutex held.
void hand_over(PyObject* object) {
  auto found = busy().find(object);
  if (found == busy().end()) return;
  Entry& entry = found->second;
  if (entry.waiting.empty()) {
    busy().erase(found);
  } else {
    entry.owner = entry.waiting.front();
    entry.waiting.pop_front();
  }
  g_freed.notify_all();
}

// A forked child has only the thread that forked: the others' runs and waits go.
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
    it->second.waiting.clear();
    it = it->second.owner == self ? std::next(it) : table.erase(it);
  }
  g_mutex.unlock();
}

}  // namespace

Turn::Turn(py::handle object) : object_(py::reinterpret_borrow<py::object>(object)) {
  static std::once_flag forks;
  std::call_once(forks,
                 [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  const unsigned long self = PyThread_get_thread_ident();
  PyObject* key = object_.ptr();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = busy().find(key);
    if (found == busy().end()) {
      busy().emplace(key, Entry{self, {}});
      held_ = true;
      return;
    }
    if (found->second.owner == self) return;
    found->second.waiting.push_back(self);
  }
  auto mine = [&] {
    auto found = busy().find(key);
    return found != busy().end() && found->second.owner == self;
  };
  try {
    for (;;) {
      {
        rt::Unlocked unlocked;
        std::unique_lock<std::mutex> lock(g_mutex);
        if (g_freed.wait_for(lock, std::chrono::milliseconds(50), mine)) break;
      }
      // A wait in the main thread still answers Ctrl-C.
      if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
  } catch (...) {
    // Out of the line: the turn, if it came meanwhile, goes to the next.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (mine()) {
      hand_over(key);
    } else if (auto found = busy().find(key); found != busy().end()) {
      auto& waiting = found->second.waiting;
      waiting.erase(std::remove(waiting.begin(), waiting.end(), self), waiting.end());
    }
    throw;
  }
  held_ = true;
}

Turn::~Turn() {
  if (!held_) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  hand_over(object_.ptr());
}

}  // namespace core::turns
