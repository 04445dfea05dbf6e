// One run at a time per object (a buffer's scan, a validator's run), across the
// threads of a process.
//
// A run marks its object busy for as long as it lasts. One that starts on a
// busy object from another thread waits, the GIL released, for its turn: the
// waiting runs take the object in the order in which they came, so a thread
// that runs one after the other never starves another. A call that only needs
// the object at rest (a read of a scan's buffer) waits in the same line and
// goes on once its turn comes, giving the object on at once.
//
// A wait never closes a circle and never waits for the impossible. It is
// refused instead, as is a run started from the thread that runs the busy
// object's run (a host answer, a check or a hook calling back):
// - nested:  the calling thread holds the object itself;
// - circle:  the thread that holds the object waits, directly or through the
//            holders of other objects, for an object the calling thread holds;
// - stopped: the process is quitting and the calling thread runs the exit: no
//            other thread's run ends any more once the exit gate has closed.
// Every wait and every hand-over is decided under one mutex, so of two waits
// that would close a circle together the later one sees the earlier one.
//
// The mark is taken and given back with the GIL held, and our mutex is held
// only for a look at the tables, so no lock of ours is held across a call into
// Python. A thread that the quit stopped keeps the objects it holds.
#pragma once

#include <pybind11/pybind11.h>

namespace core::turns {

namespace py = pybind11;

// Why a run or a wait does not go on.
enum class Refusal { none, nested, circle, stopped };

class Turn {
 public:
  // Waits until `object` is free, then marks it; `refused()` says why not. A
  // wait in the main thread still answers Ctrl-C (error_already_set).
  explicit Turn(py::handle object);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool refused() const { return refusal_ != Refusal::none; }
  Refusal refusal() const { return refusal_; }

 private:
  py::object object_;  // keeps the key's object, and so its address, alive
  Refusal refusal_ = Refusal::none;
};

// Waits, in line with the runs that wait for `object`, until no run of another
// thread holds it. Refusal::none once it is at rest; `nested` at once when the
// calling thread's own run holds it (the caller decides whether to go on).
Refusal wait_out(py::handle object);

// Logs a refusal: "<run> Already Running", and the reason when the run is
// another thread's.
void log_refusal(const char* run, Refusal why);

}  // namespace core::turns
