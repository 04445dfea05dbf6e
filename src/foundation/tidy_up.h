// The tidy-up of what writers no longer alive left beside a shared file: their
// temporary files, and those of the file's copies in the ".corrupted" folder.
// Nothing that fails here is reported; nothing a live writer holds goes.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace core::file {

// Removes the temporary files "<base>.tmp.<8 hexadecimal digits>" of
// `directory` that writers no longer alive left (their flock is free and no
// write of this process fills them); never one of the process's own files
// (note_own_file), nor one beside which markers stand (a file in its turn).
void remove_left_temporaries(const std::string& directory, const std::string& base);

// Removes the temporary files of the copies of the file at `path` in the
// ".corrupted" folder beside it ("<stem>-<digits and dashes><ext>.tmp.<8
// hexadecimal digits>", the stem and the extension split as the interpreter
// splits them) that writers no longer alive left, as write_bytes_atomic does
// with `remove_left`. Nothing that fails here is reported.
void remove_left_copies(const std::string& path);

// Whether the file called `name` in the folder `directory` (as `st` found it)
// is one that an access of this process took a turn on: a settings,
// statistics or project file, which no tidy-up removes whatever its name.
bool is_own_file(const struct stat& directory, std::string_view name);
// Adds the file called `name` in the folder `directory` to the process's own files.
void note_own_file(const struct stat& directory, std::string_view name);

// For the fork handlers (install_fork_handlers): the table of own files is
// whole and free in the child.
void tidy_up_before_fork();
void tidy_up_after_fork();

}  // namespace core::file
