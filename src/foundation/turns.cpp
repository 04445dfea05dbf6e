#include "foundation/turns.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/runtime/interpreter.h"
#include "foundation/log.h"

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

// The object each waiting thread waits for: with `busy()`, the graph of waits.
std::unordered_map<unsigned long, PyObject*>& waits() {
  static auto* table = new std::unordered_map<unsigned long, PyObject*>();
  return *table;
}

// How many objects are busy. Changes under g_mutex and with the GIL held, so a
// reader that holds the GIL sees no object busy without taking the mutex.
std::atomic<std::size_t> g_busy{0};

// True when the holder of `object` waits, directly or through the holders of
// the objects it waits for, for an object that `self` holds. Every wait was
// looked at this way when it began, so the chain has no circle of its own.
// Called with g_mutex held.
bool closes_circle(PyObject* object, unsigned long self) {
  PyObject* at = object;
  for (std::size_t step = 0; step <= waits().size(); ++step) {
    auto found = busy().find(at);
    if (found == busy().end()) return false;
    const unsigned long owner = found->second.owner;
    if (owner == self) return true;
    auto waiting = waits().find(owner);
    if (waiting == waits().end()) return false;
    at = waiting->second;
  }
  return false;
}

// Gives `object` to the first thread that waits for it, or frees it.
// Called with g_mutex held.
void hand_over(PyObject* object) {
  auto found = busy().find(object);
  if (found == busy().end()) return;
  Entry& entry = found->second;
  if (entry.waiting.empty()) {
    busy().erase(found);
    g_busy.store(busy().size(), std::memory_order_relaxed);
  } else {
    entry.owner = entry.waiting.front();
    entry.waiting.pop_front();
    waits().erase(entry.owner);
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
  waits().clear();
  g_busy.store(table.size(), std::memory_order_relaxed);
  g_mutex.unlock();
}

// The one place that decides a turn: takes `key` for the calling thread (a
// `run`), or waits until it is at rest. On Refusal::none a run holds the
// object; a wait holds nothing.
Refusal enter(PyObject* key, bool run) {
  static std::once_flag forks;
  std::call_once(forks,
                 [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  const unsigned long self = PyThread_get_thread_ident();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = busy().find(key);
    if (found == busy().end()) {
      if (run) {
        busy().emplace(key, Entry{self, {}});
        g_busy.store(busy().size(), std::memory_order_relaxed);
      }
      return Refusal::none;
    }
    if (found->second.owner == self) return Refusal::nested;
    // Once the exit gate has closed, only the exit's own thread still ends its
    // calls: a run of any other never gives its turn back.
    if (rt::exiting() && rt::on_exit_thread()) return Refusal::stopped;
    if (closes_circle(key, self)) return Refusal::circle;
    found->second.waiting.push_back(self);
    waits()[self] = key;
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
    waits().erase(self);
    throw;
  }
  if (!run) {
    std::lock_guard<std::mutex> lock(g_mutex);
    hand_over(key);
  }
  return Refusal::none;
}

}  // namespace

Turn::Turn(py::handle object) : object_(py::reinterpret_borrow<py::object>(object)) {
  refusal_ = enter(object_.ptr(), true);
}

Turn::~Turn() {
  if (refused()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  hand_over(object_.ptr());
}

Refusal wait_out(py::handle object) {
  if (g_busy.load(std::memory_order_relaxed) == 0) return Refusal::none;
  py::object held = py::reinterpret_borrow<py::object>(object);  // the key stays alive
  return enter(held.ptr(), false);
}

void log_refusal(const char* run, Refusal why) {
  std::string line = std::string(run) + " Already Running";
  if (why == Refusal::circle) line += " On A Thread That Waits For This One";
  if (why == Refusal::stopped) line += " On A Thread That The Quit Stopped";
  log::warning(std::string_view(line));
}

}  // namespace core::turns
