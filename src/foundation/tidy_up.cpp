// The tidy-up of what writers no longer alive left: the temporary files of a
// file (and of its copies in the ".corrupted" folder beside it) that a writer
// killed mid-write left behind.
//
// The rule: only a file that no live writer holds goes. A temporary file
// whose flock is free and that no write of this process fills was left by a
// dead writer; one that is locked is a live writer's. A file that an access
// of this process took turns on (a settings, statistics or project file) is
// never removed, whatever its name, and neither is a file beside which
// markers stand (a file in its turn).
#include "foundation/tidy_up.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/file_system.h"
#include "foundation/temporary_file.h"

namespace core::file {

namespace {

// The files that accesses of this process took turns on (the settings,
// statistics and project files among them), each known by its folder's
// identity and its name, so that no tidy-up removes one of them, whatever its
// name: a statistics file may well be called as the settings file's temporary
// file. The mutex is held for a look or an insertion only.
using OwnKey = std::tuple<unsigned long long, unsigned long long, std::string>;
std::mutex g_own_mutex;
std::set<OwnKey>& own_files() {
  static auto* table = new std::set<OwnKey>();
  return *table;
}

OwnKey own_key(const struct stat& directory, std::string_view name) {
  return OwnKey(static_cast<unsigned long long>(directory.st_dev),
                static_cast<unsigned long long>(directory.st_ino), std::string(name));
}

// Removes the temporary file at `path` when no writer is filling it any more:
// no write of this process lists it, and its flock is free, which only a
// writer that died (or one of a file system without flock, which no tidy-up
// can tell alive) leaves so: a writer holds it from before the file had its
// name. The lock is held while the name is checked and removed. Anything else
// under such a name (a link, a folder, a pipe) is left alone.
void remove_if_left(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) return;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && !filled_here(opened) &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      ::unlink(path.c_str());
    }
    ::flock(fd, LOCK_UN);  // also for a copy of the descriptor that a fork made meanwhile
  }
  ::close(fd);
}

// Removes the temporary files of `directory` whose name, less ".tmp." and its
// 8 hexadecimal digits, answers `is_base`, that writers no longer alive left;
// never one of this process's own files, nor one beside which markers stand
// (a file in its turn). Nothing that fails here stops the write that tidies.
template <class F>
void remove_left_in(const std::string& directory, F&& is_base) {
  std::vector<std::string> left;
  std::vector<std::string> markers;
  try {
    any_entry(directory, [&](std::string_view name) {
      if (name.size() > kTempSuffix && ends_as_temporary(name) &&
          is_base(name.substr(0, name.size() - kTempSuffix))) {
        left.emplace_back(name);
      } else if (name.find(".tmp.") != std::string_view::npos &&
                 (name.find(kIdInfix) != std::string_view::npos ||
                  (name.size() > 5 && name.substr(name.size() - 5) == ".lock"))) {
        markers.emplace_back(name);
      }
      return false;
    });
  } catch (const OsError&) {
    return;
  }
  if (left.empty()) return;
  struct stat folder {};
  if (::stat(directory.c_str(), &folder) != 0) return;
  for (const std::string& name : left) {
    if (is_own_file(folder, name)) continue;
    const bool in_turn = std::any_of(markers.begin(), markers.end(), [&](const std::string& m) {
      return m.size() > name.size() && m.compare(0, name.size(), name) == 0 &&
             (m.compare(name.size(), std::string::npos, ".lock") == 0 ||
              m.compare(name.size(), std::strlen(kIdInfix), kIdInfix) == 0);
    });
    if (!in_turn) remove_if_left(join(directory, name));
  }
}

}  // namespace

void remove_left_temporaries(const std::string& directory, const std::string& base) {
  remove_left_in(directory, [&](std::string_view name) { return name == base; });
}

void remove_left_copies(const std::string& path) {
  const std::string name = basename_of(path);
  const std::string folder = join(dirname_of(path), ".corrupted");
  const std::size_t dot = name.rfind('.');
  const std::size_t lead = name.find_first_not_of('.');
  const bool has_ext = dot != std::string::npos && lead != std::string::npos && lead < dot;
  const std::string prefix = (has_ext ? name.substr(0, dot) : name) + "-";
  const std::string suffix = has_ext ? name.substr(dot) : std::string();
  remove_left_in(folder, [&](std::string_view base) {
    if (base.size() <= prefix.size() + suffix.size() ||
        base.compare(0, prefix.size(), prefix) != 0 ||
        base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    const std::string_view middle =
        base.substr(prefix.size(), base.size() - prefix.size() - suffix.size());
    return std::all_of(middle.begin(), middle.end(),
                       [](char c) { return is_digit(c) || c == '-'; });
  });
}

bool is_own_file(const struct stat& directory, std::string_view name) {
  const OwnKey key = own_key(directory, name);
  std::lock_guard<std::mutex> lock(g_own_mutex);
  return own_files().count(key) != 0;
}

void note_own_file(const struct stat& directory, std::string_view name) {
  OwnKey key = own_key(directory, name);
  std::lock_guard<std::mutex> lock(g_own_mutex);
  own_files().insert(std::move(key));
}

void tidy_up_before_fork() {
  g_own_mutex.lock();
}

void tidy_up_after_fork() {
  g_own_mutex.unlock();
}

}  // namespace core::file
