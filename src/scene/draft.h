// Drafts of the buffer: how a change of the buffer stays out of sight of other
// threads until it is whole.
//
// One change of a buffer at a time: a change takes the buffer's mark for its
// length (see turns.h), and another thread's change meanwhile is refused at
// once. Readers take nothing and never wait: they read the buffer as last put
// in place. So a change that runs host or plug-in code between its steps (a
// hook, a query, a store) builds its buffer apart, on a draft, and puts it in
// place at its end in one step with the GIL held and no Python code in between;
// calls of the buffer from the changing thread meanwhile (its hooks, host
// methods, a signal handler) work on that draft, so they see the change so far.
//
// What a draft changes of the buckets and joints that readers can reach (a
// bucket's joint, its name, a joint's path, the order of children) it changes
// on copies of them, its shadows, which stand in the draft's list in place of
// the originals; putting the draft in place writes each shadow's fields into
// its original and puts the originals back, so the objects that the plug-in
// holds stay the buffer's own.
//
// Since no other change can come between, putting a draft in place never
// meets another thread's work: nothing is merged, made again or put over
// another change. A change that fails puts in place what it did before it
// failed, as it would have in place; a run (a scan, a reload) that fails drops
// its draft and leaves the buffer as it was. Inside a run, only the run's own
// steps change its draft: a change from a hook or handler inside the run is
// refused, since the run's failure would drop it after it was answered.
#pragma once

#include <pybind11/pybind11.h>

namespace core::scene::draft {

namespace py = pybind11;

struct Frame;

// What a draft is made for: a change of the buffer, which puts in place what
// it did even when it fails; or a run, which puts in place all or nothing.
enum class Kind { change, run };

// The object a call of `buffer` from this thread works on: the innermost
// draft of it that this thread builds, or the buffer itself.
py::handle view(py::handle buffer);
// The buffer that `view` (a buffer or one of this thread's drafts) stands for.
py::handle real(py::handle view);
// True when this thread builds a draft of `buffer` (of its real buffer).
bool drafting(py::handle buffer);
// True for a buffer object (of the buffer's class, or a subclass of it).
bool draftable(py::handle buffer);
// True while this thread runs a scan or reload of `buffer` (in any frame).
bool scanning(py::handle buffer);

// A change call of `buffer` on this thread, for as long as it lasts. Inside a
// run of the buffer on this thread it is foreign, and refused, unless the run
// opened a step for it (OwnStep) and no other change call of the buffer is
// under way inside that step.
class Call {
 public:
  explicit Call(py::handle buffer);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  bool foreign() const { return foreign_; }

 private:
  Frame* frame_ = nullptr;
  bool foreign_ = false;
};

// A run's own call of a buffer method (its erase, add, sort, store), for as
// long as it lasts.
class OwnStep {
 public:
  explicit OwnStep(py::handle buffer);
  ~OwnStep();
  OwnStep(const OwnStep&) = delete;
  OwnStep& operator=(const OwnStep&) = delete;

 private:
  Frame* frame_ = nullptr;
  int saved_ = -1;
};

// What a change of `bucket`'s fields (with `tree`, of its joints too) writes
// into, inside the draft `view`: the draft's shadow of the bucket, put in its
// place in the draft's list, when the buffer the draft was made from holds it;
// the bucket itself otherwise (a bucket of the draft's own, or no draft).
// `at` is where the draft's list holds it, when the caller knows (or -1).
py::object writable(py::handle view, py::handle bucket, bool tree, Py_ssize_t at = -1);
// Notes that the draft's copy `copy` holds a joint tree of its own (one it was
// given whole), which later changes need not copy.
void owns_tree(py::handle view, py::handle copy);
// The object that stands for `bucket` in the draft `view`: its shadow, or the
// bucket itself.
py::object current(py::handle view, py::handle bucket);

// Takes the first bucket equal to `bucket` out of the list of `on` (a buffer
// or a draft), as `list.remove` does, and raises ValueError when there is none.
// On the buffer itself, the list is changed in place only when nothing else
// holds it (a reader on the way through it); otherwise the buffer takes a new
// list. Inside a draft that holds no list of its own yet, the removal is noted
// and made when the draft is put in place.
void remove(py::handle on, py::handle bucket);

// True when `bucket` was in the buffer when this thread's change of it began
// and a call made inside that change (a hook's, a handler's) took it out
// meanwhile: the change passes over it rather than take out an equal bucket
// that call put in, or announce its joints a second time.
bool gone(py::handle on, py::handle bucket);

// Takes `item` itself out of the list of `on`, as `remove` does; false when the
// list does not hold it.
bool remove_exactly(py::handle on, py::handle item);

// `view` told the scene to store (or drop) its copy of the buffer.
void stored(py::handle view);
// True when `view` is a run's draft: its drop of the scene's stored copy waits
// until the run is in place (and goes, when the run stores its buffer
// meanwhile), so a run that fails leaves the stored copy as it was.
bool defers_erase(py::handle view);
void want_erase(py::handle view);

class Draft {
 public:
  // A draft of `buffer` made from what this thread sees of it now; this
  // thread's calls of the buffer work on it until it ends. A `lazy` draft
  // copies nothing until a call of this thread reads the buffer: until then
  // it only notes what `remove` takes out.
  Draft(py::handle buffer, Kind kind, bool lazy = false);
  ~Draft();  // drops the draft unless it was put in place
  Draft(const Draft&) = delete;
  Draft& operator=(const Draft&) = delete;

  py::handle object();

  // Puts the draft in place over what it was made from (the buffer, or the
  // draft of this thread it was made inside).
  void put();
  // Ends the draft without putting it in place; true when it changed the
  // scene's stored copy meanwhile.
  bool drop();

 private:
  Frame* frame_;
};

}  // namespace core::scene::draft
