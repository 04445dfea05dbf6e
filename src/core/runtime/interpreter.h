// Leaving and re-entering the interpreter from threads in our frames, safely at exit.
//
// Once the interpreter finalises, it ends a thread that wants the GIL back by
// unwinding its stack (pthread_exit). Unwinding our frames would run their
// cleanups without the GIL, and stops with an abort at a noexcept frame. So no
// thread may be in our frames then. The exit hook runs before finalisation
// starts (after the interpreter's own threads were joined), and:
// 1. drains: a thread that calls into the module from outside (its outermost
//    call of a module function) waits quietly for the process to end; calls
//    already under way go on as usual, waits, callbacks and re-entries
//    included, and the hook waits until none is left, for kDrainTime at most;
// 2. closes the gate: from then on a thread of ours that would take the GIL
//    back through it waits quietly for the process to end instead.
// A call still under way after that, which the interpreter ends inside a call
// back into Python made through into_python, waits there instead of unwinding.
// The thread that runs the exit keeps going as usual throughout.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

namespace core::rt {

// How long the exit waits for the calls under way to end.
constexpr std::chrono::seconds kDrainTime{3};

// Registers the exit hook that drains and closes the gate (once per process).
void install_exit_gate();

// True once the gate has closed.
bool exiting();

// True on the thread that runs the exit, once the exit has begun.
bool on_exit_thread();

// Takes the GIL back for `state` through the gate (never returns when the gate
// is closed, unless this is the thread that runs the exit).
void reenter(PyThreadState* state);

// Releases the GIL for its lifetime; takes it back through the gate.
class Unlocked {
 public:
  Unlocked() : state_(PyEval_SaveThread()) {}
  ~Unlocked() { reenter(state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `f` with the GIL held, from a thread that released it with Unlocked.
template <class F>
auto with_interpreter(F&& f) {
  PyThreadState* state = PyGILState_GetThisThreadState();
  reenter(state);
  struct Leave {
    ~Leave() { PyEval_SaveThread(); }
  } leave;
  return std::forward<F>(f)();
}

// Never returns: a thread that may no longer touch the interpreter waits here
// for the process to end.
[[noreturn]] void park();

// Calls of module functions under way, on every thread: the function type counts
// each call from its start to its end. The sign bit is set once the gate no
// longer lets new calls in, so a call reads one word. The word changes under the
// GIL only, so a plain load and store serve (the exit hook reads it without the
// GIL).
namespace detail {
constexpr int kGateShut = std::numeric_limits<int>::min();
extern std::atomic<int> g_inside;
// The slow way in, once the gate no longer lets new calls in: parks, unless
// the thread is inside a call already (`depth` calls) or runs the exit.
void arrive_late(unsigned depth);
}  // namespace detail

// A call begins (GIL held); a thread's outermost call parks once the exit drains.
inline void arrive(unsigned depth) {
  const int inside = detail::g_inside.load(std::memory_order_relaxed);
  if (inside < 0) detail::arrive_late(depth);
  detail::g_inside.store(inside + 1, std::memory_order_relaxed);
}

// A call ends (GIL held).
inline void depart() {
  const int inside = detail::g_inside.load(std::memory_order_relaxed);
  detail::g_inside.store(inside - 1, std::memory_order_relaxed);
}

namespace detail {
// Parks a thread that unwinds through its scope without a C++ exception: the
// interpreter ends the thread (a forced unwind, which no C++ exception counts).
// A cleanup rather than a handler, so it also holds inside a catch block of
// ours, where entering a handler for the forced unwind would terminate.
struct ParkUnlessReturned {
  bool returned = false;
  ~ParkUnlessReturned() {
    if (!returned && std::uncaught_exceptions() == 0) park();
  }
};
}  // namespace detail

// Makes a call back into Python: `call` takes and gives raw pointers (a new
// reference, or null with the error set) or a plain value (a C API's int
// answer, -1 with the error set), and builds nothing that owns a reference. A
// thread that the interpreter ends inside it during finalisation waits here
// for the process to end, so no cleanup of ours runs without the GIL.
template <class F>
[[gnu::always_inline]] inline auto into_python(F&& call) {
  detail::ParkUnlessReturned guard;
  auto result = std::forward<F>(call)();
  guard.returned = true;
  return result;
}

}  // namespace core::rt
