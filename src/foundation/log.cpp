// Records are handed to the host's root logger by one worker thread fed by a
// queue: the caller never waits for a handler and records keep their order.
//
// Exit: the worker is stopped by a hook that the interpreter's threading module
// runs before it joins its threads. The worker delivers the records logged
// before the hook ran and ends; what its handlers logged meanwhile is delivered
// next by the thread that runs the exit, and records logged after that (by exit
// handlers, or by threads that waited for the worker to end) are delivered at
// once on the caller's thread. So the exit never waits for a stream of records
// that other threads keep making.
#include "foundation/log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime/interpreter.h"
#include "core/surface.h"

namespace core {

namespace log {

namespace {

// Whose warning_every_time lines count together while they wait: the number
// of an owner (see Owners), or kNoOwner.
using OwnerNumber = std::uint64_t;
constexpr OwnerNumber kNoOwner = 0;
// A warning_every_time line's count: its owner's number and its text.
using Waiting = std::pair<OwnerNumber, std::string>;

// A record on its way: an owned (function, args, kwargs) tuple, and for a
// warning_every_time its count (a key of Backlog::waiting).
struct Item {
  PyObject* call;
  const Waiting* every_time;
};

// The queue between the callers and the worker. Its mutex guards the members
// below and is never held while the GIL is taken or Python code runs.
struct Backlog {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Item> items;
  // The warning_every_time records in `items`, by owner and text; a count
  // goes once none is left.
  std::map<Waiting, int> waiting;
  bool stop = false;         // the worker ends once the items before `last` are delivered
  std::size_t last = 0;      // once stopped: how many of the items the worker still delivers
  bool ended = false;        // the worker has left its loop
  bool finished = false;     // the backlog is delivered: records go straight to the logger
  unsigned long worker = 0;  // the worker's thread
};

enum class State { idle, running, stopped };

rt::Held g_logger;  // the `Logger` class
rt::Held g_thread;  // the worker's threading.Thread
rt::Held g_worker;  // the worker's body, a function of the module
rt::Held g_stop;    // the exit hook
// All three below change under the GIL only. A forked child starts afresh: the
// parent's backlog (whose mutex another thread may have held at the fork) is
// left behind on purpose.
Backlog* g_backlog = nullptr;
State g_state = State::idle;
pid_t g_pid = 0;  // the process the state belongs to

void deliver(py::handle call) {
  PyObject* result =
      rt::call_object(PyTuple_GET_ITEM(call.ptr(), 0), PyTuple_GET_ITEM(call.ptr(), 1),
                      PyTuple_GET_ITEM(call.ptr(), 2));
  if (result) {
    Py_DECREF(result);
  } else {
    // A record the root logger refused: report it, keep serving the others.
    PyErr_WriteUnraisable(PyTuple_GET_ITEM(call.ptr(), 0));
  }
}

// Takes the front item off `backlog` (its mutex held): answers its call.
PyObject* pop_front(Backlog& backlog) {
  const Item item = backlog.items.front();
  backlog.items.pop_front();
  if (item.every_time) {
    auto found = backlog.waiting.find(*item.every_time);
    if (--found->second == 0) backlog.waiting.erase(found);
  }
  return item.call;
}

// Takes the next call off `backlog`, waiting without the GIL; null once stopped
// and the items logged before the stop are delivered (those the worker's own
// handlers log later stay for the thread that stopped it).
PyObject* next_call(Backlog& backlog) {
  rt::Unlocked released;
  std::unique_lock<std::mutex> lock(backlog.mutex);
  backlog.ready.wait(lock, [&] { return !backlog.items.empty() || backlog.stop; });
  if (backlog.stop) {
    if (backlog.last == 0) return nullptr;
    --backlog.last;
  }
  return pop_front(backlog);
}

void work() {
  Backlog* backlog = g_backlog;
  if (!backlog) return;
  backlog->worker = PyThread_get_thread_ident();
  // However the loop is left, the exit hook stops waiting for it.
  struct Ended {
    Backlog* backlog;
    ~Ended() {
      {
        std::lock_guard<std::mutex> lock(backlog->mutex);
        backlog->ended = true;
      }
      backlog->ready.notify_all();
    }
  } ended{backlog};
  while (PyObject* item = next_call(*backlog)) {
    deliver(py::reinterpret_steal<py::object>(item));
  }
}

// Delivers what is queued on the caller's thread (the worker is not serving).
void drain_here(Backlog* backlog) {
  if (!backlog) return;
  for (;;) {
    PyObject* item = nullptr;
    {
      std::lock_guard<std::mutex> lock(backlog->mutex);
      if (backlog->items.empty()) return;
      item = pop_front(*backlog);
    }
    deliver(py::reinterpret_steal<py::object>(item));
  }
}

// The exit hook: the worker delivers the records logged before it and ends;
// this thread delivers what the worker's handlers logged meanwhile, and later
// records are delivered at once.
void stop() {
  if (g_pid != getpid() || g_state != State::running) return;
  Backlog* backlog = g_backlog;
  {
    std::lock_guard<std::mutex> lock(backlog->mutex);
    backlog->stop = true;
    backlog->last = backlog->items.size();
  }
  backlog->ready.notify_all();
  {
    // Not the thread's join, which a signal handler's exception would cut
    // short and leave the other threads' records waiting for good.
    rt::Unlocked released;
    std::unique_lock<std::mutex> lock(backlog->mutex);
    backlog->ready.wait(lock, [&] { return backlog->ended; });
  }
  g_state = State::stopped;
  drain_here(backlog);
  {
    std::lock_guard<std::mutex> lock(backlog->mutex);
    backlog->finished = true;
  }
  backlog->ready.notify_all();
}

// Starts the one worker of this process. The claim is made before any Python
// call, so threads that log meanwhile queue their records behind it.
void start() {
  g_pid = getpid();
  g_backlog = new Backlog();
  g_state = State::running;
  try {
    py::module_ threading = py::module_::import("threading");
    if (!g_stop) {
      rt::Params none;
      g_stop.set(rt::make_function("_stop", "Logger._stop", none, rt::body(stop), nullptr,
                                   py::handle()));
    }
    // Registered in every process (a forked child's list may hold the
    // parent's registration, which the hook tells apart by the process).
    threading.attr("_register_atexit")(g_stop.get());
    py::dict options;
    options["target"] = g_worker.get();
    options["name"] = "core-log";
    options["daemon"] = false;
    py::object thread = threading.attr("Thread")(**options);
    g_thread.set(thread);
    thread.attr("start")();
  } catch (py::error_already_set& e) {
    // No worker (the interpreter is shutting down, or no thread can be made):
    // records are delivered on the callers' threads from now on.
    if (!e.matches(PyExc_Exception)) throw;
    g_state = State::stopped;
    drain_here(g_backlog);
  }
}

// A weak reference to `owner`, or to its class when it takes none.
py::object weak_owner(py::handle owner) {
  PyObject* ref = PyWeakref_NewRef(owner.ptr(), nullptr);
  if (!ref && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    ref = PyWeakref_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(owner.ptr())), nullptr);
  }
  if (!ref) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(ref);
}

// The owners of warning_every_time lines, by the object their weak reference
// refers to, each with a number that no other owner has had in this process:
// Backlog::waiting counts by number, so the worker keeps the counts without the
// GIL, and lines of a gone owner that still wait never count for a later
// object at its address. Read and changed with the GIL and the backlog's mutex
// held, with no Python call in between.
struct Owned {
  py::object owner;  // a weak reference
  OwnerNumber number = kNoOwner;
};
using Owners = std::unordered_map<PyObject*, Owned>;
Owners& owners() {
  static auto* table = new Owners();
  return *table;
}

bool has_waiting(const Backlog& backlog, OwnerNumber number) {
  auto found = backlog.waiting.lower_bound({number, std::string()});
  return found != backlog.waiting.end() && found->first.first == number;
}

// Drops the owners whose number counts nothing (none of their lines waits) or
// who are gone, once the table has doubled since the last time, or as many
// lines were asked for: the table stays about as large as the owners with
// lines waiting, at a cost that does not grow with it. An owner dropped while
// alive takes a new number at its next line, which counts from none as the
// old one would. The weak references go to `released`.
void sweep_owners(Owners& table, const Backlog& backlog, std::vector<py::object>& released) {
  static std::size_t limit = 64;
  static std::size_t asked = 0;
  if (++asked < limit && table.size() < limit) return;
  asked = 0;
  for (auto it = table.begin(); it != table.end();) {
    if (PyWeakref_GET_OBJECT(it->second.owner.ptr()) != it->first ||
        !has_waiting(backlog, it->second.number)) {
      released.push_back(std::move(it->second.owner));
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  limit = std::max<std::size_t>(64, 2 * table.size());
}

// The number of the owner that `ref` (a live weak reference) refers to.
OwnerNumber number_of(py::handle ref, const Backlog& backlog, std::vector<py::object>& released) {
  static OwnerNumber last = kNoOwner;
  PyObject* key = PyWeakref_GET_OBJECT(ref.ptr());
  Owners& table = owners();
  sweep_owners(table, backlog, released);
  auto [found, fresh] = table.try_emplace(key);
  Owned& owned = found->second;
  if (!fresh && PyWeakref_GET_OBJECT(owned.owner.ptr()) == key) return owned.number;
  // A new owner, or a later object at the address of one that is gone.
  if (!fresh) released.push_back(std::move(owned.owner));
  owned.owner = py::reinterpret_borrow<py::object>(ref);
  owned.number = ++last;
  return owned.number;
}

// Hands a call to the worker, or makes it here when the worker does not serve.
// With `every_time`, the text of a warning_every_time and, unless it is empty,
// a weak reference to its owner (see weak_owner): the call is dropped when
// kRepeatBudget records of that owner and text are queued already.
void submit(py::handle function, py::handle args, py::handle kwargs,
            const std::string* every_time = nullptr, py::handle owner = py::handle()) {
  if (!PyTuple_Check(args.ptr())) {
    PyErr_Format(PyExc_TypeError, "Logger._call() args must be a tuple, not %.100s",
                 Py_TYPE(args.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (!PyDict_Check(kwargs.ptr())) {
    PyErr_Format(PyExc_TypeError, "Logger._call() kwargs must be a dict, not %.100s",
                 Py_TYPE(kwargs.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::tuple call = py::make_tuple(function, args, kwargs);
  if (g_pid != getpid()) start();
  if (g_state != State::running || rt::exiting()) {
    deliver(call);
    return;
  }
  Backlog* backlog = g_backlog;
  std::vector<py::object> dropped;  // weak references, let go once the mutex is given back
  {
    std::lock_guard<std::mutex> lock(backlog->mutex);
    // Once stopped, the worker's own records (a handler that logs) still join
    // the queue, behind the records it delivers before it ends, and the thread
    // that stopped it delivers them next; other threads wait for that, then
    // deliver theirs, so that every thread's records keep their order.
    if (!backlog->stop || backlog->worker == PyThread_get_thread_ident()) {
      const Waiting* counts = nullptr;
      if (every_time) {
        const OwnerNumber number = owner ? number_of(owner, *backlog, dropped) : kNoOwner;
        auto counted = backlog->waiting.try_emplace({number, *every_time}, 0).first;
        // The queued ones reach the host after this call: they stand for it.
        // (`call` is released once the mutex is given back.)
        if (counted->second >= kRepeatBudget) return;
        ++counted->second;
        counts = &counted->first;
      }
      backlog->items.push_back({call.release().ptr(), counts});
      backlog->ready.notify_all();
      return;
    }
  }
  {
    rt::Unlocked released;
    std::unique_lock<std::mutex> lock(backlog->mutex);
    backlog->ready.wait(lock, [&] { return backlog->finished; });
  }
  deliver(call);
}

py::object root() {
  return g_logger.get().attr(CORE_NAME("_root"));
}

void emit(py::handle level, py::handle message, py::handle kwargs) {
  submit(root().attr(level), py::make_tuple(message), kwargs);
}

void error_with(py::handle message, py::handle kwargs) {
  py::dict options = py::reinterpret_borrow<py::dict>(kwargs);
  options["exc_info"] = false;
  emit(CORE_NAME("error"), message, options);
}

void exception_with(py::handle message, py::handle kwargs) {
  py::object text = py::reinterpret_borrow<py::object>(message);
  if (py::hasattr(message, "strip")) text = message.attr("strip")("\n");
  error_with(text, py::dict(py::reinterpret_borrow<py::dict>(kwargs)));
}

void py_debug(py::handle message, py::handle kwargs) {
  emit(CORE_NAME("debug"), message, kwargs);
}
void py_info(py::handle message, py::handle kwargs) {
  emit(CORE_NAME("info"), message, kwargs);
}
void py_warning(py::handle message, py::handle kwargs) {
  emit(CORE_NAME("warning"), message, kwargs);
}
void py_call(py::handle function, py::handle args, py::handle kwargs) {
  submit(function, args, kwargs);
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// One owner's budget of repeated_warning for one text, as it stood at `at`.
struct Budget {
  py::object owner;  // a weak reference: tells the owner from a later object at its address
  double lines;
  Clock::time_point at;
};

// The budgets, by owner (the object that `owner` refers to) and text. Read and
// changed under the GIL only, with no Python call in between, so the GIL
// orders every look at it (a forked child takes it over whole).
using Budgets = std::map<std::pair<PyObject*, std::string>, Budget>;
Budgets& budgets() {
  static auto* table = new Budgets();
  return *table;
}

double lines_at(const Budget& budget, Clock::time_point now) {
  const std::chrono::duration<double> grown = now - budget.at;
  return std::min<double>(kRepeatBudget, budget.lines + grown.count());
}

bool owner_gone(const Budget& budget, PyObject* owner) {
  return PyWeakref_GET_OBJECT(budget.owner.ptr()) != owner;
}

// Drops the budgets that are as good as none (grown back full, or of an owner
// that is gone) once the table has doubled since the last time, or as many
// lines were asked for, so that it stays about as large as the budgets in use
// at a cost that does not grow with it. The weak references go to `released`.
void sweep(Budgets& table, Clock::time_point now, std::vector<py::object>& released) {
  static std::size_t limit = 64;
  static std::size_t asked = 0;
  if (++asked < limit && table.size() < limit) return;
  asked = 0;
  for (auto it = table.begin(); it != table.end();) {
    if (owner_gone(it->second, it->first.first) || lines_at(it->second, now) >= kRepeatBudget) {
      released.push_back(std::move(it->second.owner));
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  limit = std::max<std::size_t>(64, 2 * table.size());
}

}  // namespace

namespace detail {

bool spend(py::handle owner, std::string_view message) {
  // Made before the table is looked at: making it may collect garbage, and so
  // run code that logs.
  py::object ref = weak_owner(owner);
  PyObject* key = PyWeakref_GET_OBJECT(ref.ptr());
  std::vector<py::object> released;  // let go once the table is left
  const auto now = Clock::now();
  Budgets& table = budgets();
  sweep(table, now, released);
  auto [found, fresh] =
      table.try_emplace({key, std::string(message)}, Budget{ref, kRepeatBudget, now});
  Budget& budget = found->second;
  if (!fresh) {
    if (owner_gone(budget, key)) {
      // The budget of an object that is gone, whose address `owner` took.
      released.push_back(std::move(budget.owner));
      budget = Budget{ref, kRepeatBudget, now};
    } else {
      budget.lines = lines_at(budget, now);
      budget.at = now;
    }
  }
  if (budget.lines < 1) return false;
  budget.lines -= 1;
  return true;
}

std::size_t budgets_kept() {
  return budgets().size();
}

}  // namespace detail

void debug(py::handle message) {
  emit(CORE_NAME("debug"), message, py::dict());
}
void info(py::handle message) {
  emit(CORE_NAME("info"), message, py::dict());
}
void warning(py::handle message) {
  emit(CORE_NAME("warning"), message, py::dict());
}
void error(py::handle message) {
  error_with(message, py::dict());
}
void exception(py::handle message) {
  exception_with(message, py::dict());
}

void debug(std::string_view message) {
  debug(py::str(message.data(), message.size()));
}
void info(std::string_view message) {
  info(py::str(message.data(), message.size()));
}
void warning(std::string_view message) {
  warning(py::str(message.data(), message.size()));
}
void error(std::string_view message) {
  error(py::str(message.data(), message.size()));
}
void exception(std::string_view message) {
  exception(py::str(message.data(), message.size()));
}

void repeated_warning(std::string_view message, py::handle owner) {
  if (detail::spend(owner, message)) warning(message);
}

void warning_every_time(std::string_view message) {
  const std::string text(message);
  submit(root().attr(CORE_NAME("warning")), py::make_tuple(py::str(text)), py::dict(), &text);
}

void warning_every_time(std::string_view message, py::handle owner) {
  const std::string text(message);
  // Made first: making it may collect garbage, and so run code that logs.
  // `owner` outlives the call, so the reference stays live.
  py::object ref = weak_owner(owner);
  submit(root().attr(CORE_NAME("warning")), py::make_tuple(py::str(text)), py::dict(), &text, ref);
}

std::string describe(py::handle exception_object) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(exception_object.ptr()));
  py::str text = py::str("{}: {}").format(type.attr("__name__"), py::str(exception_object));
  return text.cast<std::string>();
}

void caught(py::handle exception_object) {
  exception(describe(exception_object));
}

void caught(const py::error_already_set& e) {
  // Logging must not disturb an error that is being handled.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  caught(e.value());
  PyErr_Restore(type, value, traceback);
}

}  // namespace log

void declare_logger(rt::Module& m) {
  rt::Class c(m, "Logger");
  c.attr("_root", py::module_::import("logging").attr("getLogger")());
  c.static_method("debug", {"message", "**kwargs"}, log::py_debug);
  c.static_method("info", {"message", "**kwargs"}, log::py_info);
  c.static_method("warning", {"message", "**kwargs"}, log::py_warning);
  c.static_method("error", {"message", "**kwargs"}, log::error_with);
  c.static_method("exception", {"message", "**kwargs"}, log::exception_with);
  c.static_method("_call", {"function", "args", "kwargs"}, log::py_call);
  log::g_logger.set(c.end());
  rt::Params none;
  log::g_worker.set(
      rt::make_function("_work", "Logger._work", none, rt::body(log::work), nullptr, m.globals()));
}

}  // namespace core
