// One run at a time per object (a buffer's scan, a validator's run), across the
// threads of a process.
//
// A run marks its object busy for as long as it lasts. One that starts on a
// busy object from another thread waits, the GIL released, for its turn: the
// waiting runs take the object in the order in which they came, so a thread
// that runs one after the other never starves another; one started from the thread that runs the busy object's run (a host
// answer, a check or a hook calling back) is refused. The mark is taken and
// given back with the GIL held, and our mutex is held only for a look at the
// table, so a thread that may no longer re-enter the interpreter never keeps
// an object busy, and no lock of ours is held across a call into Python.
#pragma once

#include <pybind11/pybind11.h>

namespace core::turns {

namespace py = pybind11;

class Turn {
 public:
  // Waits until `object` is free, then marks it; `refused()` when the calling
  // thread is already inside a run of it. A wait in the main thread still
  // answers Ctrl-C (error_already_set).
  explicit Turn(py::handle object);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool refused() const { return !held_; }

 private:
  py::object object_;  // keeps the key's object, and so its address, alive
  bool held_ = false;
};

}  // namespace core::turns
