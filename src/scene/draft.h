// Drafts of the buffer's list: how a change of the buffer stays out of sight of
// other threads until it is whole, while it works on the buffer's own objects.
//
// One change of a buffer at a time: a change takes the buffer's mark for its
// length (see turns.h), and another thread's change meanwhile is refused at
// once. Readers take nothing and never wait.
//
// The buckets and joints are the buffer's own objects before, during and after
// every change: no change copies one to write it back later, and what the
// plug-in and the host hold is what the buffer holds. A step sets only the
// fields it changes (a rename a bucket's name, a repath its joints' paths, a
// sort the order of children lists), when it is made, so every reader on every
// thread sees it at once, and a field that anyone else set meanwhile stays.
// Two things wait for the end of a change:
// - The list of buckets. A change that runs host or plug-in code between its
//   steps works on a draft of the list (the same bucket objects) and puts it in
//   place at its end, in one step that runs no Python code: a reader on another
//   thread sees the list as last put in place, and a call of the buffer from
//   the changing thread meanwhile (a hook, a host method, a signal handler, a
//   finalizer) sees the draft, the change so far. A draft copies nothing until
//   something other than a few removals needs a list of its own: until then it
//   only marks what it takes out, and those removals are made when it is put
//   in place (in place, when nothing else holds the list). A plug-in may
//   reorder the buffer's list meanwhile: each mark is found again by identity
//   before it is read or made.
// - A reload's new joint trees, which it builds apart and gives to their
//   buckets in that same step, and a scan's or reload's new orders of the
//   children lists.
// A change that fails puts in place what it did before it failed, as it would
// have one step after the other; a run (a scan, a reload) that fails drops its
// draft and gives nothing. Inside a run, only the run's own steps change its
// draft: a change from a hook or handler inside the run is refused, since the
// run's failure would drop it after it was answered.
//
// The rule of this code, and of the buffer's: Python code may run at any call
// that enters the interpreter. That is any call that compares or hashes a
// plug-in's object, looks a key up in a dict (unless the key is an exact str
// and the dict holds only such keys, the dicts of the classes looked through
// included), reads or writes an attribute of a plug-in's class, drops a
// reference or allocates an object (the collector runs finalizers and gc
// callbacks), and any call of a Python-level function or type, making a text
// through the text type or `PyObject_Str` among them: the interpreter runs
// pending signal handlers there, and wherever Python code runs, another thread
// may take its turn. That code may call the buffer again from this thread, or
// from another, and change the draft, the lists and the fields. So after any
// such call, no pointer, reference or iterator into a container, and no
// borrowed item or length of a Python list or dict taken before it, is used:
// loops read the length and the item again after each one, an object found is
// found again by identity, and the draft's own tables are read again by index.
// A stretch that must run nothing (putting a draft in place, a plain rename's
// writes) makes everything that may run code before it, and checks again
// inside it, by identity, what it relies on.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "scene/common.h"

namespace core::scene::draft {

namespace py = pybind11;

struct Frame;

// What a draft is made for: a change of the buffer, which puts in place what
// it did even when it fails; or a run, which puts in place all or nothing.
enum class Kind { change, run };

// The list of buckets a call of `buffer` from this thread works on: the draft
// of this thread's innermost change of it, with its removals made, or the
// buffer's own `_data`. The list itself, not a copy: readers go through it,
// changes go through the functions below.
py::object list(py::handle buffer);
// The buffer's incompatibles as this thread sees them; with `own`, the
// draft's own copy of them (made now), for a change of them.
py::object incompatibles(py::handle buffer, bool own);

// True when this thread builds a draft of `buffer`.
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

// Appends the items of the list `items` to the list this thread sees.
void extend(py::handle buffer, py::handle items);

// Takes the first bucket equal to `bucket` out of the list this thread sees, as
// `list.remove` does, and raises ValueError when there is none. The bucket
// found is the one taken out, wherever code run by the comparisons moved it.
// On the buffer itself the list is changed in place when nothing else holds
// it; otherwise the buffer takes a new list.
void remove(py::handle buffer, py::handle bucket);
// Takes `item` itself out, as `remove` does; false when the list does not hold it.
bool remove_exactly(py::handle buffer, py::handle item);

// True when `bucket` was in the list when this thread's change of it began and
// a call made inside that change (a hook's, a handler's) took it out
// meanwhile: the change passes over it rather than take out an equal bucket
// that call put in, or announce its joints a second time.
bool gone(py::handle buffer, py::handle bucket);

// A reload's new top joint of `bucket`, given to it when this thread's run of
// `buffer` is put in place. False, with nothing noted, when this thread runs
// none: the caller gives it at once.
bool defer_joint(py::handle buffer, py::handle bucket, py::handle joint);
// The joint a run of this thread will give `bucket`, or an empty handle.
py::object pending_joint(py::handle buffer, py::handle bucket);
// `bucket` leaves the run's list: it takes no joint.
void forget_joint(py::handle buffer, py::handle bucket);
// A bucket of a plug-in's class takes its pending joint now, for its own `data`
// to make its stored record; should the run fail, it gets its old joint back
// unless another one was set meanwhile.
void give_early(py::handle buffer, py::handle bucket);

// A run's sort of its buckets' trees waits, as its joint trees do: the new
// orders of each bucket's children lists, given when this thread's run of
// `buffer` is put in place (a list that code changed meanwhile is sorted as it
// then stands). `plugin`: the bucket or a joint of its tree is of a plug-in's
// class, whose own `data` makes the stored record (see give_orders_early).
struct BucketOrders {
  py::object bucket;
  bool plugin = false;
  detail::Orders orders;
};
// False, with nothing noted, when this thread runs no scan or reload of
// `buffer`: the caller puts the orders in place at once.
bool defer_orders(py::handle buffer, std::vector<BucketOrders>& sorts);
// True when this thread runs a scan or reload of `buffer` and `bucket` is not
// in the list the run began from: a bucket the run built, which no other
// reader sees until the run is in place, and which a run that fails drops.
bool built_by_run(py::handle buffer, py::handle bucket);
// The order a run of this thread will give the children list `list` (a list
// of its items), or an empty handle.
py::object pending_order(py::handle buffer, py::handle list);
// A bucket whose stored record plug-in code makes takes the orders the run
// has for it now, when the run stores the buffer; should the run fail, each
// list that still holds its new order takes its old one back.
void give_orders_early(py::handle buffer, py::handle bucket);

// This thread's call told the scene to store (or drop) its copy of the buffer.
void stored(py::handle buffer);
// True inside a run's draft: its drop of the scene's stored copy waits until
// the run is in place (and goes, when the run stores its buffer meanwhile),
// so a run that fails leaves the stored copy as it was.
bool defers_erase(py::handle buffer);
void want_erase(py::handle buffer);

class Draft {
 public:
  // A draft of `buffer` made from what this thread sees of it now; this
  // thread's calls of the buffer work on it until it ends.
  Draft(py::handle buffer, Kind kind);
  ~Draft();  // drops the draft unless it was put in place
  Draft(const Draft&) = delete;
  Draft& operator=(const Draft&) = delete;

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
