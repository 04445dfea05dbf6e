// One run at a time per object (a buffer's scan, change or check of its
// snapshot, a validator's run, an export), across the threads of a process,
// without any wait.
//
// A run marks its object taken for as long as it lasts, under the name of
// what it is ("Scan", "Buffer Change", ...), which the refusals it causes log. Nothing ever waits
// for a mark: a run that finds its object taken by another thread is refused
// at once, and the caller answers as a refused call does. A run of the thread
// that holds the mark goes on beside it (the caller decides whether a nested
// run of its kind is allowed). Marks are taken and given back with the GIL
// held and no Python code in between, so no lock of ours exists at all: a
// thread inside host or plug-in code holds nothing that another thread waits
// for, and a forked child drops the marks of the threads it does not have.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace core::turns {

namespace py = pybind11;

// Why a run does not go on.
//   nested:  the calling thread runs one of its kind already (decided by the
//            caller);
//   overlap: another thread holds the object;
//   stopped: the same, while the process quits and the calling thread runs
//            the exit: the other thread's run never ends any more.
enum class Refusal { none, nested, overlap, stopped };

// Takes `object` for the calling thread as `what`, or is refused at once.
// `what` is a text that lives as long as the process.
class Turn {
 public:
  Turn(py::handle object, const char* what);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool refused() const { return refusal_ != Refusal::none; }
  Refusal refusal() const { return refusal_; }
  // True when the calling thread held the object already (an inner run).
  bool inner() const { return inner_; }
  // What holds the object: for a refused take, the other thread's run; else
  // the outermost run of this thread.
  const char* holder() const { return holder_; }
  py::handle object() const { return object_; }

 private:
  py::object object_;  // keeps the key's object, and so its address, alive
  Turn* outer_;        // the turn this one is made inside on its thread, if any
  Refusal refusal_ = Refusal::none;
  bool inner_ = false;
  const char* holder_;
};

// True when no other thread holds `object` (it is free or the caller's).
bool free_for_me(py::handle object);

// Logs a refusal: "<run> Already Running", and the reason when the run is
// another thread's that the quit stopped. Answers the line. The line reaches
// the host's log
// - with `every_time`: every time, for a refusal whose line is its only sign
//   (the call answers as one that ran, or tells its caller nothing). Of its
//   lines waiting for the host's logger, those of one object count together
//   (see log::warning_every_time): the object of the innermost Turn that the
//   calling thread has made and not yet ended, which is the refused run's own,
//   whether its take was refused or the run is refused once it has its turn
//   (a validation refused inside a scan counts with its validator). A refusal
//   logged outside any turn counts with all the lines of its text;
// - with the refused object: within that object's budget for the line (see
//   log::repeated_warning), for a refusal that raises the line, or whose call
//   a plug-in may poll.
// Each object that takes turns belongs to one `Api`, so one `Api`'s refusals
// never spend another's budget, nor fill another's share of the waiting lines.
struct EveryTime {};
inline constexpr EveryTime every_time{};
std::string log_refusal(const char* run, Refusal why, EveryTime);
std::string log_refusal(const char* run, Refusal why, py::handle refused);

namespace detail {
// The taken objects, as the tests see them: (object, holding thread, depth).
struct Seen {
  PyObject* object;
  unsigned long thread;
  int depth;
  const char* what;
};
std::vector<Seen> look();
}  // namespace detail

}  // namespace core::turns
