// Export targets on the file system: POSIX calls with the GIL released, errors
// raised as the interpreter's OSError family.
#include "export/target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core::exporting::detail {

namespace {

Entry from_stat(const struct stat& st) {
  Entry e;
  e.exists = true;
  e.link = S_ISLNK(st.st_mode);
  e.device = st.st_dev;
  e.inode = st.st_ino;
  e.size = st.st_size;
  return e;
}

// lstat; returns errno (0 when found).
int lstat_entry(const std::string& path, Entry* entry) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  *entry = from_stat(st);
  return 0;
}

}  // namespace

std::string encoded_path(py::handle path) {
  PyObject* bytes = PyUnicode_EncodeFSDefault(path.ptr());
  if (!bytes) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(bytes);
  std::string text(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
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
    py::gil_scoped_release unlocked;
    code = lstat_entry(path, &entry);
  }
  if (code == ENOENT || code == ENOTDIR) return Entry();
  if (code != 0) raise_os_error(code, shown);
  return entry;
}

int reserve(const std::string& path, Entry* made) {
  py::gil_scoped_release unlocked;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat st {};
  int code = ::fstat(fd, &st) == 0 ? 0 : errno;
  ::close(fd);
  if (code != 0) {
    ::unlink(path.c_str());
    return code;
  }
  *made = from_stat(st);
  return 0;
}

void raise_os_error(int code, py::handle shown) {
  errno = code;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.ptr());
  throw py::error_already_set();
}

void Reservation::hold(std::string path, const Entry& made) {
  release();
  path_ = std::move(path);
  file_ = made;
}

void Reservation::release() {
  if (!file_.exists) return;
  Entry now;
  if (lstat_entry(path_, &now) == 0 && unfilled(now)) ::unlink(path_.c_str());
  file_ = Entry();
}

}  // namespace core::exporting::detail
