// The turn: processes (and threads) take turns on one shared file through
// empty marker files placed beside it (access_queue.h has the protocol).
//
// The rule: one access at a time holds a file's turn, and a marker that no
// access will give back is abandoned and goes. The temporary files of the
// writes (temporary_file.h) and the tidy-up of what dead writers left
// (tidy_up.h) have files of their own.
#include "foundation/access_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "foundation/file_system.h"
#include "foundation/temporary_file.h"
#include "foundation/tidy_up.h"

namespace core::file {

namespace {

// Waiters look often, so a released file is noticed within a few milliseconds;
// a process that just released a file waits kGrace before it takes the same
// file again, so that those already waiting go first.
constexpr double kFreeInterval = 0.001;  // between looks for the lock marker
constexpr double kNextInterval = 0.001;  // between looks at the id markers
constexpr double kGrace = 0.003;
// A marked marker whose holder was found alive is looked at again after this
// long at the soonest, so waiters do not take its lock every look.
constexpr double kProbeInterval = 0.02;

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

// How many forks made this process from the one that loaded the module: a
// marker's descriptor opened in an earlier generation was closed by the fork
// handler of a child since (see held_markers) and is not this process's.
std::atomic<unsigned long> g_generation{0};
std::atomic<unsigned long> g_forking_thread{0};

// The descriptors through which accesses of this process hold their markers
// (Descriptors: a forked child closes its copies, so a marker's lock stays
// with the process that placed it).
Descriptors& held_markers() {
  static auto* table = new Descriptors();
  return *table;
}

// The mode bit of a marker whose holder holds its flock: the owner-execute
// bit, which no marker made with mode 0666 (the umask only takes bits away)
// has, neither one of a build of this module that took no lock. It is set
// only once the holder has the lock, so a marked marker whose lock is free
// was left by a holder that is no longer alive.
constexpr mode_t kHeldMark = S_IXUSR;
constexpr mode_t kExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;

bool marked_held(const struct stat& st) {
  return (st.st_mode & kExecuteBits) == kHeldMark;
}

// Places an empty marker at `path` exclusively, never following a symbolic
// link, and holds it in `held`: its descriptor stays open until
// release_marker. Where the file system has flock, the descriptor takes the
// marker's exclusive lock at once (another access may hold it for the moment
// of a look) and the marker is then marked held. (Until then it is judged by
// its age, as any unmarked marker: one taken for abandoned meanwhile, while
// this process was stopped for longer than the threshold, leaves the access
// a turn it no longer holds, which its write finds: Queue::still_held.)
// Returns errno (0 on success).
int place_marker(const std::string& path, Marker& held) {
  struct stat st {};
  int fd;
  {
    std::lock_guard<std::mutex> lock(held_markers().mutex);
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    const int code = ::fstat(fd, &st) == 0 ? held_markers().add(fd, st) : errno;
    if (code != 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return code;
    }
  }
  held.fd = fd;
  held.generation = g_generation.load();
  held.dev = st.st_dev;
  held.ino = st.st_ino;
  held.mtime_ns = mtime_ns_of(st);
  if (lock_briefly(fd)) ::fchmod(fd, (st.st_mode & 07777) | kHeldMark);
  return 0;
}

// Closes the descriptor of a marker this access held, giving its lock up,
// once the marker is deleted (or is no longer this access's). A descriptor of
// an earlier fork generation was closed by the fork already.
void release_marker(Marker& held) {
  if (held.fd < 0) return;
  if (held.generation == g_generation.load()) {
    std::lock_guard<std::mutex> lock(held_markers().mutex);
    held_markers().remove(held.fd);
    ::close(held.fd);  // the lock goes with it (a forked child closed its copy at once)
  }
  held.fd = -1;
}

// Whether an access of this process holds the marker `st` (from the moment
// it made it). Such a marker is never looked at through a descriptor of its
// own here: where flock is emulated by record locks (some network file
// systems), closing any descriptor of a file gives up every lock the process
// holds on it.
bool held_here(const struct stat& st) {
  return held_markers().lists(st);
}

// What the flock of a marker tells of it.
enum class Lock { held, free, unknown, gone };

// Whether a flock on the file system of `fd` reaches every process that may
// use the file: a local file system's does. A network or user-space file
// system may keep its locks with the machine that takes them (an NFS mount
// with local locks, sshfs), so a lock found free there may be held elsewhere.
bool locks_reach_all(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // Btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0xF2F52010UL:  // F2FS
    case 0x2FC12FC1UL:  // ZFS
    case 0xCA451A4EUL:  // bcachefs
    case 0x794C7630UL:  // overlayfs
      return true;
    default:
      return false;
  }
}

// A look at whether a live process holds the marker at `path` (as `st` found
// it): its exclusive flock, taken without waiting. The lock taken is kept
// until the look ends, so no access of a live holder can come back to it
// meanwhile. A lock found free tells that no process holds the marker only
// on a file system whose locks reach every process (locks_reach_all).
class LockLook {
 public:
  LockLook(const std::string& path, const struct stat& st) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
      answer_ = errno == ENOENT ? Lock::gone : Lock::unknown;
      return;
    }
    struct stat opened {};
    if (::fstat(fd_, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      answer_ = Lock::gone;
      return;
    }
    int locked;
    while ((locked = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0) {
      locked_ = true;
      answer_ = locks_reach_all(fd_) ? Lock::free : Lock::unknown;
    } else {
      answer_ = errno == EWOULDBLOCK ? Lock::held : Lock::unknown;
    }
  }
  ~LockLook() {
    if (fd_ < 0) return;
    if (locked_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  LockLook(const LockLook&) = delete;
  LockLook& operator=(const LockLook&) = delete;

  Lock answer() const { return answer_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
  Lock answer_ = Lock::unknown;
};

// When this process first saw each marker dated in the future (by identity
// and date), on the monotonic clock: such a marker's age counts from then.
// The mutex is held for a look or an insertion only.
struct SeenKey {
  dev_t dev;
  ino_t ino;
  long long mtime_ns;
  bool operator<(const SeenKey& other) const {
    return std::tie(dev, ino, mtime_ns) < std::tie(other.dev, other.ino, other.mtime_ns);
  }
};
std::mutex g_seen_mutex;
std::map<SeenKey, Clock::time_point>& first_seen() {
  static auto* table = new std::map<SeenKey, Clock::time_point>();
  return *table;
}

// Seconds since this process first saw the marker `st` (0 at the first look).
double seen_for(const struct stat& st) {
  const SeenKey key{st.st_dev, st.st_ino, mtime_ns_of(st)};
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  auto& table = first_seen();
  auto found = table.find(key);
  if (found == table.end()) {
    if (table.size() > 256) table.clear();
    table.emplace(key, now);
    return 0.0;
  }
  return std::chrono::duration<double>(now - found->second).count();
}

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
// another thread of this process holds from another process's, and one that
// an access of the calling thread holds from another thread's. A marker is
// known by its identity (which no other file gets while its access holds it
// open) and, for the lock marker, its modification time (which only its
// access changes). Entries are made and taken out by their access; the mutex
// is held for a look only, like the table above.
struct Placed {
  const Queue* access;
  std::thread::id thread;
  bool lock = false;
  dev_t dev = 0;
  ino_t ino = 0;
  long long mtime_ns = 0;
  bool id = false;
  std::uint32_t id_number = 0;
  dev_t id_dev = 0;
  ino_t id_ino = 0;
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

// Whether the marker `st` is one that an access of the calling thread other
// than `access` holds (by any of the file's names).
bool placed_by_this_thread(const struct stat& st, const Queue* access) {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(g_placed_mutex);
  for (const auto& [path, entry] : placed()) {
    if (entry.thread != self || entry.access == access) continue;
    if ((entry.lock && entry.dev == st.st_dev && entry.ino == st.st_ino) ||
        (entry.id && entry.id_dev == st.st_dev && entry.id_ino == st.st_ino)) {
      return true;
    }
  }
  return false;
}

// The fork handlers run on the forking thread, between the interpreter's own
// preparations and the child's first step; they call no Python and wait for
// no thread that needs the interpreter.
void before_fork() {
  g_released_mutex.lock();
  g_placed_mutex.lock();
  held_markers().before_fork();
  g_seen_mutex.lock();
  temporary_before_fork();
  tidy_up_before_fork();
}

void after_fork_in_parent() {
  tidy_up_after_fork();
  temporary_after_fork(false);
  g_seen_mutex.unlock();
  held_markers().after_fork(false);
  g_placed_mutex.unlock();
  g_released_mutex.unlock();
}

void after_fork_in_child() {
  // The markers of the parent's other threads are another process's now.
  const std::thread::id self = std::this_thread::get_id();
  for (auto it = placed().begin(); it != placed().end();) {
    it = it->second.thread == self ? std::next(it) : placed().erase(it);
  }
  // Every marker this process holds stays the parent's: the child closes its
  // copies of their descriptors (without unlocking), and those the forking
  // thread's accesses hold are known as closed by the new generation.
  g_generation.fetch_add(1);
  g_forking_thread.store(static_cast<unsigned long>(::pthread_self()));
  held_markers().after_fork(true);
  // So are the temporary files its writes are filling.
  tidy_up_after_fork();
  temporary_after_fork(true);
  g_seen_mutex.unlock();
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

unsigned long fork_generation() {
  return g_generation.load();
}

unsigned long forking_thread() {
  return g_forking_thread.load();
}

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

namespace {

// Symbolic links followed in a row before the chain counts as a loop, as the
// system counts them (its ELOOP limit).
constexpr int kMaxLinks = 40;

bool has_parent_step(const std::string& path) {
  for (std::size_t at = path.find(".."); at != std::string::npos; at = path.find("..", at + 1)) {
    const bool starts = at == 0 || path[at - 1] == '/';
    const bool ends = at + 2 == path.size() || path[at + 2] == '/';
    if (starts && ends) return true;
  }
  return false;
}

// `path` with its folder as the system finds it (links and ".." resolved),
// when that folder exists; else `path` as it is, which the system resolves
// alike.
std::string with_real_folder(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(dirname_of(path).c_str(), resolved)) return path;
  return join(resolved, basename_of(path));
}

}  // namespace

std::string resolve_target(const std::string& path, bool* through_link) {
  std::string current = path;
  bool linked = false;
  for (int links = 0;; ++links) {
    struct stat st {};
    // Nothing there (or nothing that may be looked at): the chain ends here.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (links >= kMaxLinks) throw OsError(ELOOP, path);
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) {
      // Removed meanwhile, or replaced by what is no link: looked at again.
      if (errno == ENOENT || errno == EINVAL) continue;
      throw OsError(errno, path);
    }
    if (static_cast<std::size_t>(n) >= target.size()) continue;  // grown meanwhile
    target.resize(static_cast<std::size_t>(n));
    current = !target.empty() && target[0] == '/' ? target : join(dirname_of(current), target);
    linked = true;
  }
  if (through_link) *through_link = linked;
  if (!linked && !has_parent_step(path)) return path;
  return with_real_folder(current);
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
  release_marker(lock_);
  release_marker(id_marker_);
}

void Queue::note_markers() {
  Placed entry{this, std::this_thread::get_id()};
  entry.lock = lock_owned_;
  entry.dev = lock_.dev;
  entry.ino = lock_.ino;
  entry.mtime_ns = lock_.mtime_ns;
  entry.id = id_placed_;
  entry.id_number = id_;
  entry.id_dev = id_marker_.dev;
  entry.id_ino = id_marker_.ino;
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

bool Queue::of_this_thread(const std::string& path) const {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && placed_by_this_thread(st, this);
}

void Queue::settle() {
  if (lock_owned_ || id_placed_) return;
  bool linked = false;
  std::string target = resolve_target(name_, &linked);
  through_link_ = linked;
  if (target == path_ && target == file_) return;
  file_ = target;
  if (target == name_) {
    path_ = name_;
    directory_ = name_directory_;
    filename_ = name_filename_;
  } else {
    directory_ = dirname_of(target);
    filename_ = basename_of(target);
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
  note_own_file(st, filename_);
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

void Queue::check_directory() {
  struct stat st {};
  if (directory_.empty()) throw OsError(ENOENT, directory_);
  if (::stat(directory_.c_str(), &st) == 0) return;
  // The folder of a link's end that does not exist: the turn is taken beside
  // the link, whose write then fails naming it.
  if (!fall_back_to_name(errno)) throw OsError(errno, directory_);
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

bool Queue::probed_lately(const struct stat& st) const {
  const Clock::time_point now = Clock::now();
  for (const Probed& entry : probed_) {
    if (entry.dev == st.st_dev && entry.ino == st.st_ino && now - entry.at < span(kProbeInterval)) {
      return true;
    }
  }
  return false;
}

void Queue::note_probed(const struct stat& st) const {
  if (probed_.size() >= 8) probed_.clear();
  probed_.push_back({st.st_dev, st.st_ino, Clock::now()});
}

bool Queue::outlived(const struct stat& st) const {
  const double age = wall_now() - mtime_of(st);
  if (age > threshold_) return true;
  // Dated in the future (another machine's clock, a clock set back): its age
  // counts from when this process first saw it.
  return age < 0 && seen_for(st) > threshold_;
}

bool Queue::delete_outdated(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (passed_over(errno)) return false;
    throw OsError(errno, path);
  }
  // Markers are empty files: a folder, or a file that holds something, is
  // never taken for one. Nor is a marker that an access of this process holds.
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size != 0)) return false;
  if (held_here(st)) return false;
  // A marker whose holder holds its flock is held, however old it is; one
  // marked held whose lock is free is abandoned, however new. Where the lock
  // tells nothing (an unmarked marker, of a holder that took no lock, or of a
  // file system without flock; a link), age decides. (An unmarked marker that
  // is not old is not looked at through its lock: it may be one whose holder
  // is about to take it.) A marked marker found held is looked at again only
  // after kProbeInterval.
  const bool marked = S_ISREG(st.st_mode) && marked_held(st);
  if (!marked && !outlived(st)) return false;
  if (marked && probed_lately(st)) return false;
  std::optional<LockLook> look;
  bool left_by_holder = false;
  if (S_ISREG(st.st_mode)) {
    look.emplace(path, st);
    const Lock lock = look->answer();
    if (lock == Lock::held && marked) note_probed(st);
    if (lock == Lock::held || lock == Lock::gone) return false;
    left_by_holder = lock == Lock::free && marked;
  }
  if (!left_by_holder && !outlived(st)) return false;
  DirectoryGuard guard(dirname_of(path));
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0) {
    if (passed_over(errno)) return false;
    throw OsError(errno, path);
  }
  // The look holds the file open, so the number names the file it looked at;
  // but a marker given back since the first look frees its number, which the
  // file system may give at once to the next access's marker, not locked and
  // marked yet: only one still marked under the look's lock was left so.
  if (again.st_ino != st.st_ino || again.st_dev != st.st_dev ||
      (S_ISREG(again.st_mode) && again.st_size != 0) ||
      (left_by_holder ? !marked_held(again) : !outlived(again))) {
    return false;
  }
  // A file this process takes turns on is never taken for a marker, whatever
  // its name.
  struct stat folder {};
  const std::string name = basename_of(path);
  if (::stat(dirname_of(path).c_str(), &folder) == 0 && is_own_file(folder, name)) return false;
  if (::unlink(path.c_str()) != 0) {
    if (passed_over(errno)) return false;
    throw OsError(errno, path);
  }
  return true;
}

bool Queue::wait_free(Clock::time_point deadline, const Poll& poll) {
  gave_up_ = false;
  own_thread_ = false;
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
    int code = place_marker(lock_path_, lock_);
    if (code == 0) {
      lock_owned_ = true;
      note_markers();
      if (!id_placed_) note_own();
      return true;
    }
    if (code != EEXIST) {
      if (fall_back_to_name(code)) continue;
      throw OsError(code, lock_path_);
    }
    // A folder under the lock marker's name is no access's marker and never
    // goes, nor does a file that holds something: the file's turn cannot be
    // taken while either stands there.
    struct stat there {};
    if (::lstat(lock_path_.c_str(), &there) == 0) {
      if (S_ISDIR(there.st_mode)) throw OsError(EISDIR, lock_path_);
      if (S_ISREG(there.st_mode) && there.st_size != 0) throw OsError(EEXIST, lock_path_);
    }
    if (delete_outdated(lock_path_)) continue;
    // An access of this very thread holds the turn: it cannot give it back
    // while this thread waits on top of it.
    if (of_this_thread(lock_path_)) {
      own_thread_ = true;
      return false;
    }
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
  own_thread_ = false;
  if (!id_placed_) {
    if (!lock_owned_) {  // else phase 1 settled and checked it
      settle();
      check_name();
    }
    for (int attempt = 0;; ++attempt) {
      int code = place_marker(id_path(), id_marker_);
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
    if (!names.empty() && of_this_thread(join(directory_, names.front()))) {
      own_thread_ = true;
      return false;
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
  // whole threshold belongs to it (for those that judge it by its age).
  if (lock_owned_ && ::utimensat(AT_FDCWD, lock_path_.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT) {
    Marker again;
    if (place_marker(lock_path_, again) == 0) {
      release_marker(lock_);
      lock_ = again;
    }
  }
  ::utimensat(AT_FDCWD, id_path().c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  // The lock marker's new time, so that it is still known as this access's.
  struct stat st {};
  if (lock_owned_ && ::lstat(lock_path_.c_str(), &st) == 0 && st.st_dev == lock_.dev &&
      st.st_ino == lock_.ino) {
    lock_.mtime_ns = mtime_ns_of(st);
  }
  note_markers();
}

bool Queue::still_held() const {
  // (A marker placed before a fork is the parent's, not this process's.)
  auto same = [](const std::string& path, const Marker& held) {
    struct stat st {};
    return held.generation == g_generation.load() && ::lstat(path.c_str(), &st) == 0 &&
           st.st_dev == held.dev && st.st_ino == held.ino;
  };
  return id_placed_ && same(id_path(), id_marker_) && (!lock_owned_ || same(lock_path_, lock_));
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
    // A folder under such a name is no access's marker (each is an empty file
    // made by its access), nor is a file that holds something: neither is
    // waited for nor deleted.
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0 &&
        (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size != 0))) {
      return false;
    }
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
  // A forked child's copy of a turn (or of a wait) of the thread that forked
  // deletes none of the markers placed before the fork: they are the
  // parent's, whose turn goes on.
  const unsigned long now = g_generation.load();
  if ((id_placed_ && id_marker_.generation != now) || (lock_owned_ && lock_.generation != now)) {
    if (id_placed_ && id_marker_.generation == now) ::unlink(id_path().c_str());
    if (lock_owned_ && lock_.generation == now) ::unlink(lock_path_.c_str());
    id_placed_ = lock_owned_ = false;
    release_marker(id_marker_);
    release_marker(lock_);
    return;
  }
  if (id_placed_) {
    if (::unlink(id_path().c_str()) != 0 && errno != ENOENT) throw OsError(errno, id_path());
    id_placed_ = false;
    release_marker(id_marker_);
  }
  // A lock marker that this object did not place belongs to another access.
  if (!lock_owned_) return;
  lock_owned_ = false;
  struct Released {
    Marker& held;
    ~Released() { release_marker(held); }
  } released{lock_};
  if (!live_ids().empty()) return;
  DirectoryGuard guard(directory_);
  struct stat st {};
  if (::lstat(lock_path_.c_str(), &st) != 0) return;
  if (st.st_ino != lock_.ino || st.st_dev != lock_.dev) return;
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
