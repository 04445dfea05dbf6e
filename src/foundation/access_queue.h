// The cross-process file access queue: processes (and threads) take turns on
// one shared file through empty marker files placed beside it. Plain C++, no
// interpreter: callers release the GIL around every call.
//
// Beside "name.json" stand the lock marker "name.json.lock" and one id marker
// "name.json.id.<digits>" per access in the second phase or holding the turn.
// A name takes its turn beside the file that the system reaches through it
// (resolve_target): through a symbolic link (a chain of them) to the file at
// its end, also one that does not exist yet, and through ".." after a linked
// folder where the system goes; so every name of one file shares one turn.
// The lock marker is placed exclusively, so only one access at a time gets to
// the second phase; among id markers the turn goes to the first one in the
// directory listing.
//
// A turn is held until it is given back. The access that places a marker
// holds it open, with its exclusive flock (which the kernel gives up when the
// process dies), and marks it held (the owner-execute bit) once it has the
// lock. A marker whose flock another process holds is live however old it
// is; on a local file system, a marked one whose flock is free was left by a
// holder no longer alive and is abandoned however new. Where the lock tells
// nothing (a marker of a build that took no lock, a file system without
// flock, or one whose locks may not reach other machines: a network or
// user-space file system), a marker older than the threshold is abandoned
// (one dated in the future counts its age from when this process first saw
// it). Markers are empty files: a folder, or a
// file that holds something, is never taken for one. An abandoned marker is
// deleted by whoever meets it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace core::file {

using Clock = std::chrono::steady_clock;

// A failed system call: its errno and the path(s) it concerns; `reason`, when
// given, says what went wrong in place of the errno's own text.
class OsError : public std::exception {
 public:
  OsError(int code, std::string path, std::string path2 = {}, const char* reason = nullptr)
      : code_(code), path_(std::move(path)), path2_(std::move(path2)), reason_(reason) {}
  // A path that holds something else than a regular file or a folder: a named
  // pipe, a socket, a device.
  static OsError not_regular(std::string path);
  int code() const { return code_; }
  const std::string& path() const { return path_; }
  const std::string& path2() const { return path2_; }
  const char* reason() const { return reason_; }
  const char* what() const noexcept override { return "file system error"; }

 private:
  int code_;
  std::string path_;
  std::string path2_;
  const char* reason_;
};

// What tells one version of a file from another without reading it: its size,
// its modification and status-change times, and which file it is (device and
// inode; a file saved safely, written beside and renamed over the old one, is
// another file). `present` is false where no regular file was found.
struct FileStamp {
  bool present = false;
  long long size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};
FileStamp stamp_of(const struct stat& st);
// The stamp of the file at `path` now, following symbolic links; not present
// where nothing or no regular file is there. Throws OsError for failures other
// than a missing file.
FileStamp look(const std::string& path);

// Called between two looks while waiting; may throw to end the wait.
using Poll = std::function<void()>;

// The name that a write of `path` replaces, where the system goes for it: the
// file at the end of a chain of symbolic links at `path` (whether or not it
// exists: a write through a link whose file is gone makes the file at the
// link's end and keeps the link, as open(2) does), with its folder as the
// system finds it; `path` with its folder so found where it holds a ".."
// step (after a linked folder, ".." goes where the system goes); else `path`
// itself. Throws OsError(ELOOP) naming `path` for a loop of links.
// `through_link` (when given) receives whether `path` is a symbolic link.
std::string resolve_target(const std::string& path, bool* through_link = nullptr);

// A marker that an access placed and holds: the descriptor it holds it open
// (and locked) through, the fork generation that descriptor belongs to, and
// the marker's identity.
struct Marker {
  int fd = -1;
  unsigned long generation = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  long long mtime_ns = 0;
};

// One access's markers and turn. Paths are file-system bytes. Not safe for
// concurrent use of one object; distinct objects take turns with each other.
//
// The turn is the one of the file that `name` reaches (resolve_target), found
// again each time the access places its first marker: the markers stand
// beside that file, and `path()` is it. Where markers may not be made beside
// it (a folder this process may not write into, where it cannot replace the
// file either, or one that makes no files) they stand beside `name` instead.
class Queue {
 public:
  // `path` is normalised already; `directory` and `filename` are its two parts.
  Queue(std::string path, std::string directory, std::string filename, double access_timeout,
        double life_duration_threshold);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The name the access was made for, the file whose turn it takes (which it
  // reads and writes), and the path beside which its markers stand (the
  // file's, or the name's after a fall back).
  const std::string& name() const { return name_; }
  const std::string& file() const { return file_; }
  const std::string& path() const { return path_; }
  const std::string& directory() const { return directory_; }
  const std::string& lock_path() const { return lock_path_; }
  std::string id_path() const;
  std::uint32_t id() const { return id_; }
  double access_timeout() const { return access_timeout_; }
  double life_duration_threshold() const { return threshold_; }
  bool holds_lock() const { return lock_owned_; }
  // Whether `name()` is a symbolic link (as the access last found it).
  bool through_link() const { return through_link_; }

  // For a caller that knows no other thread of this process will give a turn
  // back (the quit stopped them): with `on`, a wait that meets the file's turn
  // with a live marker that another thread's access of this process placed
  // ends at once, answering as a time-out, and `gave_up()` then says so. A
  // marker of another process, or one abandoned (older than the threshold),
  // is waited for or deleted as ever.
  void give_up_on_other_threads(bool on) { give_up_ = on; }
  bool gave_up() const { return gave_up_; }
  // Whether the last wait ended at once, answering as a time-out, because the
  // marker it met is held by another access of the calling thread (a
  // finalizer or a signal handler that runs inside that access): that access
  // cannot give its turn back while this thread waits on top of it.
  bool met_own_thread() const { return own_thread_; }

  // The deadline of one waiting phase that starts now.
  Clock::time_point deadline() const;

  // Finds the file that `name()` reaches, unless a marker is placed already.
  void settle();

  // Fails with ENOENT when the directory is empty or missing (for a link whose
  // end's folder is missing, the one of the name, beside which the turn is
  // then taken).
  void check_directory();
  // Fails with ENAMETOOLONG (naming `name()`) when a marker of the file (the
  // lock marker, or an id marker with the longest id) would not fit the
  // folder's name limit, or its path the system's path limit.
  // Phase 1 checks it before it places a marker, and so does phase 2 when it
  // runs without phase 1.
  void check_name() const;
  // Phase 1: waits until this object has placed the lock marker, deleting an
  // abandoned one on the way. False when `deadline` passed first.
  bool wait_free(Clock::time_point deadline, const Poll& poll);
  // Phase 2: places the own id marker (drawing a new id while the name is
  // taken) and waits until it is the first live one; on success refreshes the
  // own markers. False when `deadline` passed first.
  bool wait_next(Clock::time_point deadline, const Poll& poll);
  // Both phases, each against its own deadline. False on a time-out.
  bool acquire(const Poll& poll);
  // Whether this access still holds the turn it took: its id marker (and the
  // lock marker, when it placed one) are still the very files it placed. A
  // write in the turn looks right before its file goes in place, and again
  // right after.
  bool still_held() const;
  // Gives the turn up: deletes the own id marker, then the lock marker placed
  // by this object when no live id marker is left.
  void release();
  // Names (not paths) of the live id markers of the file, in listing order;
  // abandoned ones are deleted on the way.
  std::vector<std::string> live_ids() const;
  // Deletes the marker at `path` when it is abandoned; true when it did.
  bool delete_outdated(const std::string& path) const;
  // Whether a marker that no lock tells about, as `st` found it, is older
  // than the threshold.
  bool outlived(const struct stat& st) const;
  // Whether the marked marker `st` was found held by a live holder a moment
  // ago; note_probed records that it was.
  bool probed_lately(const struct stat& st) const;
  void note_probed(const struct stat& st) const;

 private:
  void draw_id();
  void refresh();
  // Takes the turn beside `name()` after a marker could not be made beside
  // the file it reaches for want of permission (`code`); false otherwise.
  bool fall_back_to_name(int code);
  // Adds the file to the process's own files, once a marker stands beside it.
  void note_own() const;
  // Records this access's markers in the process's table of placed markers
  // (or takes it out when it holds none).
  void note_markers();
  // Whether the lock marker now there, or the id marker `name`, was placed by
  // another thread's access of this process.
  bool lock_of_other_thread() const;
  bool id_of_other_thread(std::string_view name) const;
  // Whether the marker at `path` is held by another access of the calling thread.
  bool of_this_thread(const std::string& path) const;

  std::string name_;
  std::string name_directory_;
  std::string name_filename_;
  std::string file_;
  std::string path_;
  std::string directory_;
  std::string filename_;
  std::string lock_path_;
  double access_timeout_;
  double threshold_;
  std::uint32_t id_ = 0;
  bool lock_owned_ = false;
  bool id_placed_ = false;
  Marker lock_;  // its modification time as placed or last refreshed
  Marker id_marker_;
  bool through_link_ = false;
  struct Probed {
    dev_t dev;
    ino_t ino;
    Clock::time_point at;
  };
  mutable std::vector<Probed> probed_;
  bool give_up_ = false;
  bool gave_up_ = false;
  bool own_thread_ = false;
};

// Registers the fork handlers that keep a held lock of the queue out of a
// forked child: the fork waits until no thread holds the queue's process-wide
// mutexes, and the child closes its copies of the folder guards that other
// threads held and of the descriptors that hold markers (without unlocking
// them: the locks stay the parent's), and counts the markers that other
// threads placed as another process's. Once per process, before the first
// access.
void install_fork_handlers();

// How many forks made this process from the one that loaded the module (0 in
// that one), and the thread (its pthread_self) that made the last of them.
unsigned long fork_generation();
unsigned long forking_thread();

// `directory` joined with `name` ("/" added unless `directory` ends with one).
std::string join(const std::string& directory, const std::string& name);

// The whole content of the file at `path`. Throws OsError. A system call that a
// signal interrupts calls `poll` (which may throw to end the wait) and goes on.
// A named pipe, a socket or a device at `path` is refused at once
// (OsError::not_regular) and never opened in a way that waits.
std::string read_bytes(const std::string& path, const Poll& poll = {});
// Like read_bytes, but false (and `out` untouched) when the file does not
// exist. `stamp` (when given) receives the stamp of the file the bytes were
// read from, taken on the descriptor they were read through.
bool read_bytes_if_exists(const std::string& path, std::string& out, const Poll& poll = {},
                          FileStamp* stamp = nullptr);
// Renames `from` to `to` unless `to` exists; false when it does.
bool rename_no_replace(const std::string& from, const std::string& to);
// Whether `directory` holds a regular file with exactly `bytes` whose name is
// `prefix`, then digits and dashes only, then `suffix`. Throws OsError when the
// directory cannot be listed; a file that cannot be read counts as not holding them.
bool holds_copy(const std::string& directory, std::string_view prefix, std::string_view suffix,
                const std::string& bytes);

// Whether the queue could take a file of this name for a marker of another
// file (its lock marker, or an id marker: that file's name, ".id." and a
// digit, whatever follows) or for a temporary file left by a write of another
// file. Such a name must never be given to a file of its own: while the file
// is empty the queue takes it for a marker, and a tidy-up may take it for a
// temporary file left by a dead writer.
bool is_queue_name(std::string_view name);

// Whether a file called `name` in `directory` can take turns: its name and the
// names of the markers placed beside it stay within the folder's name limit.
bool fits_beside(const std::string& directory, std::string_view name);

}  // namespace core::file
