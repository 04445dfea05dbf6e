// `_File`, `_File.Json`, `_File.Json.AccessQueue` and `_File.Text`: the Python
// surface over the access queue engine (access_queue.h), and the JSON form of
// the shared files, made by the interpreter's `json` module.
#include "foundation/file.h"

#include <cxxabi.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/runtime/interpreter.h"
#include "core/runtime/library.h"
#include "core/surface.h"
#include "foundation/access_queue.h"
#include "foundation/asserts.h"
#include "foundation/error.h"
#include "foundation/file_system.h"
#include "foundation/json_depth.h"
#include "foundation/log.h"
#include "foundation/temporary_file.h"
#include "foundation/tidy_up.h"

namespace core {

namespace file {

namespace {

rt::Held g_dumps_kwargs;   // {"indent": 2, "ensure_ascii": False}
rt::Held g_loads;          // json.loads
rt::Held g_basename;       // os.path.basename
rt::Held g_open;           // io.open
rt::Held g_timed;          // "{}-{:.0f}{}".format
rt::Held g_timed_counted;  // "{}-{:.0f}-{}{}".format
rt::Held g_sha256;         // hashlib.sha256

constexpr const char* kEngine = "_engine";
constexpr const char* kCapsule = "core._File.Json.AccessQueue";

void init_cache() {
  if (g_loads) return;
  g_loads.set(py::module_::import("json").attr("loads"));
  py::dict kwargs;
  kwargs["indent"] = 2;
  kwargs["ensure_ascii"] = false;
  g_dumps_kwargs.set(kwargs);
  g_basename.set(py::module_::import("os.path").attr("basename"));
  g_open.set(py::module_::import("io").attr("open"));
  g_timed.set(py::str("{}-{:.0f}{}").attr("format"));
  g_timed_counted.set(py::str("{}-{:.0f}-{}{}").attr("format"));
  g_sha256.set(py::module_::import("hashlib").attr("sha256"));
}

using rt::call1;

// The file-system bytes of a path value.
std::string fs_bytes(py::handle path) {
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &converted)) throw py::error_already_set();
  py::object bytes = py::reinterpret_steal<py::object>(converted);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

py::object fs_text(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// The interpreter's OSError kind for the failure (FileNotFoundError, ...).
[[noreturn]] void raise_os_error(const OsError& e) {
  py::object first = fs_text(e.path());
  py::object second = e.path2().empty() ? py::object() : fs_text(e.path2());
  if (e.reason()) {
    // OSError(errno, reason, path): "[Errno 22] Not a regular file: '...'".
    PyObject* error =
        PyObject_CallFunction(PyExc_OSError, "isO", e.code(), e.reason(), first.ptr());
    if (!error) throw py::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    throw py::error_already_set();
  }
  errno = e.code();
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, first.ptr(),
                                        second ? second.ptr() : nullptr);
  throw py::error_already_set();
}

// Runs `f`, whose failures that name `file` name `shown` instead: a turn reads
// and writes the file that a link leads to, and its failures name the link,
// as the caller gave it.
template <class F>
auto naming(const std::string& shown, const std::string& file, F&& f) {
  try {
    return f();
  } catch (const OsError& e) {
    if (shown == file || e.path() != file) throw;
    throw OsError(e.code(), shown, e.path2(), e.reason());
  }
}

// Runs `f` with the GIL released; its OsError becomes the Python one.
template <class F>
auto without_gil(F&& f) {
  try {
    rt::Unlocked released;
    return f();
  } catch (const OsError& e) {
    raise_os_error(e);
  }
}

// Lets an interrupt of the interpreter end a wait: runs the pending signal
// handlers (holding no lock of ours) and throws what they raised.
void poll_signals() {
  rt::with_interpreter([] {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  });
}
const Poll kSignals(poll_signals);

bool is_ordinary(const py::error_already_set& e) {
  return e.matches(PyExc_Exception);
}

py::object decode_json(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (!text) throw py::error_already_set();
  return json_depth::loads(g_loads.get(), py::reinterpret_steal<py::object>(text), bytes);
}

}  // namespace

std::string_view json_utf8(py::handle text, py::object& keep) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    keep = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!keep) throw py::error_already_set();
    utf8 = PyBytes_AS_STRING(keep.ptr());
    size = PyBytes_GET_SIZE(keep.ptr());
  }
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

namespace {

// Serialises first, so a value without JSON form leaves the file untouched. A
// write in the file's turn (`in_turn`) also removes the temporary files that
// writers no longer alive left beside the file; one in a turn this thread
// holds (`turn`) replaces the file that the turn found, and only while the
// turn is still its own.
void write_json_at(const std::string& fs_path, py::handle data, bool in_turn,
                   Seen* written = nullptr, const Queue* turn = nullptr) {
  // Whatever the caller's depth, the file is made as deep as every read takes.
  json_depth::Budget budget;
  asserts::json_clean(data);
  PyObject* text =
      PyObject_Call(rt::library().dumps.ptr(), py::make_tuple(data).ptr(), g_dumps_kwargs.ptr());
  if (!text) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(text);
  py::object escaped;
  std::string_view utf8 = json_utf8(text, escaped);
  json_depth::check_written(utf8);
  FileStamp stamp;
  without_gil([&] {
    write_bytes_atomic(fs_path, utf8.data(), utf8.size(), kSignals, written ? &stamp : nullptr,
                       in_turn, turn);
  });
  if (written) {
    written->stamp = stamp;
    written->digest = digest_of(utf8);
  }
}

// Reads the file's bytes; false when there is no file. `seen` (when given)
// receives what was read. Failures name `shown` (when given) for `fs_path`.
bool read_seen(const std::string& fs_path, std::string& bytes, Seen* seen,
               const Poll& poll = kSignals, const std::string* shown = nullptr) {
  FileStamp stamp;
  bool exists = without_gil([&] {
    return naming(shown ? *shown : fs_path, fs_path,
                  [&] { return read_bytes_if_exists(fs_path, bytes, poll, &stamp); });
  });
  if (seen) {
    seen->stamp = exists ? stamp : FileStamp();
    seen->digest = exists ? digest_of(bytes) : py::none();
  }
  return exists;
}

// The file of the turn of `q`'s content, or a new empty dict when there is no file.
py::object read_or_empty(const Queue& q, Seen* seen = nullptr) {
  std::string bytes;
  if (!read_seen(q.file(), bytes, seen, kSignals, &q.name())) return py::dict();
  return decode_json(bytes);
}

// The turns that calls of this thread hold (in_turn), innermost last, each
// with the name it was taken for as given and as normalised text: a write of
// one of their files (write_json, write_json_text) replaces the file that its
// turn found, while the turn is still its own.
struct HeldTurn {
  const Queue* queue;
  const std::string* normal;
};
thread_local std::vector<HeldTurn> t_turns;

// The turn held by this thread for the name `fs_path` (as given) or `normal`
// (as normalised text), or null outside such a turn.
const Queue* held_turn(const std::string& fs_path, const std::string& normal) {
  for (auto it = t_turns.rbegin(); it != t_turns.rend(); ++it) {
    if (it->queue->name() == fs_path || *it->normal == normal) return it->queue;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The engine behind one queue object.

struct Holder {
  // The name as the system reads it, its two parts, the name as normalised
  // text, and the durations: what the queue is made of (again in a forked
  // child). Never changed once made.
  const std::string name, directory, filename, normal;
  const double access_timeout, threshold;
  std::unique_ptr<Queue> queue;
  // All below change under the GIL only.
  unsigned long owner = 0;       // the thread whose call is using the engine
  bool entered = false;          // `__enter__` handed the turn to a block
  unsigned long entered_by = 0;  // the thread whose `__enter__` did
  unsigned long generation = 0;  // the fork generation the two above belong to

  Holder(std::string name_, std::string directory_, std::string filename_, std::string normal_,
         double access_timeout_, double threshold_)
      : name(std::move(name_)),
        directory(std::move(directory_)),
        filename(std::move(filename_)),
        normal(std::move(normal_)),
        access_timeout(access_timeout_),
        threshold(threshold_),
        queue(std::make_unique<Queue>(name, directory, filename, access_timeout, threshold)),
        generation(fork_generation()) {}
};

// A forked child's queue objects are free, as its locks are: a call under way
// or a block entered by a thread of the parent that the child does not have
// (any thread but the one that forked) never ends here, and the markers it
// placed are the parent's. The child's engine then starts anew; the queue it
// held may have been left half way through a change by that thread, so it is
// left as it is (never used, nor destroyed). The forking thread's own call or
// block goes on in the child as it would have in the parent.
void free_if_forked(Holder& h) {
  const unsigned long now = fork_generation();
  if (h.generation == now) return;
  const unsigned long forker = forking_thread();
  if ((h.owner != 0 && h.owner != forker) || (h.entered && h.entered_by != forker)) {
    (void)h.queue.release();
    h.queue =
        std::make_unique<Queue>(h.name, h.directory, h.filename, h.access_timeout, h.threshold);
    h.owner = 0;
    h.entered = false;
  }
  h.generation = now;
}

[[noreturn]] void refuse(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  throw py::error_already_set();
}

// Why the calling thread may not wait for the call that holds `h`, or null:
// that call is its own (a signal handler run during its wait), or the quit
// stopped it and this is the thread that runs the exit (it never ends).
const char* claim_refused(const Holder& h) {
  if (h.owner == PyThread_get_thread_ident()) {
    return "The access queue is busy with a call of this thread (a signal handler cannot use "
           "the queue whose wait it interrupted)";
  }
  if (rt::exiting() && rt::on_exit_thread()) {
    return "The access queue is busy with a call of a thread that the quit stopped";
  }
  return nullptr;
}

// One call at a time on one engine. Another thread's call waits its end (with
// the GIL released, interruptibly), unless `claim_refused`. No lock is held
// while Python code runs.
class Claim {
 public:
  explicit Claim(Holder& h) : h_(h) {
    const unsigned long me = PyThread_get_thread_ident();
    for (;;) {
      free_if_forked(h_);
      if (h_.owner == 0) break;
      if (const char* why = claim_refused(h_)) refuse(why);
      {
        rt::Unlocked released;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    h_.owner = me;
  }
  ~Claim() { h_.owner = 0; }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  Holder& h_;
};

struct Setup {
  py::object path;       // normalised text
  py::object directory;  // its directory part
  py::object filename;   // its last component
  py::object name;       // the path as the system reads it, as text
  std::unique_ptr<Holder> holder;
};

double seconds(py::handle value) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

Setup make_queue(py::handle json_path, double access_timeout, double threshold) {
  Setup s;
  // One look at a path-like object's own path: both names below come from it.
  PyObject* given = PyOS_FSPath(json_path.ptr());
  if (!given) throw py::error_already_set();
  const py::object path = py::reinterpret_steal<py::object>(given);
  s.path = call1(rt::library().normpath, path);
  if (!PyUnicode_Check(s.path.ptr())) throw py::type_error("json_path must be a text path");
  s.directory = call1(rt::library().dirname, s.path);
  s.filename = call1(g_basename, s.path);
  // The engine takes the path as the system reads it: shortened as text, a
  // ".." after a linked folder would lead elsewhere than the system goes. Only
  // trailing slashes go, and a path that ends in "." or ".." (no file's name)
  // is taken as normalised. A name without a folder is refused, as ever.
  std::string normal = fs_bytes(s.path);
  std::string name = fs_bytes(path);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const std::string last = basename_of(name);
  if (last.empty() || last == "." || last == "..") {
    name = normal;
  }
  std::string directory = fs_bytes(s.directory).empty() ? std::string() : dirname_of(name);
  std::string filename = basename_of(name);
  s.name = fs_text(name);
  s.holder = std::make_unique<Holder>(std::move(name), std::move(directory), std::move(filename),
                                      std::move(normal), access_timeout, threshold);
  return s;
}

py::object id_path_text(const py::object& path, const Queue& q) {
  return py::str(path) + py::str(".id." + std::to_string(q.id()));
}

using Shared = std::shared_ptr<Holder>;

// Shared, so the engine outlives a call that waits without the GIL even when
// the object's attribute is rebound meanwhile.
Shared holder_of(py::handle self) {
  py::object capsule = self.attr(kEngine);
  void* p = PyCapsule_GetPointer(capsule.ptr(), kCapsule);
  if (!p) throw py::error_already_set();
  return *static_cast<Shared*>(p);
}

template <class F>
auto locked(Holder& h, F&& f) {
  Claim claim(h);
  return without_gil([&] { return f(*h.queue); });
}

[[noreturn]] void raise_timeout() {
  error::raise(error::Kind::access_queue_timeout);
}

void release(Holder& h) {
  locked(h, [](Queue& q) { q.release(); });
}

// Gives the turn up while another failure is on its way: that failure is the
// one the caller sees; this one is logged.
void release_quietly(Holder& h) {
  // A call refused the engine placed nothing: what is placed is the other call's.
  if (h.owner != 0 && claim_refused(h)) return;
  // Keep the failure on its way: releasing runs Python code.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    release(h);
  } catch (py::error_already_set& e) {
    if (is_ordinary(e)) log::caught(e);
  } catch (std::exception&) {
  }
  PyErr_Restore(type, value, traceback);
}

// The id may have been drawn again while its marker name was taken, and the
// markers stand beside the file that a link leads to.
void show_id(py::handle self, const Holder& h) {
  if (h.queue->path() == h.queue->name()) {
    py::object path = self.attr(CORE_NAME("_path"));
    self.attr(CORE_NAME("_path_id")) = id_path_text(path, *h.queue);
    self.attr(CORE_NAME("_path_lock")) = py::str(path) + py::str(".lock");
    return;
  }
  self.attr(CORE_NAME("_path_id")) = fs_text(h.queue->id_path());
  self.attr(CORE_NAME("_path_lock")) = fs_text(h.queue->lock_path());
}

// Runs `wait(queue)`, a wait for the file's turn; false when it ran out.
// Once the quit has stopped the other threads (after the exit's drain), a
// wait on the thread that runs the exit does not wait for a turn that one of
// them holds: it would never be given back. Nor does a wait for a turn that
// an outer call of this very thread holds (a finalizer, a collector callback
// or a signal handler that runs inside that call's turn): that call goes on
// only once this one has ended. Either ends at once, with a log line, and
// answers as a time-out.
template <class F>
bool wait_for_turn(Holder& h, F&& wait) {
  const bool others_stopped = rt::exiting() && rt::on_exit_thread();
  bool gave_up = false;
  bool own_thread = false;
  bool ok = locked(h, [&](Queue& q) {
    q.give_up_on_other_threads(others_stopped);
    bool taken = wait(q);
    gave_up = q.gave_up();
    own_thread = q.met_own_thread();
    return taken;
  });
  if (gave_up) {
    log::warning(py::str("File In Use On A Thread That The Quit Stopped: {}")
                     .format(fs_text(h.queue->name())));
  }
  if (own_thread) {
    log::warning(py::str("File In Use By An Outer Call Of This Thread: {}")
                     .format(fs_text(h.queue->name())));
  }
  return ok;
}

// Both phases, each against its own deadline; false on a time-out. A queue
// object given as `self` shows the id it ended with.
bool take_turn(Holder& h, py::handle self) {
  bool ok = wait_for_turn(h, [](Queue& q) { return q.acquire(kSignals); });
  if (self) show_id(self, h);
  return ok;
}

// A time-out raises `Error.AccessQueueTimeout`. Any failure (an interrupt
// too) gives up what was placed before it goes on: a turn that is not handed
// on is always given back.
void acquire(Holder& h, py::handle self = {}) {
  try {
    if (!take_turn(h, self)) raise_timeout();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    release_quietly(h);
    throw;
  }
}

// Runs `f` in the turn of `h`; the turn is given up however `f` ends.
template <class F>
void in_turn(Holder& h, F&& f) {
  acquire(h);
  try {
    struct Listed {
      Listed(const Queue& q, const std::string& normal) { t_turns.push_back({&q, &normal}); }
      ~Listed() { t_turns.pop_back(); }
    } listed(*h.queue, h.normal);
    f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    release_quietly(h);
    throw;
  }
  release(h);
}

// ---------------------------------------------------------------------------
// `_File.Json.AccessQueue`

void queue_init(py::handle self, py::handle json_path, py::handle write, py::handle access_timeout,
                py::handle life_duration_threshold) {
  // The larger of the two, as `max(life_duration_threshold, access_timeout)`.
  int longer = PyObject_RichCompareBool(access_timeout.ptr(), life_duration_threshold.ptr(), Py_GT);
  if (longer < 0) throw py::error_already_set();
  py::handle threshold = longer ? access_timeout : life_duration_threshold;
  Setup s = make_queue(json_path, seconds(access_timeout), seconds(threshold));
  const Queue& q = *s.holder->queue;
  self.attr(CORE_NAME("_path")) = s.path;
  self.attr(CORE_NAME("_directory")) = s.directory;
  self.attr(CORE_NAME("_filename")) = s.filename;
  self.attr(CORE_NAME("_path_lock")) = py::str(s.path) + py::str(".lock");
  self.attr(CORE_NAME("_path_id")) = id_path_text(s.path, q);
  self.attr(CORE_NAME("_write")) = write;
  self.attr(CORE_NAME("_access_timeout")) = access_timeout;
  self.attr(CORE_NAME("_life_duration_threshold")) = threshold;
  self.attr(CORE_NAME("_data")) = py::none();
  auto shared = std::make_unique<Shared>(std::move(s.holder));
  py::capsule engine(shared.get(), kCapsule, [](PyObject* c) {
    delete static_cast<Shared*>(PyCapsule_GetPointer(c, kCapsule));
  });
  shared.release();
  self.attr(kEngine) = engine;
}

py::object queue_enter(py::handle self) {
  Shared engine = holder_of(self);
  Holder& h = *engine;
  free_if_forked(h);
  if (h.entered) {
    refuse(
        "This access queue holds its turn already: it cannot be entered again inside its own "
        "block");
  }
  acquire(h, self);
  try {
    py::object data = read_or_empty(*h.queue);
    self.attr(CORE_NAME("_data")) = data;
    h.entered = true;
    h.entered_by = PyThread_get_thread_ident();
    return data;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    release_quietly(h);
    throw;
  }
}

void queue_exit(py::handle self, py::handle exc_type, py::handle, py::handle) {
  Shared engine = holder_of(self);
  Holder& h = *engine;
  free_if_forked(h);
  if (!h.entered) {
    refuse("This access queue was not entered: it has no turn to leave");
  }
  h.entered = false;
  if (!exc_type.is_none()) {
    release_quietly(h);  // the block's exception goes on
    return;
  }
  try {
    if (py::bool_(self.attr(CORE_NAME("_write")))) {
      write_json_at(h.queue->name(), self.attr(CORE_NAME("_data")), true, nullptr, h.queue.get());
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    release_quietly(h);
    throw;
  }
  release(h);
}

void queue_assert_access(py::handle self) {
  if (!take_turn(*holder_of(self), self)) raise_timeout();
}

bool queue_is_free(py::handle self) {
  Shared engine = holder_of(self);
  bool ok = wait_for_turn(*engine, [](Queue& q) { return q.wait_free(q.deadline(), kSignals); });
  show_id(self, *engine);
  return ok;
}

bool queue_is_next(py::handle self) {
  Shared engine = holder_of(self);
  bool ok = wait_for_turn(*engine, [](Queue& q) { return q.wait_next(q.deadline(), kSignals); });
  show_id(self, *engine);
  return ok;
}

void queue_release_access(py::handle self) {
  Shared engine = holder_of(self);
  free_if_forked(*engine);
  engine->entered = false;
  release(*engine);
}

py::list queue_editors(py::handle self) {
  Shared engine = holder_of(self);
  auto names = locked(*engine, [](Queue& q) {
    q.settle();
    return q.live_ids();
  });
  py::object directory = engine->queue->path() == engine->queue->name()
                             ? py::object(self.attr(CORE_NAME("_directory")))
                             : fs_text(engine->queue->directory());
  py::list paths;
  for (const auto& name : names) {
    PyObject* joined = PyObject_CallFunctionObjArgs(rt::library().join.ptr(), directory.ptr(),
                                                    fs_text(name).ptr(), nullptr);
    if (!joined) throw py::error_already_set();
    paths.append(py::reinterpret_steal<py::object>(joined));
  }
  return paths;
}

void queue_delete_outdated(py::handle self, py::handle path) {
  std::string target = fs_bytes(path);
  locked(*holder_of(self), [&](Queue& q) { q.delete_outdated(target); });
}

// ---------------------------------------------------------------------------
// Moving a damaged file aside

void make_folder(const std::string& folder) {
  without_gil([&] {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) throw OsError(errno, folder);
  });
}

// The folder ".corrupted" beside the file at `path`, made when missing, as
// file-system bytes, and the file's name split into stem and extension.
std::pair<std::string, py::tuple> corrupted_folder(const py::object& path) {
  py::tuple parts = call1(rt::library().split, path);
  PyObject* joined = PyObject_CallFunctionObjArgs(rt::library().join.ptr(), parts[0].ptr(),
                                                  CORE_NAME(".corrupted").ptr(), nullptr);
  if (!joined) throw py::error_already_set();
  py::object folder = py::reinterpret_steal<py::object>(joined);
  std::string fs_folder = fs_bytes(folder);
  make_folder(fs_folder);
  return {fs_folder, call1(rt::library().splitext, parts[1])};
}

// Calls `place(target)` with timed names in the ".corrupted" folder `fs_folder`
// until it reports that it placed the file under one that was free: a name
// taken already (in the same second) gets a counter, so no earlier file there
// is ever replaced.
template <class F>
void place_aside(const std::string& fs_folder, const py::tuple& name, F&& place) {
  py::object now = rt::library().time.get().attr(CORE_NAME("time"))();
  for (int counter = 0;; ++counter) {
    py::object moved =
        counter == 0 ? py::reinterpret_borrow<py::object>(g_timed.get())(name[0], now, name[1])
                     : py::reinterpret_borrow<py::object>(g_timed_counted.get())(name[0], now,
                                                                                 counter, name[1]);
    std::string target = join(fs_folder, fs_bytes(moved));
    if (place(target)) return;
  }
}

// Moves the file into ".corrupted" (in the caller's turn).
void move_aside(const py::object& path, const std::string& fs_path) {
  std::pair<std::string, py::tuple> folder = corrupted_folder(path);
  place_aside(folder.first, folder.second, [&](const std::string& target) {
    return without_gil([&] { return rename_no_replace(fs_path, target); });
  });
}

// Whether `e` is the interpreter's OSError for a name or path too long.
bool name_too_long(py::error_already_set& e) {
  if (!e.matches(PyExc_OSError)) return false;
  py::object code = py::getattr(e.value(), "errno", py::none());
  return PyLong_CheckExact(code.ptr()) && PyLong_AsLong(code.ptr()) == ENAMETOOLONG;
}

void copy_into_corrupted(const py::object& path, const std::string& bytes);

// Puts a copy of `bytes`, the file's content, into ".corrupted" (in the
// caller's turn), unless one of the file's timed names there keeps these very
// bytes already: the same damage met by several writes is kept once. A copy
// that cannot be named (its path would pass the system's limit, which no
// later write changes) is not made: that is logged, and the caller goes on,
// so that it never blocks the writes of the file.
void copy_aside(const py::object& path, const std::string& bytes) {
  try {
    copy_into_corrupted(path, bytes);
  } catch (py::error_already_set& e) {
    if (!name_too_long(e)) throw;
    log::error(py::str("Corrupted File Not Copied, The Copy's Name Is Too Long: {}").format(path));
  }
}

void copy_into_corrupted(const py::object& path, const std::string& bytes) {
  std::pair<std::string, py::tuple> folder = corrupted_folder(path);
  const std::string& fs_folder = folder.first;
  const std::string prefix = fs_bytes(folder.second[0]) + "-";
  const std::string suffix = fs_bytes(folder.second[1]);
  // (What a copier killed meanwhile left goes first, in the file's turn.)
  const std::string fs_path = fs_bytes(path);
  if (without_gil([&] {
        remove_left_copies(fs_path);
        return holds_copy(fs_folder, prefix, suffix, bytes);
      })) {
    return;
  }
  place_aside(fs_folder, folder.second, [&](const std::string& target) {
    return without_gil([&] {
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) return false;
      if (errno != ENOENT) throw OsError(errno, target);
      write_bytes_atomic(target, bytes.data(), bytes.size());
      return true;
    });
  });
}

// Puts the file of the turn of `q` (its content `bytes`) aside: moves it, or,
// when its name is a link that led to another file, copies that file's bytes
// and leaves the link and the file where they are, the file until a write
// replaces it. (Moved aside, the link would keep none of the bytes, and the
// host's next write would make a file of its own under the link's name,
// apart from the other hosts of the shared file.)
void put_aside(const py::object& path, const Queue& q, const std::string& bytes) {
  if (q.through_link()) {
    copy_aside(path, bytes);
  } else {
    move_aside(path, q.name());
  }
}

// Called in the file's own turn: moves it only when it still fails to decode.
void move_if_damaged(const py::object& path, const Queue& q) {
  const std::string& fs_path = q.name();
  std::string bytes;
  if (!without_gil([&] {
        return naming(fs_path, q.file(),
                      [&] { return read_bytes_if_exists(q.file(), bytes, kSignals); });
      })) {
    raise_os_error(OsError(ENOENT, fs_path));
  }
  try {
    decode_json(bytes);
    return;  // written whole meanwhile: nothing to move
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  put_aside(path, q, bytes);
}

}  // namespace

// ---------------------------------------------------------------------------
// The C++ surface

py::object read_json(py::handle path) {
  std::string fs_path = fs_bytes(path);
  std::string bytes = without_gil([&] { return read_bytes(fs_path, kSignals); });
  return decode_json(bytes);
}

namespace {

// The turn that the caller holds on `path` (`fs_path`), or null.
const Queue* turn_of(py::handle path, const std::string& fs_path) {
  if (t_turns.empty()) return nullptr;
  return held_turn(fs_path, fs_bytes(call1(rt::library().normpath, path)));
}

}  // namespace

void write_json(py::handle path, py::handle data, Seen* written) {
  std::string fs_path = fs_bytes(path);
  write_json_at(fs_path, data, true, written, turn_of(path, fs_path));
}

void write_json_text(py::handle path, std::string_view text) {
  std::string fs_path = fs_bytes(path);
  const Queue* turn = turn_of(path, fs_path);
  without_gil([&] {
    write_bytes_atomic(fs_path, text.data(), text.size(), kSignals, nullptr, true, turn);
  });
}

py::object content_digest(py::handle path) {
  std::string fs_path = fs_bytes(path);
  std::string bytes;
  if (!without_gil([&] { return read_bytes_if_exists(fs_path, bytes, kSignals); })) {
    return py::none();
  }
  return digest_of(bytes);
}

py::object digest_of(std::string_view bytes) {
  py::bytes content(bytes.data(), bytes.size());
  return call1(g_sha256, content).attr(CORE_NAME("digest"))();
}

FileStamp look(py::handle path) {
  std::string fs_path = fs_bytes(path);
  return without_gil([&] { return look(fs_path); });
}

bool name_fits(py::handle directory, py::handle filename) {
  return fits_beside(fs_bytes(directory), fs_bytes(filename));
}

void move_corrupted(py::handle path) {
  try {
    Setup s = make_queue(path, Durations().access_timeout, Durations().life_duration_threshold);
    in_turn(*s.holder, [&] { move_if_damaged(s.name, *s.holder->queue); });
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log::caught(e);
  }
}

py::object timed_filename(py::handle filename) {
  py::tuple parts = call1(rt::library().splitext, filename);
  py::object now = rt::library().time.get().attr(CORE_NAME("time"))();
  return py::reinterpret_borrow<py::object>(g_timed.get())(parts[0], now, parts[1]);
}

void with_access(py::handle path, bool write, const std::function<void(py::handle data)>& block,
                 Seen* seen, const Durations& durations) {
  Setup s = make_queue(path, durations.access_timeout, durations.life_duration_threshold);
  Holder& h = *s.holder;
  in_turn(h, [&] {
    py::object data = read_or_empty(*h.queue, seen);
    block(data);
    if (write) write_json_at(h.queue->name(), data, true, seen, h.queue.get());
  });
}

namespace {

// Both checked accesses; `damaged` is empty when a file that does not decode
// makes the access fail.
void access_checked(py::handle path, bool write, const std::function<void()>* damaged,
                    const std::function<Aside(py::handle data, bool exists)>& inspect,
                    const std::function<void(py::handle data)>& block, Seen* seen,
                    const Durations& durations) {
  Setup s = make_queue(path, durations.access_timeout, durations.life_duration_threshold);
  Holder& h = *s.holder;
  in_turn(h, [&] {
    // The file the turn found is read and written; the name given is named,
    // and moved aside.
    const std::string& fs_path = h.queue->name();
    std::string bytes;
    bool exists = read_seen(h.queue->file(), bytes, seen, Poll(), &fs_path);
    py::object data;
    Aside aside = Aside::keep;
    if (!exists) {
      data = py::dict();
    } else if (!damaged) {
      data = decode_json(bytes);
    } else {
      try {
        data = decode_json(bytes);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        (*damaged)();
        aside = Aside::replace;
      }
    }
    if (data) aside = inspect(data, exists);
    switch (aside) {
      case Aside::keep:
        break;
      case Aside::move:
        if (exists) put_aside(s.name, *h.queue, bytes);
        data = py::dict();
        break;
      case Aside::copy:
        if (exists) copy_aside(s.name, bytes);
        break;
      case Aside::replace:
        if (exists) copy_aside(s.name, bytes);
        data = py::dict();
        break;
    }
    block(data);
    if (write) write_json_at(fs_path, data, true, seen, h.queue.get());
  });
}

}  // namespace

void with_access_checked(py::handle path, bool write,
                         const std::function<Aside(py::handle data, bool exists)>& inspect,
                         const std::function<void(py::handle data)>& block, Seen* seen,
                         const Durations& durations) {
  access_checked(path, write, nullptr, inspect, block, seen, durations);
}

void with_access_replacing(py::handle path, bool write, const std::function<void()>& damaged,
                           const std::function<Aside(py::handle data, bool exists)>& inspect,
                           const std::function<void(py::handle data)>& block, Seen* seen,
                           const Durations& durations) {
  access_checked(path, write, &damaged, inspect, block, seen, durations);
}

namespace {

py::object read_text(py::handle path) {
  // A path only: an int would be taken for a descriptor of the host and closed.
  PyObject* fs_path = PyOS_FSPath(path.ptr());
  if (!fs_path) throw py::error_already_set();
  py::object f = call1(g_open, py::reinterpret_steal<py::object>(fs_path));
  py::object content;
  try {
    content = f.attr(CORE_NAME("read"))();
  } catch (py::error_already_set&) {
    PyObject* closed = PyObject_CallMethodNoArgs(f.ptr(), CORE_NAME("close").ptr());
    Py_XDECREF(closed);
    if (!closed) PyErr_Clear();
    throw;
  }
  f.attr(CORE_NAME("close"))();
  return content;
}

// Outside any turn: it leaves other writers' temporary files alone.
void json_write(py::handle path, py::handle data) {
  write_json_at(fs_bytes(path), data, false);
}

constexpr const char* kJsonReadDoc =
    "Load a JSON file from disk\n\n            Arguments:\n                path: The fully "
    "qualified file path\n            Returns:\n                The JSON data\n            ";
constexpr const char* kJsonWriteDoc =
    "Save a data as a JSON file\n\n            Arguments:\n                path: The fully "
    "qualified file path\n                data: The JSON data\n            ";
constexpr const char* kTextReadDoc =
    "Read the file as a text data\n\n            Arguments:\n                path: The fully "
    "qualified file path\n            Returns:\n                The text data\n            ";

}  // namespace

}  // namespace file

void declare_file(rt::Module& m) {
  file::init_cache();
  file::install_fork_handlers();
  rt::Class file_ns(m, "_File");
  {
    rt::Class json(file_ns, "Json");
    json.static_method("read", {"path"}, file::read_json, file::kJsonReadDoc);
    json.static_method("write", {"path", "data"}, file::json_write, file::kJsonWriteDoc);
    {
      rt::Class queue(json, "AccessQueue");
      queue.method("__init__",
                   {"self",
                    "json_path",
                    {"write", py::bool_(false)},
                    {"access_timeout", py::float_(30.0)},
                    {"life_duration_threshold", py::float_(35.0)}},
                   file::queue_init);
      queue.method("__enter__", {"self"}, file::queue_enter);
      queue.method("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}, file::queue_exit);
      queue.method("_assert_access", {"self"}, file::queue_assert_access);
      queue.method("_is_free", {"self"}, file::queue_is_free);
      queue.method("_is_next", {"self"}, file::queue_is_next);
      queue.method("_release_access", {"self"}, file::queue_release_access);
      queue.method("_get_editors_sequence", {"self"}, file::queue_editors);
      queue.method("_delete_outdated", {"self", "path"}, file::queue_delete_outdated);
      queue.end();
    }
    json.end();
  }
  {
    rt::Class text(file_ns, "Text");
    text.static_method("read", {"path"}, file::read_text, file::kTextReadDoc);
    text.end();
  }
  file_ns.static_method("move_corrupted", {"path"}, file::move_corrupted);
  file_ns.static_method("timed_filename", {"filename"}, file::timed_filename);
  file_ns.end();
}

}  // namespace core
