// Export targets on the file system: POSIX calls with the GIL released, errors
// raised as the interpreter's OSError family.
#include "export/target.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "export/export.h"

namespace core::exporting::detail {

namespace {

Entry from_stat(const struct stat& st) {
  Entry e;
  e.exists = true;
  e.link = S_ISLNK(st.st_mode);
  e.regular = S_ISREG(st.st_mode);
  e.device = st.st_dev;
  e.inode = st.st_ino;
  e.size = st.st_size;
  e.modified = st.st_mtim;
  e.changed = st.st_ctim;
  return e;
}

// Both fields count: 5 s 100 ns and 5 s 200 ns are different times, so two writes within one
// second are still told apart.
bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// lstat; returns errno (0 when found).
int lstat_entry(const std::string& path, Entry* entry) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  *entry = from_stat(st);
  return 0;
}

// Returns the descriptor, or -1 with errno set. A read-only descriptor is enough for `flock`.
// O_NOFOLLOW turns a link under the name into ELOOP, and O_NONBLOCK keeps a named pipe from
// waiting for a writer.
int open_marker(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int lock_now(int fd) {
  int code;
  do {
    code = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  } while (code == EINTR);
  return code;
}

// True when `path` names the file open as `fd`.
bool names(const std::string& path, int fd) {
  struct stat held {};
  struct stat named {};
  // A failed look at either side counts as a mismatch, so `Marker::release` then leaves the name
  // alone.
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A marker is looked at again when its name changed hands between the opening
// and the lock; more changes than this mean others keep taking it.
constexpr int kMarkerAttempts = 100;

}  // namespace

// Two entries that do not exist are not unchanged, since `same_file` requires both to exist.
bool Entry::unchanged(const Entry& other) const {
  return same_file(other) && link == other.link && regular == other.regular && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

std::string encoded_path(py::handle path) {
  PyObject* bytes = PyUnicode_EncodeFSDefault(path.ptr());
  if (!bytes) throw py::error_already_set();
  // Takes over the new reference, so it is dropped on the throw below as well as on return.
  py::object held = py::reinterpret_steal<py::object>(bytes);
  std::string text(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  // The system calls get `c_str()`, which would end at the NUL and name another path.
  if (text.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    throw py::error_already_set();
  }
  return text;
}

Entry look(const std::string& path, py::handle shown) {
  Entry entry;
  int code;
  {
    // The inner scope takes the GIL back before `raise_os_error` touches the interpreter; the
    // error code is kept in `code` meanwhile.
    rt::Unlocked unlocked;
    code = lstat_entry(path, &entry);
  }
  if (code == ENOENT || code == ENOTDIR) return Entry();
  if (code != 0) raise_os_error(code, shown);
  return entry;
}

Entry look_through(const std::string& path) {
  rt::Unlocked unlocked;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Entry();
  return from_stat(st);
}

int reserve(const std::string& path, Entry* made) {
  rt::Unlocked unlocked;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat st {};
  int code = ::fstat(fd, &st) == 0 ? 0 : errno;
  ::close(fd);
  // The file was created by this call, so it is removed again; left there, it would make the next
  // exclusive creation fail with EEXIST.
  if (code != 0) {
    ::unlink(path.c_str());
    return code;
  }
  *made = from_stat(st);
  return 0;
}

std::string short_marker_path(const std::string& target) {
  // For "a/b.x" the slash is at 1, so `name` is 2: "a/" is kept and "b.x" is shortened. Without a
  // slash, npos + 1 wraps to 0.
  std::size_t name = target.rfind('/') + 1;  // 0 without a folder part
  return target.substr(0, name) + naming::short_marker_name(target.substr(name));
}

void raise_os_error(int code, py::handle shown) {
  // The interpreter builds the exception from errno, which calls since the failure may have
  // changed.
  errno = code;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.ptr());
  throw py::error_already_set();
}

void Reservation::hold(std::string path, const Entry& made) {
  // Gives up an earlier reservation while `path_` and `file_` still describe it.
  release();
  path_ = std::move(path);
  file_ = made;
}

void Reservation::release() {
  if (!file_.exists) return;
  rt::Unlocked unlocked;
  Entry now;
  if (lstat_entry(path_, &now) == 0 && unfilled(now)) ::unlink(path_.c_str());
  // Cleared last, because `unfilled` compares against it; afterwards a second release does
  // nothing.
  file_ = Entry();
}

int Marker::take(const std::string& path) {
  // Runs before the GIL is released here, since `release` releases it for itself.
  release();
  rt::Unlocked unlocked;
  for (int attempt = 0; attempt < kMarkerAttempts; ++attempt) {
    int fd = open_marker(path, O_CREAT | O_EXCL);
    if (fd < 0 && errno == EEXIST) {
      // One left by a process that ended during its export is taken over.
      fd = open_marker(path, 0);
      if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile
      if (fd < 0) return errno == ELOOP || errno == EISDIR ? EEXIST : errno;
    } else if (fd < 0) {
      return errno;
    }
    struct stat st {};
    int code = ::fstat(fd, &st) == 0 ? 0 : errno;
    // A folder can be opened read-only, so it gets as far as this check and is refused here.
    if (code == 0 && !S_ISREG(st.st_mode)) code = EEXIST;
    if (code == 0) code = lock_now(fd);
    if (code != 0) {
      ::close(fd);
      return code == EWOULDBLOCK ? EEXIST : code;
    }
    // Example: A holds the marker and B opens the same file; A unlinks it and closes, so B's lock
    // succeeds on a file without a name. A third process could create and lock a new marker there,
    // so B starts over.
    if (!names(path, fd)) {  // its holder removed it before letting it go
      ::close(fd);
      continue;
    }
    path_ = path;
    fd_ = fd;
    return 0;
  }
  return EEXIST;
}

void Marker::release() {
  if (fd_ < 0) return;
  rt::Unlocked unlocked;
  // Unlinked while the lock is still held. Closing first would let another process take the marker
  // over and then lose it to this unlink.
  if (names(path_, fd_)) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

bool marker_held(const std::string& path) {
  rt::Unlocked unlocked;
  int fd = open_marker(path, 0);
  // Only a missing entry leaves the name free; one that cannot be opened counts as held.
  if (fd < 0) return errno != ENOENT;
  struct stat st {};
  // The lock is tried only on a regular file, and one obtained here goes with the close below.
  bool held = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || lock_now(fd) != 0;
  ::close(fd);
  return held;
}

}  // namespace core::exporting::detail
