#include "foundation/access_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace core::file {

namespace {

// Waiters look often, so a released file is noticed within a few milliseconds;
// a process that just released a file waits kGrace before it takes the same
// file again, so that those already waiting go first.
constexpr double kFreeInterval = 0.001;  // between looks for the lock marker
constexpr double kNextInterval = 0.001;  // between looks at the id markers
constexpr double kGrace = 0.003;
constexpr int kDrawAttempts = 64;
constexpr const char* kIdInfix = ".id.";
constexpr std::uint32_t kIdMax = 999999999;  // id markers end in at most 9 digits
constexpr std::size_t kIdDigits = 9;
// The longest name a marker or a temporary file adds to the file's: ".id."
// and 9 digits, or ".tmp." and 8 hexadecimal digits.
constexpr std::size_t kLongestSuffix = 13;

std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen([] {
    std::random_device device;
    std::seed_seq seq{
        static_cast<std::uint64_t>(device()), static_cast<std::uint64_t>(getpid()),
        static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id()))};
    return std::mt19937_64(seq);
  }());
  return gen;
}

double wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// Deleting a marker that vanished meanwhile or that may not be touched is
// passed over; other failures go on.
bool passed_over(int code) {
  return code == ENOENT || code == EACCES || code == EPERM;
}

// Creates an empty file exclusively, never following a symbolic link. Returns
// errno (0 on success); `st` receives the new file's identity.
int create_exclusive(const std::string& path, struct stat* st) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  if (st && ::fstat(fd, st) != 0) *st = {};
  ::close(fd);
  return 0;
}

// The guards that threads of this process hold open, so that a forked child
// closes its copies of them at once (closing a copy never releases the lock,
// which stays with the open file description until the parent's thread gives
// it up). A slot is filled after its descriptor is opened and emptied before
// it is closed. A fork copies the descriptors a moment before the memory, so
// the child closes a listed number only when it still names the guard's
// directory; a fork that lands in between leaves the child an unlocked copy.
struct alignas(32) GuardSlot {
  std::atomic<int> fd{kFree};  // published last, after the identity
  dev_t dev = 0;
  ino_t ino = 0;
  static constexpr int kFree = -1;
  static constexpr int kTaken = -2;  // being filled
};
constexpr int kGuardSlots = 64;
GuardSlot g_guards[kGuardSlots];

// The slot now holding `fd`, or -1 when all are taken (that guard then stays
// open in a child, unlocked once its owner gives it up).
int list_guard(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  for (int i = 0; i < kGuardSlots; ++i) {
    GuardSlot& slot = g_guards[i];
    int expected = GuardSlot::kFree;
    if (!slot.fd.compare_exchange_strong(expected, GuardSlot::kTaken)) continue;
    slot.dev = st.st_dev;
    slot.ino = st.st_ino;
    slot.fd.store(fd);
    return i;
  }
  return -1;
}

void unlist_guard(int slot) {
  if (slot >= 0) g_guards[slot].fd.store(GuardSlot::kFree);
}

// Takes the exclusive flock of `fd`, which our own holders keep for a moment
// only; one that keeps it longer (another program) is not waited for without
// end, and a file system without flock has none to give: false then, and the
// caller goes on unlocked.
bool lock_briefly(int fd) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The directory's exclusive flock for the moment of a check-then-delete, so
// two accesses never both judge one marker abandoned and one of them deletes
// the marker the other has placed meanwhile.
//
// The lock belongs to the open file description, which a fork shares with the
// child: closing our descriptor would leave it held for as long as such a
// child lives. So it is always given up explicitly (LOCK_UN), which releases
// it for every copy, before the descriptor is closed.
class DirectoryGuard {
 public:
  explicit DirectoryGuard(const std::string& directory) {
    fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    slot_ = list_guard(fd_);
    locked_ = lock_briefly(fd_);
  }
  ~DirectoryGuard() {
    if (fd_ < 0) return;
    if (locked_) ::flock(fd_, LOCK_UN);
    unlist_guard(slot_);
    ::close(fd_);
  }
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;

 private:
  int fd_ = -1;
  int slot_ = -1;
  bool locked_ = false;
};

Clock::duration span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Sleeps about `interval` (spread a little, so waiters do not look in step).
void sleep_until_next(Clock::time_point deadline, double interval) {
  std::uniform_real_distribution<double> spread(0.5, 1.5);
  auto wake = std::min(deadline, Clock::now() + span(interval * spread(generator())));
  std::this_thread::sleep_until(wake);
}

// When this process last released each file. A fork waits until no thread
// holds the mutex (its holders never wait for anything), so the child gets
// the table whole and the mutex free.
std::mutex g_released_mutex;
std::map<std::string, Clock::time_point>& released_at() {
  static auto* table = new std::map<std::string, Clock::time_point>();
  return *table;
}

void note_release(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_released_mutex);
  auto& table = released_at();
  if (table.size() > 256) table.clear();
  table[path] = Clock::now();
}

// The moment before which this process leaves the file to waiters.
Clock::time_point grace_end(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_released_mutex);
  auto& table = released_at();
  auto found = table.find(path);
  if (found == table.end()) return Clock::time_point();
  return found->second + span(kGrace);
}

// The markers that accesses of this process have placed and not given back
// yet, by file, each with the thread that placed them: what tells a turn that
// another thread of this process holds from another process's. The lock
// marker is known by its identity and modification time (which only its
// access changes, so another file that gets its inode number later is not
// taken for it), the id marker by its name. Entries are made and taken out by
// their access; the mutex is held for a look only, like the table above.
struct Placed {
  const Queue* access;
  std::thread::id thread;
  bool lock = false;
  dev_t dev = 0;
  ino_t ino = 0;
  long long mtime_ns = 0;
  bool id = false;
  std::uint32_t id_number = 0;
};
std::mutex g_placed_mutex;
std::unordered_multimap<std::string, Placed>& placed() {
  static auto* table = new std::unordered_multimap<std::string, Placed>();
  return *table;
}

void forget_placed(const std::string& path, const Queue* access) {
  std::lock_guard<std::mutex> lock(g_placed_mutex);
  auto range = placed().equal_range(path);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.access == access) {
      placed().erase(it);
      return;
    }
  }
}

void note_placed(const std::string& path, const Placed& entry) {
  std::lock_guard<std::mutex> lock(g_placed_mutex);
  auto range = placed().equal_range(path);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.access == entry.access) {
      it->second = entry;
      return;
    }
  }
  placed().emplace(path, entry);
}

// Whether an entry for `path` of another access, made on another thread than
// the calling one, answers `match`.
template <class F>
bool placed_by_other_thread(const std::string& path, const Queue* access, F&& match) {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(g_placed_mutex);
  auto range = placed().equal_range(path);
  for (auto it = range.first; it != range.second; ++it) {
    const Placed& entry = it->second;
    if (entry.access != access && entry.thread != self && match(entry)) return true;
  }
  return false;
}

long long mtime_ns_of(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// open(2) that goes on after a signal, calling `poll` first.
int open_polled(const char* path, int flags, mode_t mode, const Poll& poll) {
  for (;;) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
    if (poll) poll();
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A temporary file's name: the file's (possibly shortened) name, ".tmp." and 8
// hexadecimal digits.
constexpr std::string_view kTempInfix = ".tmp.";
constexpr std::size_t kTempDigits = 8;
constexpr std::size_t kTempSuffix = kTempInfix.size() + kTempDigits;
static_assert(kLongestSuffix >= kTempSuffix &&
              kLongestSuffix >= std::string_view(kIdInfix).size() + kIdDigits);

// Whether `name` ends as a temporary file's name does, after at least one byte.
bool ends_as_temporary(std::string_view name) {
  if (name.size() <= kTempSuffix ||
      name.substr(name.size() - kTempSuffix, kTempInfix.size()) != kTempInfix) {
    return false;
  }
  return std::all_of(name.end() - kTempDigits, name.end(),
                     [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

std::string dirname_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Calls `visit(name)` for each entry of the folder until it answers true;
// answers whether one did. Failures to read the folder raise OsError.
template <class F>
bool any_entry(const std::string& directory, F&& visit) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) throw OsError(errno, directory);
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw OsError(errno, directory);
      return false;
    }
    if (visit(std::string_view(entry->d_name))) return true;
  }
}

// The temporary files that writes of this process are filling, each known by
// its identity, with the descriptor its write holds open on it. A write holds
// an exclusive flock on its temporary file from the moment it made it until
// the file is in place, so that the lock tells another process that its
// writer is alive (the kernel gives it up when the writer dies); this table
// tells it within the process, where the lock may not (a file system that
// emulates flock by record locks, which never keep a process from itself).
// The mutex is held for a look, or for the making of a file and its listing
// (FillingEntry). A forked child closes its copies of the listed descriptors:
// the locks stay the parent's alone and go when the parent dies, not when the
// child does.
struct Filling {
  int fd;
  dev_t dev;
  ino_t ino;
};
std::mutex g_filling_mutex;
std::vector<Filling>& filling() {
  static auto* table = new std::vector<Filling>();
  return *table;
}

// The listing of one temporary file for as long as it lives. The file is made
// and listed, and its descriptor changed, under the mutex, which a fork takes
// first: no child ever gets a copy of a descriptor the table does not list,
// which would hold the lock after the writer died.
class FillingEntry {
 public:
  FillingEntry() = default;
  ~FillingEntry() { drop(false); }

  // Makes the temporary file at `path` exclusively and lists it. Answers its
  // descriptor, or -1 with errno set.
  int make(const std::string& path, const Poll& poll) {
    return open_listed(
        poll,
        [&] {
          return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        },
        [&] { ::unlink(path.c_str()); });
  }

  // Makes a temporary file without a name in `directory` and lists it.
  // Answers its descriptor, or -1 with errno set (a file system that cannot
  // make one answers so too).
  int make_unnamed(const std::string& directory, const Poll& poll) {
    return open_listed(
        poll, [&] { return ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); },
        [] {});
  }

  // Unlists the file, closing its descriptor when `close` says so.
  void drop(bool close) {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> lock(g_filling_mutex);
    auto& table = filling();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->fd == fd_) {
        table.erase(it);
        break;
      }
    }
    if (close) ::close(fd_);
    fd_ = -1;
  }

  // The write goes on holding the file through a copy of its descriptor, and
  // closes the one it made the file with. Answers the copy (-1 when none
  // could be made) and sets `closing` to the close's errno (0 when it closed).
  int hold_copy(int& closing) {
    std::lock_guard<std::mutex> lock(g_filling_mutex);
    const int held = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (held >= 0) {
      for (Filling& entry : filling()) {
        if (entry.fd == fd_) entry.fd = held;
      }
    }
    closing = ::close(fd_) == 0 ? 0 : errno;
    if (held >= 0) fd_ = held;
    return held;
  }

  FillingEntry(const FillingEntry&) = delete;
  FillingEntry& operator=(const FillingEntry&) = delete;

 private:
  // Opens a file with `open_fd` and lists it, under the filling mutex, again
  // after an interruption; `undo` removes a file made but not listed.
  template <class Open, class Undo>
  int open_listed(const Poll& poll, Open open_fd, Undo undo) {
    for (;;) {
      int code;
      {
        std::lock_guard<std::mutex> lock(g_filling_mutex);
        const int fd = open_fd();
        if (fd >= 0) {
          struct stat made {};
          code = ::fstat(fd, &made) == 0 ? list(fd, made) : errno;
          if (code == 0) return fd_ = fd;
          ::close(fd);
          undo();
        } else {
          code = errno;
        }
      }
      if (code != EINTR) {
        errno = code;
        return -1;
      }
      if (poll) poll();
    }
  }

  static int list(int fd, const struct stat& st) {
    try {
      filling().push_back({fd, st.st_dev, st.st_ino});
      return 0;
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
  }

  int fd_ = -1;
};

bool filled_here(const struct stat& st) {
  std::lock_guard<std::mutex> lock(g_filling_mutex);
  for (const Filling& entry : filling()) {
    if (entry.dev == st.st_dev && entry.ino == st.st_ino) return true;
  }
  return false;
}

// The files that accesses of this process took turns on (the settings,
// statistics and project files among them), each known by its folder's
// identity and its name, so that no tidy-up removes one of them, whatever its
// name: a statistics file may well be called as the settings file's temporary
// file. The mutex is held for a look or an insertion only.
using OwnKey = std::tuple<unsigned long long, unsigned long long, std::string>;
std::mutex g_own_mutex;
std::set<OwnKey>& own_files() {
  static auto* table = new std::set<OwnKey>();
  return *table;
}

OwnKey own_key(const struct stat& directory, std::string_view name) {
  return OwnKey(static_cast<unsigned long long>(directory.st_dev),
                static_cast<unsigned long long>(directory.st_ino), std::string(name));
}

// The fork handlers run on the forking thread, between the interpreter's own
// preparations and the child's first step; they call no Python and wait for
// no thread that needs the interpreter.
void before_fork() {
  g_released_mutex.lock();
  g_placed_mutex.lock();
  g_filling_mutex.lock();
  g_own_mutex.lock();
}

void after_fork_in_parent() {
  g_own_mutex.unlock();
  g_filling_mutex.unlock();
  g_placed_mutex.unlock();
  g_released_mutex.unlock();
}

void after_fork_in_child() {
  // The markers of the parent's other threads are another process's now.
  const std::thread::id self = std::this_thread::get_id();
  for (auto it = placed().begin(); it != placed().end();) {
    it = it->second.thread == self ? std::next(it) : placed().erase(it);
  }
  // So are the temporary files its writes are filling.
  for (const Filling& entry : filling()) {
    struct stat st {};
    if (::fstat(entry.fd, &st) == 0 && st.st_dev == entry.dev && st.st_ino == entry.ino) {
      ::close(entry.fd);  // without unlocking: the lock is the parent's to give up
    }
  }
  filling().clear();
  g_own_mutex.unlock();
  g_filling_mutex.unlock();
  g_placed_mutex.unlock();
  g_released_mutex.unlock();
  for (GuardSlot& slot : g_guards) {
    const int fd = slot.fd.exchange(GuardSlot::kFree);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == slot.dev && st.st_ino == slot.ino) {
      ::close(fd);  // without unlocking: the lock is the parent's to give up
    }
  }
}

}  // namespace

void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once,
                 [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

bool is_own_file(const struct stat& directory, std::string_view name) {
  const OwnKey key = own_key(directory, name);
  std::lock_guard<std::mutex> lock(g_own_mutex);
  return own_files().count(key) != 0;
}

std::string resolve_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  return path;
}

Queue::Queue(std::string path, std::string directory, std::string filename, double access_timeout,
             double life_duration_threshold)
    : name_(path),
      name_directory_(directory),
      name_filename_(filename),
      file_(path),
      path_(std::move(path)),
      directory_(std::move(directory)),
      filename_(std::move(filename)),
      lock_path_(path_ + ".lock") {
  auto sane = [](double t) { return std::isnan(t) || t < 0 ? 0.0 : std::min(t, 1e9); };
  access_timeout_ = sane(access_timeout);
  threshold_ = std::max(sane(life_duration_threshold), access_timeout_);
  draw_id();
}

Queue::~Queue() {
  if (lock_owned_ || id_placed_) forget_placed(path_, this);
}

void Queue::note_markers() {
  Placed entry{this, std::this_thread::get_id()};
  entry.lock = lock_owned_;
  entry.dev = lock_dev_;
  entry.ino = lock_ino_;
  entry.mtime_ns = lock_mtime_ns_;
  entry.id = id_placed_;
  entry.id_number = id_;
  if (entry.lock || entry.id) {
    note_placed(path_, entry);
  } else {
    forget_placed(path_, this);
  }
}

bool Queue::lock_of_other_thread() const {
  struct stat st {};
  if (::lstat(lock_path_.c_str(), &st) != 0) return false;
  const long long mtime = mtime_ns_of(st);
  return placed_by_other_thread(path_, this, [&](const Placed& entry) {
    return entry.lock && entry.dev == st.st_dev && entry.ino == st.st_ino &&
           entry.mtime_ns == mtime;
  });
}

bool Queue::id_of_other_thread(std::string_view name) const {
  const std::string prefix = filename_ + kIdInfix;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string_view digits = name.substr(prefix.size());
  return placed_by_other_thread(path_, this, [&](const Placed& entry) {
    return entry.id && digits == std::to_string(entry.id_number);
  });
}

void Queue::settle() {
  if (lock_owned_ || id_placed_) return;
  std::string target = resolve_target(name_);
  if (target == path_ && target == file_) return;
  file_ = target;
  if (target == name_) {
    path_ = name_;
    directory_ = name_directory_;
    filename_ = name_filename_;
  } else {
    const std::size_t slash = target.rfind('/');
    directory_ = dirname_of(target);
    filename_ = target.substr(slash == std::string::npos ? 0 : slash + 1);
    path_ = std::move(target);
  }
  lock_path_ = path_ + ".lock";
}

bool Queue::fall_back_to_name(int code) {
  // (A folder that makes no files, as /proc, answers ENOENT.)
  if ((code != EACCES && code != EPERM && code != EROFS && code != ENOENT) || path_ == name_ ||
      lock_owned_ || id_placed_) {
    return false;
  }
  path_ = name_;
  directory_ = name_directory_;
  filename_ = name_filename_;
  lock_path_ = path_ + ".lock";
  check_name();
  return true;
}

void Queue::note_own() const {
  struct stat st {};
  if (::stat(directory_.c_str(), &st) != 0) return;
  OwnKey key = own_key(st, filename_);
  std::lock_guard<std::mutex> lock(g_own_mutex);
  own_files().insert(std::move(key));
}

void Queue::draw_id() {
  std::uniform_int_distribution<std::uint32_t> pick(0, kIdMax);
  id_ = pick(generator());
}

std::string Queue::id_path() const {
  return path_ + kIdInfix + std::to_string(id_);
}

Clock::time_point Queue::deadline() const {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(access_timeout_));
}

void Queue::check_directory() const {
  struct stat st {};
  if (directory_.empty()) throw OsError(ENOENT, directory_);
  if (::stat(directory_.c_str(), &st) != 0) throw OsError(errno, directory_);
}

void Queue::check_name() const {
  // Judged by the longest marker, whatever id this access drew: a name is
  // served at every access or at none. So is a path whose markers (and the
  // write's temporary file) would pass the system's path limit. The failure
  // names the name the access was made for, also when a link led elsewhere.
  if (!fits_beside(directory_, filename_) || path_.size() + kLongestSuffix >= PATH_MAX) {
    throw OsError(ENAMETOOLONG, name_);
  }
}

bool Queue::delete_outdated(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (passed_over(errno)) return false;
    throw OsError(errno, path);
  }
  if (wall_now() - mtime_of(st) <= threshold_) return false;
  DirectoryGuard guard(directory_);
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0) {
    if (passed_over(errno)) return false;
    throw OsError(errno, path);
  }
  if (again.st_ino != st.st_ino || again.st_dev != st.st_dev ||
      wall_now() - mtime_of(again) <= threshold_) {
    return false;
  }
  // A file this process takes turns on is never taken for a marker, whatever
  // its name.
  struct stat folder {};
  const std::size_t slash = path.rfind('/');
  const std::string_view name =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (::stat(dirname_of(path).c_str(), &folder) == 0 && is_own_file(folder, name)) return false;
  if (::unlink(path.c_str()) != 0) {
    if (passed_over(errno)) return false;
    throw OsError(errno, path);
  }
  return true;
}

bool Queue::wait_free(Clock::time_point deadline, const Poll& poll) {
  gave_up_ = false;
  if (!lock_owned_) {
    settle();
    check_name();
  }
  const Clock::time_point grace = std::min(grace_end(path_), deadline);
  while (Clock::now() < grace) {
    sleep_until_next(grace, kFreeInterval);
    if (poll) poll();
  }
  for (;;) {
    struct stat st {};
    int code = create_exclusive(lock_path_, &st);
    if (code == 0) {
      lock_owned_ = true;
      lock_dev_ = st.st_dev;
      lock_ino_ = st.st_ino;
      lock_mtime_ns_ = mtime_ns_of(st);
      note_markers();
      if (!id_placed_) note_own();
      return true;
    }
    if (code != EEXIST) {
      if (fall_back_to_name(code)) continue;
      throw OsError(code, lock_path_);
    }
    // A folder under the lock marker's name is no access's marker and never
    // goes: the file's turn cannot be taken while it stands there.
    struct stat there {};
    if (::lstat(lock_path_.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) {
      throw OsError(EISDIR, lock_path_);
    }
    if (delete_outdated(lock_path_)) continue;
    if (give_up_ && lock_of_other_thread()) {
      gave_up_ = true;
      return false;
    }
    if (Clock::now() >= deadline) return false;
    sleep_until_next(deadline, kFreeInterval);
    if (poll) poll();
  }
}

bool Queue::wait_next(Clock::time_point deadline, const Poll& poll) {
  gave_up_ = false;
  if (!id_placed_) {
    if (!lock_owned_) {  // else phase 1 settled and checked it
      settle();
      check_name();
    }
    for (int attempt = 0;; ++attempt) {
      int code = create_exclusive(id_path(), nullptr);
      if (code == 0) break;
      if (code != EEXIST && fall_back_to_name(code)) continue;
      if (code != EEXIST || attempt + 1 >= kDrawAttempts) throw OsError(code, id_path());
      draw_id();
    }
    id_placed_ = true;
    note_markers();
    if (!lock_owned_) note_own();
  }
  const std::string own = filename_ + kIdInfix + std::to_string(id_);
  for (;;) {
    auto names = live_ids();
    if (!names.empty() && names.front() == own) {
      refresh();
      return true;
    }
    if (give_up_ && !names.empty() && id_of_other_thread(names.front())) {
      gave_up_ = true;
      return false;
    }
    if (Clock::now() >= deadline) return false;
    sleep_until_next(deadline, kNextInterval);
    if (poll) poll();
  }
}

bool Queue::acquire(const Poll& poll) {
  settle();
  check_directory();
  if (!wait_free(deadline(), poll)) return false;
  return wait_next(deadline(), poll);
}

void Queue::refresh() {
  // A turn may start long after the markers were placed; from here on the
  // whole threshold belongs to it.
  if (lock_owned_ && ::utimensat(AT_FDCWD, lock_path_.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT) {
    struct stat st {};
    if (create_exclusive(lock_path_, &st) == 0) {
      lock_dev_ = st.st_dev;
      lock_ino_ = st.st_ino;
    }
  }
  ::utimensat(AT_FDCWD, id_path().c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  // The lock marker's new time, so that it is still known as this access's.
  struct stat st {};
  if (lock_owned_ && ::lstat(lock_path_.c_str(), &st) == 0 && st.st_dev == lock_dev_ &&
      st.st_ino == lock_ino_) {
    lock_mtime_ns_ = mtime_ns_of(st);
  }
  note_markers();
}

std::vector<std::string> Queue::live_ids() const {
  std::vector<std::string> names;
  const std::string prefix = filename_ + kIdInfix;
  any_entry(directory_, [&](std::string_view name) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        !is_digit(name[prefix.size()])) {
      return false;
    }
    std::string full = join(directory_, std::string(name));
    // A folder under such a name is no access's marker (each is a file made
    // by its access): neither waited for nor deleted.
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    if (delete_outdated(full)) return false;
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      throw OsError(errno, full);
    }
    names.emplace_back(name);
    return false;
  });
  return names;
}

void Queue::release() {
  // Out of the table first: a marker still there while it is deleted is
  // waited for as any other.
  if (id_placed_ || lock_owned_) {
    note_release(path_);
    forget_placed(path_, this);
  }
  if (id_placed_) {
    if (::unlink(id_path().c_str()) != 0 && errno != ENOENT) throw OsError(errno, id_path());
    id_placed_ = false;
  }
  // A lock marker that this object did not place belongs to another access.
  if (!lock_owned_) return;
  lock_owned_ = false;
  if (!live_ids().empty()) return;
  DirectoryGuard guard(directory_);
  struct stat st {};
  if (::lstat(lock_path_.c_str(), &st) != 0) return;
  if (st.st_ino != lock_ino_ || st.st_dev != lock_dev_) return;
  if (::unlink(lock_path_.c_str()) != 0 && errno != ENOENT) throw OsError(errno, lock_path_);
}

OsError OsError::not_regular(std::string path) {
  return OsError(EINVAL, std::move(path), {}, "Not a regular file");
}

FileStamp stamp_of(const struct stat& st) {
  FileStamp stamp;
  stamp.present = S_ISREG(st.st_mode);
  stamp.size = static_cast<long long>(st.st_size);
  stamp.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  stamp.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  stamp.device = static_cast<unsigned long long>(st.st_dev);
  stamp.inode = static_cast<unsigned long long>(st.st_ino);
  return stamp;
}

FileStamp look(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp();
    throw OsError(errno, path);
  }
  return stamp_of(st);
}

namespace {

// Neither a regular file nor a folder: a named pipe, a socket, a device. Such
// a file is never opened: opening a pipe waits for a writer, and opening a
// device may do anything. (A folder fails on its own, at the read or the
// rename.)
bool special(const struct stat& st) {
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string read_bytes(const std::string& path, const Poll& poll) {
  std::string out;
  if (!read_bytes_if_exists(path, out, poll)) throw OsError(ENOENT, path);
  return out;
}

bool read_bytes_if_exists(const std::string& path, std::string& out, const Poll& poll,
                          FileStamp* stamp) {
  // Looked at first, so that a pipe or a device is never opened; opened
  // without waiting, and looked at again through the descriptor, so that one
  // put there in between is refused too. A file that never answers otherwise
  // (a stalled share) blocks here; a signal ends the wait through `poll`, as
  // it ends the interpreter's own open.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && special(st)) throw OsError::not_regular(path);
  int fd = open_polled(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, poll);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw OsError(errno, path);
  }
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    throw OsError(code, path);
  }
  if (special(st)) {
    ::close(fd);
    throw OsError::not_regular(path);
  }
  // The state of the very file these bytes come from, taken before they are
  // read: a change made while they are read counts as a later one.
  if (stamp) *stamp = stamp_of(st);
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        try {
          if (poll) poll();
        } catch (...) {
          ::close(fd);
          throw;
        }
        continue;
      }
      int code = errno;
      ::close(fd);
      throw OsError(code, path);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.swap(data);
  return true;
}

namespace {

// The longest name a file of `directory` may have.
long name_limit(const std::string& directory) {
  long name_max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  return name_max > 0 ? name_max : NAME_MAX;
}

// A file system that cannot exchange two names in one step (or an older kernel).
bool no_exchange(int code) {
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == EXDEV;
}

// What a write may put its file in place of: a regular file, or a symbolic
// link, which a rename replaces (the link itself, not what it points to).
bool replaceable(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

// The refusal for what stands at `path` and may not be replaced.
OsError refusal(const struct stat& st, const std::string& path) {
  return S_ISDIR(st.st_mode) ? OsError(EISDIR, path) : OsError::not_regular(path);
}

// Where the file system cannot exchange: looked at once more right before the
// rename, which leaves only the instant between the two. False when the
// temporary file is gone (removed by another process meanwhile).
bool rename_after_look(const std::string& temp, const std::string& target,
                       const std::string& path) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !replaceable(st)) {
    ::unlink(temp.c_str());
    throw refusal(st, path);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int code = errno;
    if (code == ENOENT && ::lstat(temp.c_str(), &st) != 0 && errno == ENOENT) return false;
    ::unlink(temp.c_str());
    throw OsError(code, path);
  }
  return true;
}

constexpr int kPlaceAttempts = 64;

// Whether `st` is the written file `made`. The writer holds the file open
// meanwhile, so its inode number is not given to another file.
bool same_file(const struct stat& st, const struct stat& made) {
  return S_ISREG(st.st_mode) && st.st_dev == made.st_dev && st.st_ino == made.st_ino &&
         st.st_size == made.st_size && st.st_mtim.tv_sec == made.st_mtim.tv_sec &&
         st.st_mtim.tv_nsec == made.st_mtim.tv_nsec;
}

// Renames the written file `temp` (`made` is its state) over `target`, never
// over anything but a regular file or a link, however quickly another process
// changes what stands there: the two names are exchanged in one step, so
// that what stood at `target` is now at `temp` and is looked at there. A
// regular file (or a link) is then removed, as a rename would have removed
// it; anything else (a named pipe, a socket, a device, a folder) is exchanged
// back and the write refused, as the look before the write refuses it. Where
// nothing stands at `target`, the file is renamed there only while nothing
// does. Exchanged back, `temp` holds the written file again and is removed;
// should another process have renamed a file of its own over `target` in the
// instant between the two exchanges, that file is left under the temporary
// name rather than removed. Where the file system cannot exchange names, what
// stands there is looked at right before a plain rename. False when `temp`
// is gone (another process removed it): nothing changed, and the caller
// writes a new one.
bool put_in_place(const std::string& temp, const std::string& target, const std::string& path,
                  const struct stat& made) {
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat old {};
      if (::fstatat(AT_FDCWD, temp.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) return true;
      if (replaceable(old)) {
        ::unlink(temp.c_str());
        return true;
      }
      if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat back {};
        if (::fstatat(AT_FDCWD, temp.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(back, made)) {
          ::unlink(temp.c_str());
        }
      } else if (errno == ENOENT) {
        // The written file was removed from `target` meanwhile: what stood
        // there goes back while nothing else does.
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      }
      throw refusal(old, path);
    }
    int code = errno;
    if (code == ENOENT) {
      if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
      }
      code = errno;
      if (code == EEXIST) continue;  // something came first: exchanged with it instead
      struct stat st {};
      if (code == ENOENT && ::lstat(temp.c_str(), &st) != 0 && errno == ENOENT) return false;
    }
    if (no_exchange(code)) return rename_after_look(temp, target, path);
    ::unlink(temp.c_str());
    throw OsError(code, path);
  }
  ::unlink(temp.c_str());
  throw OsError(EEXIST, path);
}

// A temporary file's name for `base`, with a new random suffix.
std::string temporary_name(const std::string& directory, const std::string& base) {
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".tmp.%08x", static_cast<unsigned>(generator()()));
  return join(directory, base + suffix);
}

// Whether flock answered that the file system has no such locks.
bool no_flock(int code) {
  return code == ENOLCK || code == EINVAL || code == EOPNOTSUPP || code == ENOSYS;
}

// Makes the write's temporary file beside `base` in `directory`, listed in
// `listed`, and answers its descriptor: the file holds the write's exclusive
// flock from before any other process can see it. It is made without a name,
// locked, then given its name (`temp`); where the file system makes no
// nameless file, it is made under its name and locked at once, and a file
// whose lock another process took first (a tidy-up that met it in that
// instant) is left to that one and another is made. Only a file system
// without flock, where no process can lock it, leaves it unlocked.
int make_temporary(const std::string& directory, const std::string& base, const std::string& path,
                   FillingEntry& listed, std::string& temp, const Poll& poll) {
  int fd = listed.make_unnamed(directory, poll);
  if (fd >= 0) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < kDrawAttempts; ++attempt) {
      temp = temporary_name(directory, base);
      if (::linkat(AT_FDCWD, self, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
      int code = errno;
      if (code == EEXIST) continue;
      if (code == ENOENT && ::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0) {
        return fd;  // no /proc: named through the descriptor, where that is allowed
      }
      if (errno == EEXIST) continue;
      break;  // made under a name instead, which tells the failure if it is one
    }
    listed.drop(true);
  }
  for (int attempt = 0;; ++attempt) {
    temp = temporary_name(directory, base);
    fd = listed.make(temp, poll);
    if (fd < 0) {
      if (errno != EEXIST || attempt + 1 >= kDrawAttempts) throw OsError(errno, path);
      continue;
    }
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    const int code = locked == 0 ? 0 : errno;
    struct stat made {};
    const bool named = ::fstat(fd, &made) == 0 && made.st_nlink > 0;
    if ((code == 0 || no_flock(code)) && named) return fd;
    // Locked by another process first, or removed by one before the lock:
    // left to it, under a name this write no longer uses.
    if (code != 0 && named) {
      struct stat now {};
      if (::lstat(temp.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
          now.st_ino == made.st_ino) {
        ::unlink(temp.c_str());
      }
    }
    listed.drop(true);
    if (attempt + 1 >= kDrawAttempts) throw OsError(EEXIST, path);
  }
}

// Removes the temporary file at `path` when no writer is filling it any more:
// no write of this process lists it, and its flock is free, which only a
// writer that died (or one of a file system without flock, which no tidy-up
// can tell alive) leaves so: a writer holds it from before the file had its
// name. The lock is held while the name is checked and removed. Anything else
// under such a name (a link, a folder, a pipe) is left alone.
void remove_if_left(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) return;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && !filled_here(opened) &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      ::unlink(path.c_str());
    }
    ::flock(fd, LOCK_UN);  // also for a copy of the descriptor that a fork made meanwhile
  }
  ::close(fd);
}

// Removes the temporary files of `directory` whose name, less ".tmp." and its
// 8 hexadecimal digits, answers `is_base`, that writers no longer alive left;
// never one of this process's own files, nor one beside which markers stand
// (a file in its turn). Nothing that fails here stops the write that tidies.
template <class F>
void remove_left_in(const std::string& directory, F&& is_base) {
  std::vector<std::string> left;
  std::vector<std::string> markers;
  try {
    any_entry(directory, [&](std::string_view name) {
      if (name.size() > kTempSuffix && ends_as_temporary(name) &&
          is_base(name.substr(0, name.size() - kTempSuffix))) {
        left.emplace_back(name);
      } else if (name.find(".tmp.") != std::string_view::npos &&
                 (name.find(kIdInfix) != std::string_view::npos ||
                  (name.size() > 5 && name.substr(name.size() - 5) == ".lock"))) {
        markers.emplace_back(name);
      }
      return false;
    });
  } catch (const OsError&) {
    return;
  }
  if (left.empty()) return;
  struct stat folder {};
  if (::stat(directory.c_str(), &folder) != 0) return;
  for (const std::string& name : left) {
    if (is_own_file(folder, name)) continue;
    const bool in_turn = std::any_of(markers.begin(), markers.end(), [&](const std::string& m) {
      return m.size() > name.size() && m.compare(0, name.size(), name) == 0 &&
             (m.compare(name.size(), std::string::npos, ".lock") == 0 ||
              m.compare(name.size(), std::strlen(kIdInfix), kIdInfix) == 0);
    });
    if (!in_turn) remove_if_left(join(directory, name));
  }
}

// The temporary files "<base>.tmp.<8 hexadecimal digits>" of `directory`.
void remove_left_temporaries(const std::string& directory, const std::string& base) {
  remove_left_in(directory, [&](std::string_view name) { return name == base; });
}

constexpr int kRewrites = 8;

}  // namespace

void remove_left_copies(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string folder = join(dirname_of(path), ".corrupted");
  const std::size_t dot = name.rfind('.');
  const std::size_t lead = name.find_first_not_of('.');
  const bool has_ext = dot != std::string::npos && lead != std::string::npos && lead < dot;
  const std::string prefix = (has_ext ? name.substr(0, dot) : name) + "-";
  const std::string suffix = has_ext ? name.substr(dot) : std::string();
  remove_left_in(folder, [&](std::string_view base) {
    if (base.size() <= prefix.size() + suffix.size() ||
        base.compare(0, prefix.size(), prefix) != 0 ||
        base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    const std::string_view middle =
        base.substr(prefix.size(), base.size() - prefix.size() - suffix.size());
    return std::all_of(middle.begin(), middle.end(),
                       [](char c) { return is_digit(c) || c == '-'; });
  });
}

void write_bytes_atomic(const std::string& path, const char* data, std::size_t size,
                        const Poll& poll, FileStamp* written, bool remove_left,
                        const std::string* exact) {
  // Writing through a symbolic link replaces the file it points to, as
  // opening the link for writing would; a write in the file's turn replaces
  // the very name that the turn found, whatever stands there now.
  std::string target = exact ? *exact : resolve_target(path);
  struct stat st {};
  const bool present = ::lstat(target.c_str(), &st) == 0;
  // A link still to be replaced leads nowhere (nothing at its end, or a loop);
  // one whose end may not be reached (a folder on the way that may not be
  // searched) is refused as opening it would be, and kept.
  if (present && S_ISLNK(st.st_mode)) {
    struct stat end {};
    if (::stat(target.c_str(), &end) != 0 && errno != ENOENT && errno != ENOTDIR &&
        errno != ELOOP) {
      throw OsError(errno, path);
    }
  }
  bool existed = present && !S_ISLNK(st.st_mode);
  // A pipe, a socket, a device or a folder is left as it is, never replaced by
  // a file (nor moved aside for a moment by the exchange below).
  if (existed && !S_ISREG(st.st_mode)) throw refusal(st, path);
  // Renaming would replace a file that may not be written in place: refuse
  // it as opening it for writing would.
  if (existed && S_ISREG(st.st_mode) && ::access(target.c_str(), W_OK) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS)) {
    throw OsError(errno, path);
  }
  const std::string directory = dirname_of(target);
  std::string base =
      target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  // The temporary name fits wherever the target's name does.
  const long name_max = name_limit(directory);
  if (base.size() + kTempSuffix > static_cast<std::size_t>(name_max)) {
    base.resize(static_cast<std::size_t>(name_max) > kTempSuffix ? name_max - kTempSuffix : 1);
  } else if (remove_left) {
    // (A shortened name is never tidied by: it may begin another file's name.)
    remove_left_temporaries(directory, base);
  }
  if (remove_left) remove_left_copies(path);
  for (int round = 0;; ++round) {
    std::string temp;
    FillingEntry listed;
    int fd = make_temporary(directory, base, path, listed, temp, poll);
    auto fail = [&](int code) {
      if (fd >= 0) ::close(fd);
      ::unlink(temp.c_str());
      throw OsError(code, path);
    };
    if (existed && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    // The bytes that replace a file are handed to the disk before the names
    // change, as a rename over a file makes some file systems (ext4) do on
    // their own, but not an exchange: a crash soon after never leaves the
    // file's name on bytes that were not written yet.
    if (existed) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    struct stat made {};
    if (::fstat(fd, &made) != 0) fail(errno);
    // Held open until it is in place, so that it is told apart from any other
    // file there by its inode number.
    int closing = 0;
    const int held = listed.hold_copy(closing);
    fd = -1;
    if (closing != 0 && closing != EINTR) {
      if (held >= 0) ::close(held);
      fail(closing);
    }
    bool placed = false;
    // A temporary file that another process removed meanwhile (no writer's
    // lock keeps a hand from it) is written again under a new name.
    if (made.st_nlink > 0) {
      try {
        placed = put_in_place(temp, target, path, made);
      } catch (...) {
        if (held >= 0) ::close(held);
        throw;
      }
    }
    if (!placed) {
      listed.drop(held >= 0);
      if (round + 1 >= kRewrites) throw OsError(ENOENT, temp);
      continue;
    }
    if (held >= 0) ::close(held);
    if (!written) return;
    // The file under the name now, when it is still the one written (the
    // rename gave it a new status-change time); else the one written, which
    // is then not the file there.
    struct stat now {};
    bool same =
        ::stat(target.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino;
    *written = stamp_of(same ? now : made);
    return;
  }
}

bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw OsError(errno, from, to);
  // A file system without the flag: look first (the caller holds the turn).
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) throw OsError(errno, from, to);
  return true;
}

bool holds_copy(const std::string& directory, std::string_view prefix, std::string_view suffix,
                const std::string& bytes) {
  return any_entry(directory, [&](std::string_view name) {
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix) {
      return false;
    }
    const std::string_view middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!std::all_of(middle.begin(), middle.end(), [](char c) { return is_digit(c) || c == '-'; }))
      return false;
    const std::string full = join(directory, std::string(name));
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != bytes.size()) {
      return false;
    }
    std::string held;
    try {
      return read_bytes_if_exists(full, held) && held == bytes;
    } catch (const OsError&) {
      return false;  // unreadable: it keeps nothing this caller could rely on
    }
  });
}

bool is_queue_name(std::string_view name) {
  constexpr std::string_view lock = ".lock";
  if (name.size() > lock.size() && name.substr(name.size() - lock.size()) == lock) return true;
  const std::string_view id = kIdInfix;
  for (auto at = name.find(id, 1); at != std::string_view::npos; at = name.find(id, at + 1)) {
    if (at + id.size() < name.size() && is_digit(name[at + id.size()])) return true;
  }
  return ends_as_temporary(name);
}

bool fits_beside(const std::string& directory, std::string_view name) {
  const std::size_t longest =
      std::max(std::string_view(kIdInfix).size() + kIdDigits, std::string_view(".lock").size());
  return name.size() + longest <= static_cast<std::size_t>(name_limit(directory));
}

}  // namespace core::file
