// Small POSIX helpers that the turn (access_queue), the temporary files
// (temporary_file) and the tidy-up (tidy_up) share: the names that the queue
// gives its markers and temporary files, folder listings, and calls that go on
// after a signal. Internal to those three.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/access_queue.h"

namespace core::file {

constexpr int kDrawAttempts = 64;
constexpr const char* kIdInfix = ".id.";
constexpr std::uint32_t kIdMax = 999999999;  // id markers end in at most 9 digits
constexpr std::size_t kIdDigits = 9;
// The longest name a marker or a temporary file adds to the file's: ".id."
// and 9 digits, or ".tmp." and 8 hexadecimal digits.
constexpr std::size_t kLongestSuffix = 13;

// A temporary file's name: the file's (possibly shortened) name, ".tmp." and 8
// hexadecimal digits.
constexpr std::string_view kTempInfix = ".tmp.";
constexpr std::size_t kTempDigits = 8;
constexpr std::size_t kTempSuffix = kTempInfix.size() + kTempDigits;
static_assert(kLongestSuffix >= kTempSuffix &&
              kLongestSuffix >= std::string_view(kIdInfix).size() + kIdDigits);

// This thread's random numbers (ids, temporary names, the spread of waits).
std::mt19937_64& generator();

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `name` ends as a temporary file's name does, after at least one byte.
bool ends_as_temporary(std::string_view name);

std::string dirname_of(const std::string& path);
// The part of `path` after its last slash (all of it when it has none).
std::string basename_of(const std::string& path);

long long mtime_ns_of(const struct stat& st);

// open(2) that goes on after a signal, calling `poll` first.
int open_polled(const char* path, int flags, mode_t mode, const Poll& poll);

// The longest name a file of `directory` may have.
long name_limit(const std::string& directory);

// Whether flock answered that the file system has no such locks.
bool no_flock(int code);

// Descriptors that this process holds open on files whose flock tells other
// processes that a writer or a holder of this process is alive, each with the
// file's identity (by which a look of this process knows them too, where the
// lock may not tell: a file system that emulates flock by record locks, which
// never keep a process from itself). A descriptor is opened and listed, and
// unlisted and closed, under the mutex, which a fork takes first: a forked
// child closes its copies of every listed descriptor at once, without
// unlocking, so the locks stay with the process that took them and go when it
// dies, not when its children do.
class Descriptors {
 public:
  std::mutex mutex;

  // Lists `fd`, open on `st` (the caller holds the mutex); errno, or 0.
  int add(int fd, const struct stat& st);
  // Unlists `fd`, or lists `by` in its place (the caller holds the mutex).
  void remove(int fd);
  void replace(int fd, int by);
  // Whether a descriptor is listed for the file `st`.
  bool lists(const struct stat& st);
  // For the fork handlers: the mutex is taken before the fork, and the child
  // closes its copies of the listed descriptors and lists none.
  void before_fork() { mutex.lock(); }
  void after_fork(bool child);

 private:
  struct Entry {
    int fd;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Entry> entries_;
};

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

}  // namespace core::file
