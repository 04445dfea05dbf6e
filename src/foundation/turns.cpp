#include "foundation/turns.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/runtime/interpreter.h"
#include "foundation/log.h"
#include "foundation/turns_tables.h"

namespace core::turns {

namespace {

using detail::Entry;
using detail::Holder;
using detail::Seq;
using detail::Mode;
using detail::Thread;
using detail::Ticket;

// Never destroyed, so that a forked child can make both anew in place (a
// condition variable keeps count of the parent's waiters, which the child has
// not), and no exit destroys them under a thread that the quit stopped.
std::mutex& g_mutex = *new std::mutex();
std::condition_variable& g_freed = *new std::condition_variable();

// The busy objects: who holds each, and who waits for it, first come first.
std::unordered_map<PyObject*, Entry>& busy() {
  static auto* table = new std::unordered_map<PyObject*, Entry>();
  return *table;
}

// The tickets each waiting thread waits on, outermost first (a signal handler
// that runs inside a wait may wait again): with `busy()`, the graph of waits.
std::unordered_map<Thread, std::vector<Ticket*>>& waits() {
  static auto* table = new std::unordered_map<Thread, std::vector<Ticket*>>();
  return *table;
}

// How many objects are busy. Changes under g_mutex and with the GIL held, so a
// reader that holds the GIL sees no object busy without taking the mutex.
std::atomic<std::size_t> g_busy{0};

// The entries of objects no longer busy stay for the next call, so that a
// call of a free object takes no allocation, unless there are many of them.
constexpr std::size_t kKeptEntries = 64;

// Counts `entry` in g_busy while it is busy. Called with g_mutex held after
// every change of an entry.
void recount(Entry& entry) {
  const bool busy_now = entry.runs || !entry.callers.empty() || !entry.waiting.empty();
  if (busy_now == entry.counted) return;
  entry.counted = busy_now;
  if (busy_now) {
    g_busy.fetch_add(1, std::memory_order_relaxed);
  } else {
    g_busy.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Drops the entries of free objects once there are many.
void sweep() {
  if (busy().size() <= kKeptEntries) return;
  for (auto it = busy().begin(); it != busy().end();) {
    it = it->second.counted ? std::next(it) : busy().erase(it);
  }
}

void forget_wait(Ticket* ticket) {
  auto found = waits().find(ticket->thread);
  if (found == waits().end()) return;
  auto& mine = found->second;
  mine.erase(std::remove(mine.begin(), mine.end(), ticket), mine.end());
  if (mine.empty()) waits().erase(found);
}

bool has_caller(const Entry& entry, Thread thread) {
  return std::any_of(entry.callers.begin(), entry.callers.end(),
                     [&](const Holder& h) { return h.thread == thread; });
}

// Gives `object` to the tickets at the head of its line that may have it now:
// one run, or every call up to the next run. Frees it when nobody holds it or
// waits. Called with g_mutex held.
void hand_over(PyObject* object) {
  auto found = busy().find(object);
  if (found == busy().end()) return;
  Entry& entry = found->second;
  bool given = false;
  while (!entry.waiting.empty()) {
    Ticket* ticket = entry.waiting.front();
    if (ticket->mode == Mode::run) {
      // A run that takes over its thread's calls (an outer one, and a signal
      // handler's) holds the object beside them.
      const bool alone =
          ticket->taking_over
              ? std::all_of(entry.callers.begin(), entry.callers.end(),
                            [&](const Holder& h) { return h.thread == ticket->thread; })
              : entry.callers.empty();
      if (entry.runs || !alone) break;
      entry.runs = true;
      entry.by_call = ticket->by_call;
      entry.owner = {ticket->thread, ticket->seq};
    } else {
      if (entry.runs) break;
      entry.callers.push_back({ticket->thread, ticket->seq});
    }
    entry.waiting.erase(entry.waiting.begin());
    ticket->granted = true;
    forget_wait(ticket);
    given = true;
  }
  recount(entry);
  if (!entry.counted) sweep();
  if (given) g_freed.notify_all();
}

// True when `ticket`, the newest of its thread, would wait for ever: what it
// waits for waits, directly or through others, for its own thread.
//
// A ticket waits for the holders it cannot share the object with (a run for
// every holder, a call for a run), and for the tickets ahead of it in line that
// come in before it (a run waits for all of them, a call for the runs). A
// ticket ahead waits for what it waits for, and then holds the object. A
// thread gives back what it holds only once its turns asked for later have
// ended: a holder waits for its thread's tickets that are newer than its hold.
// A signal handler's turns are newer than the wait they interrupt, so what a
// handler holds does not wait for that wait. Each wait was looked at this way
// when it began, so every circle of the graph goes through the newest ticket's
// thread. Called with g_mutex held.
bool closes_circle(const Ticket* start) {
  const Thread self = start->thread;
  std::vector<const Ticket*> todo{start};
  std::unordered_set<const Ticket*> seen;
  // The tickets that `holder`'s hold waits for; true when it is the calling
  // thread's, which the new ticket, newer than all it holds, keeps waiting.
  auto holds = [&](const Holder& holder) {
    if (holder.thread == self) return true;
    auto found = waits().find(holder.thread);
    if (found == waits().end()) return false;
    for (const Ticket* newer : found->second) {
      if (newer->seq > holder.seq) todo.push_back(newer);
    }
    return false;
  };
  while (!todo.empty()) {
    const Ticket* at = todo.back();
    todo.pop_back();
    if (!seen.insert(at).second) continue;
    auto found = busy().find(at->object);
    if (found == busy().end()) continue;
    const Entry& entry = found->second;
    if (entry.runs && entry.owner.thread != at->thread && holds(entry.owner)) return true;
    if (at->mode == Mode::run) {
      for (const Holder& caller : entry.callers) {
        if (caller.thread != at->thread && holds(caller)) return true;
      }
    }
    for (const Ticket* ahead : entry.waiting) {
      if (ahead == at) break;
      if (at->mode != Mode::run && ahead->mode != Mode::run) continue;
      todo.push_back(ahead);
      if (holds({ahead->thread, ahead->seq})) return true;
    }
  }
  return false;
}

// Takes `ticket` out of its line (a refused or abandoned wait), and lets the
// line move on. Called with g_mutex held.
void leave_line(Ticket* ticket) {
  forget_wait(ticket);
  auto found = busy().find(ticket->object);
  if (found == busy().end()) return;
  auto& waiting = found->second.waiting;
  waiting.erase(std::remove(waiting.begin(), waiting.end(), ticket), waiting.end());
  hand_over(ticket->object);
}

// Gives up the hold of `object` that `self` took with its turn `seq`. Called
// with g_mutex held.
void release(PyObject* object, Thread self, Mode mode, Seq seq) {
  auto found = busy().find(object);
  if (found == busy().end()) return;
  Entry& entry = found->second;
  if (mode == Mode::run) {
    if (!entry.runs || entry.owner.thread != self || entry.owner.seq != seq) return;
    entry.runs = false;
  } else {
    auto& callers = entry.callers;
    auto at = std::find_if(callers.begin(), callers.end(),
                           [&](const Holder& h) { return h.thread == self && h.seq == seq; });
    if (at == callers.end()) return;
    callers.erase(at);
  }
  hand_over(object);
}

// A forked child has only the thread that forked: the others' runs, calls and
// waits go, and what they held passes to the child's waits in line. The fork
// takes the mutex first, so the child gets the tables whole; the child's
// mutex and condition variable are new ones, whatever the parent's threads
// were doing with them.
void before_fork() {
  g_mutex.lock();
}
void after_fork_in_parent() {
  g_mutex.unlock();
}
void after_fork_in_child() {
  new (&g_mutex) std::mutex();
  new (&g_freed) std::condition_variable();
  std::lock_guard<std::mutex> lock(g_mutex);
  const Thread self = PyThread_get_thread_ident();
  std::vector<PyObject*> keys;
  for (auto& [key, entry] : busy()) {
    if (entry.runs && entry.owner.thread != self) entry.runs = false;
    auto& callers = entry.callers;
    callers.erase(std::remove_if(callers.begin(), callers.end(),
                                 [&](const Holder& h) { return h.thread != self; }),
                  callers.end());
    auto& waiting = entry.waiting;
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [&](const Ticket* t) { return t->thread != self; }),
                  waiting.end());
    keys.push_back(key);
  }
  for (auto it = waits().begin(); it != waits().end();) {
    it = it->first == self ? std::next(it) : waits().erase(it);
  }
  g_busy.store(0, std::memory_order_relaxed);
  for (auto& [key, entry] : busy()) {
    entry.counted = false;
    recount(entry);
  }
  for (PyObject* key : keys) hand_over(key);
}

void watch_forks() {
  static std::once_flag forks;
  std::call_once(forks,
                 [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

// The one place that decides a turn: takes `key` for the calling thread in
// `mode`, or waits until it is at rest (`wait`: a call that gives it on at
// once). On Refusal::none the thread holds it, under the turn `*seq`, or holds
// nothing of its own (`*seq` 0: a wait, or a turn inside the thread's own call
// that holds the object alone). `by_call`: a call that holds it alone.
Refusal enter(PyObject* key, Mode mode, bool wait, bool by_call, Seq* seq) {
  watch_forks();
  static Seq last = 0;
  const Thread self = PyThread_get_thread_ident();
  Ticket ticket{key, self, mode, 0};
  ticket.by_call = by_call;
  *seq = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ticket.seq = ++last;
    auto found = busy().find(key);
    Entry* entry = found == busy().end() ? nullptr : &found->second;
    if (entry && entry->runs && entry->owner.thread == self) {
      // Inside the thread's own run: a scan's host method or hook goes on with
      // the buffer's calls and nothing else. Inside the thread's own call that
      // holds the object alone, everything goes on, as on that thread before.
      return entry->by_call ? Refusal::none : Refusal::nested;
    }
    if (entry && has_caller(*entry, self)) {
      if (mode == Mode::call) return wait ? Refusal::none : Refusal::nested;
      ticket.taking_over = true;
    }
    // Free, or shared by calls with nobody in line: taken at once.
    if (!entry || !entry->counted ||
        (mode == Mode::call && !entry->runs && entry->waiting.empty())) {
      if (wait) return Refusal::none;
      if (!entry) entry = &busy().emplace(key, Entry{}).first->second;
      if (mode == Mode::run) {
        entry->runs = true;
        entry->by_call = by_call;
        entry->owner = {self, ticket.seq};
      } else {
        entry->callers.push_back({self, ticket.seq});
      }
      recount(*entry);
      *seq = ticket.seq;
      return Refusal::none;
    }
    if (ticket.taking_over) {
      entry->waiting.insert(entry->waiting.begin(), &ticket);
    } else {
      entry->waiting.push_back(&ticket);
    }
    waits()[self].push_back(&ticket);
    hand_over(key);
    if (!ticket.granted) {
      // Once the exit gate has closed, only the exit's own thread still ends
      // its calls: a run of any other never gives its turn back.
      Refusal why = Refusal::none;
      if (rt::exiting() && rt::on_exit_thread()) {
        why = Refusal::stopped;
      } else if (closes_circle(&ticket)) {
        why = Refusal::circle;
      }
      if (why != Refusal::none) {
        leave_line(&ticket);
        return why;
      }
    }
  }
  try {
    while (!ticket.granted) {
      {
        rt::Unlocked unlocked;
        std::unique_lock<std::mutex> lock(g_mutex);
        if (g_freed.wait_for(lock, std::chrono::milliseconds(50), [&] { return ticket.granted; })) {
          break;
        }
      }
      // A wait in the main thread still answers Ctrl-C. A handler that calls
      // the module and waits again adds its wait beside this one.
      if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
  } catch (...) {
    // Out of the line: the turn, if it came meanwhile, goes to the next.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (ticket.granted) {
      release(key, self, mode, ticket.seq);
    } else {
      leave_line(&ticket);
    }
    throw;
  }
  if (wait) {
    std::lock_guard<std::mutex> lock(g_mutex);
    release(key, self, mode, ticket.seq);
  }
  *seq = ticket.seq;
  return Refusal::none;
}

}  // namespace

Turn::Turn(py::handle object) : object_(py::reinterpret_borrow<py::object>(object)) {
  refusal_ = enter(object_.ptr(), Mode::run, false, false, &seq_);
}

Turn::~Turn() {
  if (refused() || seq_ == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  release(object_.ptr(), PyThread_get_thread_ident(), Mode::run, seq_);
}

Call::Call(py::handle object, bool alone)
    : object_(py::reinterpret_borrow<py::object>(object)), alone_(alone) {
  refusal_ = enter(object_.ptr(), alone_ ? Mode::run : Mode::call, false, alone_, &seq_);
}

Call::~Call() {
  if (refusal_ != Refusal::none || seq_ == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  release(object_.ptr(), PyThread_get_thread_ident(), alone_ ? Mode::run : Mode::call, seq_);
}

Refusal wait_out(py::handle object) {
  if (g_busy.load(std::memory_order_relaxed) == 0) return Refusal::none;
  py::object held = py::reinterpret_borrow<py::object>(object);  // the key stays alive
  detail::Seq seq = 0;
  return enter(held.ptr(), Mode::call, true, false, &seq);
}

void log_refusal(const char* run, Refusal why) {
  std::string line = std::string(run) + " Already Running";
  if (why == Refusal::circle) line += " On A Thread That Waits For This One";
  if (why == Refusal::stopped) line += " On A Thread That The Quit Stopped";
  log::warning(std::string_view(line));
}

namespace detail {

std::vector<Seen> look() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Seen> seen;
  for (auto& [key, entry] : busy()) {
    if (!entry.counted) continue;
    Seen s{key, entry.runs ? entry.owner.thread : 0, entry.runs, {}, {}};
    for (const Holder& h : entry.callers) s.callers.push_back(h.thread);
    for (const Ticket* t : entry.waiting) s.waiting.emplace_back(t->thread, t->mode);
    seen.push_back(std::move(s));
  }
  return seen;
}

}  // namespace detail

}  // namespace core::turns
