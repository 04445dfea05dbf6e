// For tests: a library that a child process preloads, so that it stops itself
// at a step of a write, and another process can act while it is stopped.
// CORE_STALL_FLOCK chooses the step: "before" an exclusive flock of a file
// whose name holds ".tmp.", "after" one that took the lock, "place" before a
// temporary file is renamed into place (in the write's turn), or "look" before
// the first look at the lock of a lock marker (a ".lock" file opened without
// O_CREAT and with O_NONBLOCK), once, or "mark" before a marker it placed is
// marked held (its first fchmod), once. The process writes "stalled <path>" on
// its standard output and stops (SIGSTOP); the test resumes it with SIGCONT.
// Files without a name (made to be named later) and folders are passed over.
// With CORE_NO_TMPFILE set, the process makes no file without a name (open with
// O_TMPFILE fails with EOPNOTSUPP), as on a file system that cannot. With
// CORE_MARKERS_UNLOCKED set, every flock of a file whose name holds ".lock" or
// ".id." fails with ENOLCK: the process holds its markers as a build of the
// module that took no lock on them (or one on a file system without flock)
// does, and judges others' markers by age alone.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using FlockFn = int (*)(int, int);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned int);
using RenameFn = int (*)(const char*, const char*);

bool placing(const char* from) {
  const char* when = getenv("CORE_STALL_FLOCK");
  return when && strcmp(when, "place") == 0 && strstr(from, ".tmp.") != nullptr;
}

// The path of the file that `fd` is open on, into `path`.
bool path_of(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return true;
}

bool named_temporary(int fd, char* path, size_t size) {
  return path_of(fd, path, size) && strstr(path, ".tmp.") != nullptr &&
         strstr(path, " (deleted)") == nullptr;
}

bool marker(int fd) {
  char path[4096];
  return path_of(fd, path, sizeof path) && strstr(path, ".tmp.") == nullptr &&
         (strstr(path, ".lock") != nullptr || strstr(path, ".id.") != nullptr);
}

void stall(const char* path) {
  char line[4200];
  const int n = snprintf(line, sizeof line, "stalled %s\n", path);
  if (n > 0) {
    ssize_t ignored = write(1, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
    (void)ignored;
  }
  raise(SIGSTOP);
}

}  // namespace

// (Exported: the build hides symbols by default.)
extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) {
  static FlockFn real = reinterpret_cast<FlockFn>(dlsym(RTLD_NEXT, "flock"));
  if (getenv("CORE_MARKERS_UNLOCKED") && !(operation & LOCK_UN) && marker(fd)) {
    errno = ENOLCK;
    return -1;
  }
  const char* when = getenv("CORE_STALL_FLOCK");
  char path[4096];
  const bool watched = when && (operation & LOCK_EX) && named_temporary(fd, path, sizeof path);
  if (watched && strcmp(when, "before") == 0) stall(path);
  const int result = real(fd, operation);
  if (watched && result == 0 && strcmp(when, "after") == 0) stall(path);
  return result;
}

#define CORE_EXPORTED extern "C" __attribute__((visibility("default")))

CORE_EXPORTED int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                            unsigned int flags) {
  static Renameat2Fn real = reinterpret_cast<Renameat2Fn>(dlsym(RTLD_NEXT, "renameat2"));
  if (placing(from)) {
    unsetenv("CORE_STALL_FLOCK");  // once
    stall(from);
  }
  return real(from_dir, from, to_dir, to, flags);
}

CORE_EXPORTED int rename(const char* from, const char* to) {
  static RenameFn real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  if (placing(from)) {
    unsetenv("CORE_STALL_FLOCK");
    stall(from);
  }
  return real(from, to);
}

// open(2) and open64 with a mode only where the flags ask for one.
bool looking(const char* path, int flags) {
  const char* when = getenv("CORE_STALL_FLOCK");
  const size_t n = strlen(path);
  return when && strcmp(when, "look") == 0 && !(flags & O_CREAT) && (flags & O_NONBLOCK) &&
         n > 5 && strcmp(path + n - 5, ".lock") == 0;
}

template <class Fn>
int open_unless_unnamed(Fn real, const char* path, int flags, va_list args) {
  if (looking(path, flags)) {
    unsetenv("CORE_STALL_FLOCK");  // once
    stall(path);
  }
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
  if ((flags & O_TMPFILE) == O_TMPFILE && getenv("CORE_NO_TMPFILE")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(path, flags, mode);
}

using OpenFn = int (*)(const char*, int, ...);
using FchmodFn = int (*)(int, mode_t);

CORE_EXPORTED int fchmod(int fd, mode_t mode) {
  static FchmodFn real = reinterpret_cast<FchmodFn>(dlsym(RTLD_NEXT, "fchmod"));
  const char* when = getenv("CORE_STALL_FLOCK");
  char path[4096];
  if (when && strcmp(when, "mark") == 0 && marker(fd) && path_of(fd, path, sizeof path)) {
    unsetenv("CORE_STALL_FLOCK");  // once
    stall(path);
  }
  return real(fd, mode);
}

CORE_EXPORTED int open(const char* path, int flags, ...) {
  static OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
  va_list args;
  va_start(args, flags);
  const int fd = open_unless_unnamed(real, path, flags, args);
  va_end(args);
  return fd;
}

CORE_EXPORTED int open64(const char* path, int flags, ...) {
  static OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
  va_list args;
  va_start(args, flags);
  const int fd = open_unless_unnamed(real, path, flags, args);
  va_end(args);
  return fd;
}
