// Leaving and re-entering the interpreter from threads of ours, safely at exit.
//
// Once the interpreter finalises, a thread that takes the GIL again is ended by
// the interpreter in the middle of our C++ frames. The exit gate closes at exit
// (after the interpreter's own threads were joined, before finalisation starts):
// from then on a thread of ours that would re-enter the interpreter waits
// quietly for the process to end instead. The thread that runs the exit keeps
// going as usual.
#pragma once

#include <Python.h>

#include <utility>

namespace core::rt {

// Registers the exit hook that closes the gate (once per process).
void install_exit_gate();

// True once the gate has closed.
bool exiting();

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

}  // namespace core::rt
