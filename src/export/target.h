// The file-system side of an export target: its entry as it stands, the empty
// file that reserves a versioned name, and the removal of a reservation that
// the host's exporter left empty (see target.cpp).
#pragma once

#include <pybind11/pybind11.h>
#include <sys/types.h>

#include <string>

namespace core::exporting::detail {

namespace py = pybind11;

// An entry as `lstat` sees it; links are not followed.
struct Entry {
  bool exists = false;
  bool link = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;

  bool same_file(const Entry& other) const {
    return exists && other.exists && device == other.device && inode == other.inode;
  }
};

// The path's bytes for the OS (`os.fsencode`). ValueError for an embedded NUL,
// UnicodeEncodeError for text the file system cannot hold.
std::string encoded_path(py::handle path);

// The entry under `path`; a path under which nothing exists gives an entry that
// does not exist. Other failures raise OSError naming `shown`.
Entry look(const std::string& path, py::handle shown);

// Creates an empty file exclusively at `path`, never through a link. Returns
// errno (0 when made); `made` receives the new file.
int reserve(const std::string& path, Entry* made);

// OSError for `code`, naming `shown`.
[[noreturn]] void raise_os_error(int code, py::handle shown);

// An empty file made by `reserve`. When the object goes, the file is removed if
// it is still the same file and still empty: the exporter did not fill it.
class Reservation {
 public:
  Reservation() = default;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { release(); }

  void hold(std::string path, const Entry& made);
  bool held() const { return file_.exists; }
  // True when `entry` is the reservation, still empty.
  bool unfilled(const Entry& entry) const {
    return file_.same_file(entry) && !entry.link && entry.size == 0;
  }
  void release();

 private:
  std::string path_;
  Entry file_;
};

}  // namespace core::exporting::detail
