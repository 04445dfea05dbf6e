#include "foundation/turns.h"

#include <pthread.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runtime/interpreter.h"
#include "foundation/log.h"

namespace core::turns {

namespace {

using Thread = unsigned long;

struct Mark {
  Thread thread = 0;
  int depth = 0;
  const char* what = "";
};

// The taken objects. Read and changed only with the GIL held, and never across
// a call into Python, so the GIL alone orders every look at it.
std::unordered_map<PyObject*, Mark>& marks() {
  static auto* table = new std::unordered_map<PyObject*, Mark>();
  return *table;
}

// The innermost Turn of this thread that has not ended. Turns live on their
// thread's stack, so they end in the reverse order of their making.
thread_local Turn* t_innermost = nullptr;

// A forked child has only the thread that forked: the others' marks go. The
// child runs this with the GIL of the forking thread, so nothing changes the
// table meanwhile.
void after_fork_in_child() {
  const Thread self = PyThread_get_thread_ident();
  for (auto it = marks().begin(); it != marks().end();) {
    it = it->second.thread == self ? std::next(it) : marks().erase(it);
  }
}

void watch_forks() {
  static std::once_flag forks;
  std::call_once(forks, [] { ::pthread_atfork(nullptr, nullptr, after_fork_in_child); });
}

}  // namespace

Turn::Turn(py::handle object, const char* what)
    : object_(py::reinterpret_borrow<py::object>(object)), outer_(t_innermost), holder_(what) {
  t_innermost = this;
  watch_forks();
  const Thread self = PyThread_get_thread_ident();
  Mark& mark = marks()[object_.ptr()];
  if (mark.depth == 0) {
    mark.thread = self;
    mark.depth = 1;
    mark.what = what;
    return;
  }
  holder_ = mark.what;
  if (mark.thread == self) {
    ++mark.depth;
    inner_ = true;
    return;
  }
  refusal_ = rt::exiting() && rt::on_exit_thread() ? Refusal::stopped : Refusal::overlap;
}

Turn::~Turn() {
  t_innermost = outer_;
  if (refused()) return;
  auto found = marks().find(object_.ptr());
  if (found == marks().end() || found->second.thread != PyThread_get_thread_ident()) return;
  if (--found->second.depth <= 0) marks().erase(found);
}

bool free_for_me(py::handle object) {
  auto found = marks().find(object.ptr());
  return found == marks().end() || found->second.thread == PyThread_get_thread_ident();
}

namespace {

std::string refusal_line(const char* run, Refusal why) {
  std::string line = std::string(run) + " Already Running";
  if (why == Refusal::stopped) line += " On A Thread That The Quit Stopped";
  return line;
}

}  // namespace

std::string log_refusal(const char* run, Refusal why, EveryTime) {
  std::string line = refusal_line(run, why);
  if (const Turn* turn = t_innermost) {
    log::warning_every_time(line, turn->object());
  } else {
    log::warning_every_time(line);
  }
  return line;
}

std::string log_refusal(const char* run, Refusal why, py::handle refused) {
  std::string line = refusal_line(run, why);
  // A thread that retries in a loop is refused thousands of times a second:
  // its lines reach the host within the refused object's budget (see log.h);
  // the refusal stands.
  log::repeated_warning(line, refused);
  return line;
}

namespace detail {

std::vector<Seen> look() {
  std::vector<Seen> seen;
  for (auto& [key, mark] : marks()) seen.push_back({key, mark.thread, mark.depth, mark.what});
  return seen;
}

}  // namespace detail

}  // namespace core::turns
