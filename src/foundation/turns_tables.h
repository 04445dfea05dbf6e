// The tables behind turns.h, and a look at them for the tests.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace core::turns::detail {

using Thread = unsigned long;

// A run holds its object alone; calls hold it together.
enum class Mode { run, call };

// When a turn was asked for: the later of two turns of one thread is the inner
// one, which ends first.
using Seq = std::uint64_t;

// A place in the line of an object. It lives in the frame of the thread that
// waits, which alone takes it out of the tables when the wait ends.
struct Ticket {
  PyObject* object;
  Thread thread;
  Mode mode;
  Seq seq;
  bool taking_over = false;  // a run of a thread that holds the object in a call
  bool by_call = false;      // a call that holds the object alone, as a run does
  bool granted = false;
};

// A thread that holds an object, and since which turn of its own.
struct Holder {
  Thread thread;
  Seq seq;
};

// A busy object: the thread whose run holds it, or the threads whose calls
// hold it (both, when a run took over its thread's calls), and the tickets that
// wait for it, first come first (a run that takes over its thread's calls
// stands first).
struct Entry {
  bool counted = false;  // busy: held or waited for
  bool runs = false;
  bool by_call = false;  // the run is a call's that holds the object alone
  Holder owner{0, 0};
  std::vector<Holder> callers;
  std::vector<Ticket*> waiting;
};

// One busy object as the tests see it.
struct Seen {
  PyObject* object;
  Thread owner;
  bool runs;
  std::vector<Thread> callers;
  std::vector<std::pair<Thread, Mode>> waiting;
};

std::vector<Seen> look();

}  // namespace core::turns::detail
