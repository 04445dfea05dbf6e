// `_File`: the shared JSON files, read and written in turns through the
// cross-process access queue, and the moving aside of damaged files.
//
// Paths are anything the interpreter takes for a path (text, bytes, a path
// object). Failures are Python exceptions (py::error_already_set): the
// interpreter's OSError kinds, ValueError for content that does not decode,
// TypeError for a value without JSON form, `Error.AccessQueueTimeout`.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string_view>

#include "foundation/access_queue.h"

namespace core::file {

namespace py = pybind11;

// What an access saw of its file: the stamp of the bytes it read, taken on the
// descriptor it read them through inside its turn (not present: no file), and
// a digest of those bytes (None without a file). An access that writes the
// file records the file written and the bytes it wrote instead.
struct Seen {
  FileStamp stamp;
  py::object digest = py::none();
};

// The stamp of the file at `path` now (not present where no regular file is).
// Raises the interpreter's OSError kind when it cannot be looked at.
FileStamp look(py::handle path);

// `_File.Json.read(path)`: the file's one JSON value, decoded strictly as UTF-8.
py::object read_json(py::handle path);

// Writes `data` as the file, in the file's turn (the caller holds it), as
// `_File.Json.write(path, data)` does: serialises `data` first (a failure
// leaves the file as it was), then writes a temporary file beside it and
// renames it over the file, so the file is never left half written. Being in
// the turn, it first removes the temporary files of the file that writers no
// longer alive left (write_bytes_atomic). `written` (when given) receives what
// was written.
void write_json(py::handle path, py::handle data, Seen* written = nullptr);

// Writes `text`, JSON already serialised by the caller, over the file the way
// `write_json` does (in the file's turn; temporary file beside it, then a rename).
void write_json_text(py::handle path, std::string_view text);

// The UTF-8 form of `text`, JSON serialised already, with each lone surrogate
// (a file name read from disk in another encoding, an escape read from a file;
// only a string literal can hold one) written as its JSON escape, "\udce9",
// which reads back as the same text. The view is of the text's own UTF-8, or
// of `keep`, which then holds the escaped bytes.
std::string_view json_utf8(py::handle text, py::object& keep);

// A digest of the file's bytes as they are now, or None when there is no file.
// It is read outside any turn: a file is only ever replaced whole (a rename),
// so the bytes read are one version of it. Raises the interpreter's OSError
// kind when the file cannot be read.
py::object content_digest(py::handle path);
// The digest `content_digest` gives for a file holding `bytes`.
py::object digest_of(std::string_view bytes);

// Whether a file of that name in that folder can be written through the access
// queue: the name and the markers placed beside it fit the folder's name limit.
bool name_fits(py::handle directory, py::handle filename);

// `_File.move_corrupted(path)`: in a turn of its own, moves the file into the
// ".corrupted" folder beside it when it still fails to decode. Logs and
// swallows every ordinary failure.
void move_corrupted(py::handle path);

// `_File.timed_filename(filename)`: stem, "-", whole seconds now, extension.
py::object timed_filename(py::handle filename);

struct Durations {
  double access_timeout = 30.0;           // per waiting phase, in seconds
  double life_duration_threshold = 35.0;  // age of an abandoned marker
};

// Runs `block(data)` in the file's turn, as
//   with _File.Json.AccessQueue(path, write) as data: block(data)
// does: `data` is the file's content, or a new empty dict when there is no
// file; when `write` is true and `block` returns normally, `data` (changed in
// place) is written back. When `block` throws, nothing is written and its
// exception is the one that goes on, even when giving up the turn fails too.
// `seen` (when given) receives what the turn read, as soon as the bytes are
// read (so also when they do not decode), then what it wrote back.
void with_access(py::handle path, bool write, const std::function<void(py::handle data)>& block,
                 Seen* seen = nullptr, const Durations& durations = {});

// What a holder decides about the content found in the file, before its block runs.
enum class Aside {
  keep,     // the block gets the content
  move,     // the file goes into ".corrupted" beside it; the block gets a new empty dict
  copy,     // a copy of the file goes into ".corrupted"; the block gets the content
  replace,  // a copy of the file goes into ".corrupted"; the block gets a new empty dict
};

// `with_access` for a file whose holder judges its content first: `inspect`
// gets the decoded content (a new empty dict when there is no file) and whether
// a file exists, and its answer is carried out in the same turn, so no other
// process comes between the look and the move. A move or copy that fails
// raises, and then neither the block runs nor anything is written.
void with_access_checked(py::handle path, bool write,
                         const std::function<Aside(py::handle data, bool exists)>& inspect,
                         const std::function<void(py::handle data)>& block, Seen* seen = nullptr,
                         const Durations& durations = {});

// `with_access_checked` for a holder that replaces a file it cannot decode:
// when the file's bytes are not UTF-8 JSON, `damaged()` is called in place of
// `inspect` and the file is handled as `Aside::replace`. Copies go into
// ".corrupted" under a name of their own, never over an earlier one, and
// bytes already kept there under one of the file's names are not copied again.
void with_access_replacing(py::handle path, bool write, const std::function<void()>& damaged,
                           const std::function<Aside(py::handle data, bool exists)>& inspect,
                           const std::function<void(py::handle data)>& block, Seen* seen = nullptr,
                           const Durations& durations = {});

}  // namespace core::file
