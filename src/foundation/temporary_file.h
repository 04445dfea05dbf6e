// The temporary files of the writes of the shared files (and of every other
// JSON file the module writes): written whole beside the file, then renamed
// over it, so a crash never leaves half a file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "foundation/access_queue.h"

namespace core::file {

// Replaces the file at `path` (or the file a symbolic link there leads to,
// found as resolve_target finds it: a link whose file is gone has the file
// made at its end and is kept, as open(2) would, and a loop of links is
// refused with ELOOP; for a write in the file's turn, the name that the turn
// found, which is not followed further)
// with `size` bytes: written to a temporary file in the same folder first,
// then renamed over the target. A file that may not be written in place is
// refused (EACCES) and kept, and so is a named pipe, a socket or a device
// (OsError::not_regular) or a folder (EISDIR), also one put there while the
// file is written: the rename exchanges the two names in one step and puts
// back what was there unless it is a regular file (on a file system that
// cannot exchange names, it looks right before a plain rename). Throws
// OsError naming `path`. `written` (when given) receives the stamp of the file
// written, as it stands under `path`.
//
// A write in the file's turn (`turn`, the access that holds it) puts its file
// in place only while that turn is still its own (Queue::still_held), looked
// at right before the names change and right after: a turn taken over
// meanwhile leaves the file that stands there, and the write is refused
// (EBUSY, "The file's turn was taken over; nothing was written").
//
// The temporary file is "<name>.tmp.<8 hexadecimal digits>" beside the file.
// The write holds an exclusive flock on it from before the file has a name
// (made without one, locked, then named) until it is in place, which the
// kernel gives up when the writer dies; a write never fills a file it does
// not hold so, and one whose temporary file was removed meanwhile writes a
// new one. With `remove_left` (a write in the file's turn), the write first
// removes the temporary files of that name whose lock is free and that no
// write of this process fills: those that writers no longer alive left; and
// so those of the copies of `path` in the ".corrupted" folder beside it
// ("<stem>-<digits and dashes><ext>.tmp.<8 hexadecimal digits>"). It never
// removes one of the process's own files (note_own_file), nor one beside
// which markers stand.
void write_bytes_atomic(const std::string& path, const char* data, std::size_t size,
                        const Poll& poll = {}, FileStamp* written = nullptr,
                        bool remove_left = false, const Queue* turn = nullptr);

// Whether a write of this process is filling the temporary file `st`.
bool filled_here(const struct stat& st);

// For the fork handlers (install_fork_handlers): the table of temporary files
// being filled is whole in the child, which closes its copies of their
// descriptors (the locks stay the parent's).
void temporary_before_fork();
void temporary_after_fork(bool child);

}  // namespace core::file
