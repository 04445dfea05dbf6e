// The file-system side of an export target: its entry as it stands, the empty
// file that reserves a versioned name, the marker that keeps that name taken
// while its export runs, and the open scene's file (see target.cpp).
#pragma once

#include <pybind11/pybind11.h>
#include <sys/types.h>
#include <time.h>

#include <string>

namespace core::exporting::detail {

namespace py = pybind11;

// An entry as `lstat` (or `stat`, where said) sees it.
struct Entry {
  bool exists = false;
  bool link = false;
  bool regular = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool same_file(const Entry& other) const {
    return exists && other.exists && device == other.device && inode == other.inode;
  }
  // True when `other` is this entry as it was: the same file with the same
  // size and the same modification and change times, to the nanosecond.
  bool unchanged(const Entry& other) const;
};

// The path's bytes for the OS (`os.fsencode`). ValueError for an embedded NUL,
// UnicodeEncodeError for text the file system cannot hold.
std::string encoded_path(py::handle path);

// The entry under `path`; a path under which nothing exists gives an entry that
// does not exist. Other failures raise OSError naming `shown`.
Entry look(const std::string& path, py::handle shown);

// The entry that `path` names with links followed; any failure gives an entry
// that does not exist.
Entry look_through(const std::string& path);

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
  const Entry& file() const { return file_; }
  // True when `entry` is the reservation, still empty.
  bool unfilled(const Entry& entry) const {
    return file_.same_file(entry) && !entry.link && entry.size == 0;
  }
  void release();

 private:
  std::string path_;
  Entry file_;
};

// The marker of a reserved name: the name followed by this suffix. Its last
// part is in mixed case, so a marker's name never ends in a dot and a format
// key in lower or upper case: it is never an exported file's name and never
// counts as a version by its own name.
inline constexpr const char kMarkerSuffix[] = ".Exporting";

// The marker's path for the reserved file at `target` (its path's bytes) when
// the full marker name is longer than the file system holds: the short name of
// `naming::short_marker_name` in the same folder, which fits wherever the
// reserved file's name fits.
std::string short_marker_path(const std::string& target);

// The marker that keeps a reserved name taken while its export runs: a file
// created exclusively beside the reservation and held with an advisory lock
// (`flock`) until the export has returned, whatever the exporter does with the
// reserved file meanwhile. A marker that no process holds locked was left by a
// process that ended during its export; the next export that takes its name
// takes it over. Whoever removes a marker holds its lock, and whoever takes the
// lock checks that the name still leads to the file locked.
class Marker {
 public:
  Marker() = default;
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;
  ~Marker() { release(); }

  // Takes the marker at `path`. Returns 0 when held, EEXIST when another export
  // holds it (or an entry that is no marker file has its name), else errno.
  int take(const std::string& path);
  // Removes the marker and lets its lock go.
  void release();

 private:
  std::string path_;
  int fd_ = -1;
};

// True when the entry at `path`, named as a marker, keeps its name taken: it
// exists and is not a file that no process holds locked.
bool marker_held(const std::string& path);

}  // namespace core::exporting::detail
