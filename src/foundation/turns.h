// One run at a time per object (a buffer's scan, a validator's run), across the
// threads of a process, and no call of the object from another thread while a
// run holds it.
//
// A run marks its object busy for as long as it lasts. One that starts on a
// busy object from another thread waits, the GIL released, for its turn: the
// waiting runs take the object in the order in which they came, so a thread
// that runs one after the other never starves another. A call of the object
// (a buffer call) holds it for as long as it lasts: shared, when it only reads
// it, so that such calls of several threads go on together, or alone, as a run
// does, when it changes it. A run waits until every call has ended, and a call
// that starts while a run holds the object, or waits for it, waits in the same
// line. A call that only needs the object at rest (a validation that
// plans from a scan's buffer) waits in that line too and goes on once its turn
// comes, giving the object on at once.
//
// The thread that holds an object goes on with its own calls of it: a call of
// the object from inside a run or another call is part of it, and a run
// started from inside a call of the object takes it over once the other
// threads' calls have ended (before any run that waits).
//
// A wait never closes a circle and never waits for the impossible. It is
// refused instead, as is a run started from the thread that runs the busy
// object's run (a host answer, a check or a hook calling back):
// - nested:  the calling thread's run holds the object itself;
// - circle:  what the wait would wait for waits, directly or through others,
//            for the calling thread: a holder of the object, or a wait ahead
//            of it in line, waits for an object that the calling thread holds
//            or for a wait of the calling thread. A signal handler that runs
//            inside a wait and waits again adds a wait of its thread beside
//            the one it interrupted, and both are seen;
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

#include <cstdint>

namespace core::turns {

namespace py = pybind11;

// Why a run or a wait does not go on.
enum class Refusal { none, nested, circle, stopped };

// A run: holds `object` alone.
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
  std::uint64_t seq_ = 0;   // the turn's place among its thread's turns
};

// A call of the object: holds it shared with other calls, or, `alone`, as a
// run does (a call that changes the object). It goes on inside what its own
// thread holds (`refusal()` is then `nested`, and it holds nothing of its own);
// one `alone` inside a shared call of its thread takes it over as a run does.
class Call {
 public:
  explicit Call(py::handle object, bool alone = false);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // True when the call may go on: it holds the object, or its thread does.
  bool goes_on() const { return refusal_ == Refusal::none || refusal_ == Refusal::nested; }
  Refusal refusal() const { return refusal_; }

 private:
  py::object object_;
  bool alone_;
  Refusal refusal_ = Refusal::none;
  std::uint64_t seq_ = 0;
};

// Waits, in line with the runs and calls that wait for `object`, until no run
// of another thread holds it. Refusal::none once it is at rest, or at once when
// the calling thread holds it shared; `nested` at once when the calling
// thread's own run holds it (the caller decides whether to go on).
Refusal wait_out(py::handle object);

// Logs a refusal: "<run> Already Running", and the reason when the run is
// another thread's.
void log_refusal(const char* run, Refusal why);

}  // namespace core::turns
