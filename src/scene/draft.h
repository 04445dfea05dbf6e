// Drafts of the buffer: what a scan, a reload or a changing buffer call makes,
// built apart from the buffer that other threads read, and put in place at once
// at its end.
//
// Readers of the buffer take nothing and never wait: they read its lists as
// last put in place. A call that changes the buffer while it runs host or
// plug-in code (a hook, a query) works on a draft, a buffer object of its own
// with copies of the buffer's lists, and calls of the buffer from its own
// thread meanwhile (host methods and hooks that call back, a signal handler)
// work on that draft too, so they see its work so far. At its end the draft's
// lists take the place of the buffer's contents in one step with the GIL held
// and no Python code in between (the list objects stay the same; what they
// held is let go only afterwards).
//
// Every put in place of a buffer is a new version of it. What the scene
// stores follows the versions: a store that finds, once it has stored, a
// newer version put in place meanwhile stores that one; a draft whose own
// store was followed by another thread's stores again once in place.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace core::scene::draft {

namespace py = pybind11;

// What a draft is made for: a changing call of the buffer, which is made
// again on the newer buffer when another thread put in place a change of the
// same list meanwhile; or a run (a scan, a reload), whose result replaces the
// lists it changed.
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

// A change made in place on `view` (no draft of its own): when `view` is the
// buffer itself, a new version of it.
void changed(py::handle view);

// The scene's stored copy: `records` stored from `view` by `write(records)`.
// For the buffer itself, until no newer version came meanwhile; for a draft,
// once, and again from the buffer once the draft is in place if another store
// came after it.
template <class Encode, class Write>
void store(py::handle view, Encode encode, Write write);
// Notes that `view` told the scene to drop its stored copy (a store of nothing).
void erased(py::handle view);
// True when `view` is a run's draft: its drop of the scene's stored copy waits
// until the draft is in place (and goes, when the run stores its buffer
// meanwhile), so another thread never loads an empty copy while a scan runs.
bool defers_erase(py::handle view);
void want_erase(py::handle view);

class Draft {
 public:
  // A draft of `buffer` made from what this thread sees of it now; this
  // thread's calls of the buffer work on it until it ends.
  Draft(py::handle buffer, Kind kind);
  ~Draft();  // drops the draft unless it was put in place
  Draft(const Draft&) = delete;
  Draft& operator=(const Draft&) = delete;

  py::handle object() const;

  // Puts the draft in place over what it was made from. A change whose changed
  // list was changed meanwhile by another thread puts nothing and answers false
  // (the caller makes it again), unless `anyway`; with `merge`, the buckets the
  // draft added go after the newer ones instead. Stores again when due.
  bool put(bool anyway = false, bool merge = false);
  // Ends the draft without putting it in place; true when it changed the
  // scene's stored copy meanwhile.
  bool drop();

  struct Frame;

 private:
  Frame* frame_;
};

// The store loop over the buffer itself (see `store`).
std::uint64_t version(py::handle buffer);
void count_store(py::handle view);
void count_stored(py::handle view);
// Notes that `view` is about to read the scene's stored copy: a change whose
// copy was stored again before the change is in place is made again.
void reads_store(py::handle view);

template <class Encode, class Write>
void store(py::handle view, Encode encode, Write write) {
  // Counted before the host is told: a store that fails may have changed the copy.
  if (view.ptr() != real(view).ptr()) {
    auto records = encode(view);
    count_store(view);
    write(records);
    count_stored(view);
    return;
  }
  for (;;) {
    const std::uint64_t before = version(view);
    auto records = encode(view);
    count_store(view);
    write(records);
    count_stored(view);
    if (version(view) == before) return;
  }
}

}  // namespace core::scene::draft
