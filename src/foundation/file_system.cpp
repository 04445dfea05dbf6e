/*
 * Helpers for the files that processes share through a folder: random numbers, names and name
 * limits, opening through signals, and the table of descriptors whose locks must not outlive a
 * fork. The table is the only state shared between threads; each thread has a generator of its
 * own. A fork runs before_fork, then after_fork in parent and child alike, and the mutex stays
 * held from the one to the other.
 */
#include "foundation/file_system.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace core::file {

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

long long mtime_ns_of(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Any failure but EINTR returns -1 with errno as open left it; an exception from `poll` ends the
// retries.
int open_polled(const char* path, int flags, mode_t mode, const Poll& poll) {
  for (;;) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
    if (poll) poll();
  }
}

bool ends_as_temporary(std::string_view name) {
  // The suffix is 5 + 8 = 13 bytes, so "a.tmp.0123abcd" (14 bytes) passes and ".tmp.0123abcd"
  // alone does not.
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

std::string basename_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return path.substr(slash == std::string::npos ? 0 : slash + 1);
}

long name_limit(const std::string& directory) {
  // pathconf answers -1 both on failure and for no fixed limit; NAME_MAX stands in for either.
  long name_max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  return name_max > 0 ? name_max : NAME_MAX;
}

int Descriptors::add(int fd, const struct stat& st) {
  try {
    entries_.push_back({fd, st.st_dev, st.st_ino});
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

void Descriptors::remove(int fd) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->fd == fd) {
      entries_.erase(it);
      return;
    }
  }
}

void Descriptors::replace(int fd, int by) {
  for (Entry& entry : entries_) {
    if (entry.fd == fd) entry.fd = by;
  }
}

// Takes the mutex itself, unlike add, remove and replace, so a caller already holding it would
// deadlock.
bool Descriptors::lists(const struct stat& st) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const Entry& entry : entries_) {
    if (entry.dev == st.st_dev && entry.ino == st.st_ino) return true;
  }
  return false;
}

void Descriptors::after_fork(bool child) {
  if (child) {
    for (const Entry& entry : entries_) {
      struct stat st {};
      // The number may by now belong to another file, which must stay open, so the identity is
      // compared first.
      if (::fstat(entry.fd, &st) == 0 && st.st_dev == entry.dev && st.st_ino == entry.ino) {
        ::close(entry.fd);  // without unlocking: the lock is the parent's to give up
      }
    }
    entries_.clear();
  }
  // Pairs with the lock taken in before_fork, on both sides of the fork.
  mutex.unlock();
}

bool no_flock(int code) {
  return code == ENOLCK || code == EINVAL || code == EOPNOTSUPP || code == ENOSYS;
}

}  // namespace core::file
