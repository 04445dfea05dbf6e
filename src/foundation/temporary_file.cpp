// The temporary files of the writes: a file is written whole under a name of
// its own beside the file, then renamed over it.
//
// The rule: a write never fills a file it does not hold. From before its
// temporary file has a name until the file is in place, the write holds an
// exclusive flock on it, which the kernel gives up when the writer dies; so a
// temporary file whose lock is free was left by a writer no longer alive
// (tidy_up.h removes those), and one that is locked belongs to a live writer,
// however long it is stopped.
#include "foundation/temporary_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "foundation/file_system.h"
#include "foundation/tidy_up.h"

namespace core::file {

namespace {

// The temporary files that writes of this process are filling, with the
// descriptors its writes hold open on them. A write holds an exclusive flock
// on its temporary file from the moment it made it until the file is in
// place, so that the lock tells another process that its writer is alive (the
// kernel gives it up when the writer dies); this table tells it within the
// process. The mutex is held for a look, or for the making of a file and its
// listing (FillingEntry).
Descriptors& filling() {
  static auto* table = new Descriptors();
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
    std::lock_guard<std::mutex> lock(filling().mutex);
    filling().remove(fd_);
    if (close) ::close(fd_);
    fd_ = -1;
  }

  // The write goes on holding the file through a copy of its descriptor, and
  // closes the one it made the file with. Answers the copy (-1 when none
  // could be made) and sets `closing` to the close's errno (0 when it closed).
  int hold_copy(int& closing) {
    std::lock_guard<std::mutex> lock(filling().mutex);
    const int held = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (held >= 0) filling().replace(fd_, held);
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
        std::lock_guard<std::mutex> lock(filling().mutex);
        const int fd = open_fd();
        if (fd >= 0) {
          struct stat made {};
          code = ::fstat(fd, &made) == 0 ? filling().add(fd, made) : errno;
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

  int fd_ = -1;
};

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

// The refusal of a write whose turn was taken over before its file went in
// place (by a process that took its markers for abandoned ones: one that
// judges them by their age while this writer was stopped or slow, or a hand
// that deleted them): nothing of it is left in place.
OsError turn_taken(const std::string& path) {
  return OsError(EBUSY, path, {}, "The file's turn was taken over; nothing was written");
}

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
//
// A write in a file's turn (`turn`) puts its file in place only while the
// turn is still its own: it looks right before the names change, and right
// after; a turn taken over meanwhile puts back what stood there (as for a
// pipe) and refuses the write (turn_taken). Where names cannot be exchanged,
// only the look before is made.
bool put_in_place(const std::string& temp, const std::string& target, const std::string& path,
                  const struct stat& made, const Queue* turn) {
  auto held = [turn] { return !turn || turn->still_held(); };
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    if (!held()) {
      ::unlink(temp.c_str());
      throw turn_taken(path);
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat old {};
      const bool came_back = ::fstatat(AT_FDCWD, temp.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
      const bool taken = !held();
      if (!taken && (!came_back || replaceable(old))) {
        if (came_back) ::unlink(temp.c_str());
        return true;
      }
      if (!came_back) {
        // What stood there went meanwhile: the written file leaves again.
        struct stat now {};
        if (::lstat(target.c_str(), &now) == 0 && same_file(now, made)) ::unlink(target.c_str());
      } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
                 0) {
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
      if (taken) throw turn_taken(path);
      throw refusal(old, path);
    }
    int code = errno;
    if (code == ENOENT) {
      if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        if (held()) return true;
        struct stat now {};
        if (::lstat(target.c_str(), &now) == 0 && same_file(now, made)) ::unlink(target.c_str());
        throw turn_taken(path);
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

constexpr int kRewrites = 8;

}  // namespace

bool filled_here(const struct stat& st) {
  return filling().lists(st);
}

void write_bytes_atomic(const std::string& path, const char* data, std::size_t size,
                        const Poll& poll, FileStamp* written, bool remove_left,
                        const Queue* turn) {
  // Writing through a symbolic link replaces the file it points to, as
  // opening the link for writing would; a write in the file's turn replaces
  // the very name that the turn found, whatever stands there now.
  std::string target = turn ? turn->file() : resolve_target(path);
  struct stat st {};
  const bool present = ::lstat(target.c_str(), &st) == 0;
  // A link there now stands at the name that a turn found (put there since):
  // it is replaced as whatever stands there, unless its end may not be
  // reached (a folder on the way that may not be searched), which is refused
  // as opening it would be, and the link kept.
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
  std::string base = basename_of(target);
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
        placed = put_in_place(temp, target, path, made, turn);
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

void temporary_before_fork() {
  filling().before_fork();
}

void temporary_after_fork(bool child) {
  filling().after_fork(child);
}

}  // namespace core::file
