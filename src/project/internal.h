// Shared pieces of the `_Project` units: the classes as declared, the small
// helpers every unit uses and the services of the neighbouring subsystems.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/runtime/access.h"
#include "core/runtime/declare.h"
#include "core/runtime/library.h"
#include "foundation/file.h"
#include "foundation/json_depth.h"

namespace core::project::detail {

namespace py = pybind11;

struct Classes {
  rt::Held header, collection, request, response, settings, record, export_settings, history,
      edit_toggle, rule, range, list, node_base, node, root;
};
Classes& classes();

// Modules and callables of the interpreter of the project's own, imported once
// at load; the shared ones are in rt::library(). `held` is the table of what
// this host holds of projects whose files no longer yield them (collection.cpp),
// made at load too, so that no order of calls meets it unmade.
struct Lib {
  rt::Held isfile, listdir, remove, realpath, lock, warning_text, held;
};
Lib& lib();
void load_lib();

inline py::object field(py::handle self, const char* name) {
  return py::getattr(self, name);
}
inline void set_field(py::handle self, const char* name, py::handle value) {
  py::setattr(self, name, value);
}

using rt::compare;
using rt::equal;
using rt::is_instance;
using rt::is_text;
using rt::truthy;
bool is_mapping(py::handle value);  // a dict or any object with `items` and `get`

// `mapping.get(key)`; `found` tells whether the key was there.
py::object lookup(py::handle mapping, const char* key, bool& found);
// `mapping.get(key, fallback)`.
py::object get_or(py::handle mapping, const char* key, py::handle fallback);

// A deep copy of a stored form, whatever the caller's depth (json_depth.h).
inline py::object deepcopy(py::handle value) {
  return json_depth::copy(value);
}
py::object now();                           // time.time()
py::object random_hex(std::size_t digits);  // leading hex digits of a new uuid4, as `_Str`
py::object str_(py::handle value);          // `_str(value)`
py::object text(const char* utf8);          // `_Str` from a literal
py::object format(const char* templ, py::list args);  // `_format`
py::object status(bool ok);                           // Constants.Plugin.Status value

py::object path_join(py::handle directory, py::handle name);
bool path_exists(py::handle path);
bool path_isfile(py::handle path);

// The stamp of a file now (size, times, device and inode), when a regular
// file is there.
using FileState = file::FileStamp;
FileState file_state(py::handle path);

// What one read or write of a project file saw of it, in the form kept beside
// a document (its `_write_...` members) and beside a kept form: `stamp` is
// (size, mtime in ns, (ctime in ns, device, inode)) of the file read or
// written, (0.0, 0, None) for no file, or None where nothing is recorded (the
// file is then read whenever it is there); `digest` is a digest of its bytes,
// or None. A change on disk is any other stamp (another size, either time, or
// another file under the name), or, where the bytes are compared, another digest.
struct Recorded {
  py::object stamp = py::none();
  py::object digest = py::none();
};
py::object stamp_value(const FileState& state);
Recorded recorded(const file::Seen& seen);
// As the document keeps it, for its last read or write.
Recorded recorded_by(py::handle doc);
// Whether the file at `path` changed since `seen`: another stamp, or, when
// `bytes` is true, another digest of the same stamp. A file that is not there
// (or no regular file) has not changed.
bool changed_since(py::handle path, const Recorded& seen, bool bytes);

// Reads the project file `filename` of `directory` as the document class `cls`
// of `collection` makes one from it (`cls._open`, then `cls(...)`), keeping
// that file name. `read` is false when the read read nothing (the file's turn
// did not come in time, it could not be opened; logged); `doc` is None where
// the content makes no document (logged), and `seen` is what was read.
struct FileRead {
  bool read = false;
  Recorded seen;
  py::object doc = py::none();
};
FileRead read_document(py::handle cls, py::handle collection, py::handle directory,
                       py::handle filename);

// Logs a caught Python error as "{}: {}".
void log_caught(const py::error_already_set& e);

// A plain interpreter lock (threading.Lock), held around a block. Its
// `release` is found before the lock is taken: finding it makes an object,
// which may collect, and a finalizer that takes the lock must not find it held
// by its own thread.
class LockGuard {
 public:
  explicit LockGuard(py::handle lock);
  ~LockGuard();
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  py::object lock_;
  py::object release_;
};

// Neighbours.
py::object make_check_config(py::handle table);  // _Settings.Check.Config(table)
py::object make_export_flags();                  // _Export.Flags()
bool is_export_options(py::handle value);        // isinstance(value, _Export.Options)
// Raise TypeError when a stored options (flags) form has a shape that
// `_Export.Options.load` (`_Export.Flags.load`) cannot read.
void check_export_options_form(py::handle data);
void check_export_flags_form(py::handle data);

// A project file name that stays a bare name inside `directory`, names neither
// the settings nor the statistics file of the collection's environment, and is
// no name that the access queue takes for another file's marker or temporary
// file: raises ValueError (or TypeError) naming what is wrong.
void check_file_name(py::handle directory, py::handle filename, py::handle collection);

// Declarations, in the order of the `_Project` body.
void declare_header(rt::Class& project);
void declare_collection(rt::Class& project);
void declare_settings_class(rt::Class& project);
void declare_record(rt::Class& settings);
void declare_rule(rt::Class& settings);

// Operations shared between the units.
py::object make_rule_list(py::handle array);
py::object make_root();
void root_load(py::handle root, py::handle data, py::handle rules);
py::object make_record(py::handle history, py::handle data, py::handle timestamp);
py::object make_history(py::handle document);
py::object make_settings(py::handle collection, py::handle directory, py::handle filename,
                         py::handle data);
// How a received project met the file it is to be written to.
enum class Received {
  written,     // no file was there, or one of an older edit of the target's project
  kept_newer,  // the file holds the target's project edited as late or later
  kept_other,  // the file holds something else: another target's project, no project
};
// Writes the received document `settings` in its file's turn, only where no
// file is or the file holds a project of `target` with an older edit time; a
// file found otherwise is left as it is. Raises what the turn raises (a file
// that does not decode: ValueError).
Received write_received(py::handle settings, py::handle target);
// Watches the `write()` calls of the document `doc` on this thread while it
// lives: whether one found its file holding something else than a project of
// the document's target and left it alone, and what that write's turn read of
// the file. Each watch keeps its own answer, so a save made meanwhile on this
// thread (by a finalizer, a handler or the write's own callbacks) neither takes
// nor changes it; a write of the document is told to its innermost watch.
class WriteWatch {
 public:
  explicit WriteWatch(py::handle doc);
  ~WriteWatch();
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  // Whether a write of the document was refused so far; `seen` then receives
  // what the last refused write read.
  bool refused(Recorded* seen) const;
  // Tells the innermost watch of `doc` on this thread that its write was refused.
  static void tell(py::handle doc, const file::Seen& seen);

 private:
  py::object doc_;
  WriteWatch* outer_;
  bool refused_ = false;
  Recorded seen_;
};
// The document's stored form, `data` with its "edit_timestamp": what its file
// and a request hold.
py::dict stored_form(py::handle doc);
// Drops `doc` from the collection's table wherever it is filed there.
void unlist(py::handle collection, py::handle doc);
// Whether `doc` is filed in the collection's table.
bool is_listed(py::handle collection, py::handle doc);

// What this host holds of a project whose file a read found no longer
// yielding it, by file name: the stored form the document held before that
// read, with what that read saw of the file. Every read of a project file
// keeps or forgets it, whichever call made the read; a collection that is no
// `_Project.Collection` keeps nothing. `held_before` gives a new document of
// that form, or None.
void keep_held(py::handle collection, py::handle doc, py::handle form, const Recorded& seen);
void forget_held(py::handle collection, py::handle filename);
py::object held_before(py::handle collection, py::handle filename);
// A read of `doc`'s file that leaves this host holding what it held (the
// file yields nothing it takes, or the document is not the one listed): what
// is kept for that file records what the read saw. Where nothing is kept and
// `unlisted` (the read dropped the listed document), the file is kept without
// a form, so that a later change of it is read all the same.
void note_read(py::handle collection, py::handle doc, const Recorded& seen, bool unlisted);
// Reads the file of a kept form again when it changed on disk since it was
// kept, and keeps the project it yields instead.
void reread_held(py::handle collection, py::handle filename);
// A read found the file yielding `doc`'s project: the document the collection
// lists for that file (`doc`, or another one, which takes the form `doc` read)
// serves from then on; a file no document lists is held as it now stands.
void read_yielded(py::handle collection, py::handle doc, const Recorded& seen);
// `Settings.init(collection, path)` read the file at `path` into `doc`, seeing
// `seen`: a read like any other of a file this host lists or keeps.
void read_by_init(py::handle collection, py::handle doc, py::handle path, const Recorded& seen);
// Validates the members of a stored project form that the document reads as
// they stand; raises TypeError naming the first member of the wrong shape.
void check_project_form(py::handle data);

}  // namespace core::project::detail

namespace core::project::detail {

using rt::RecursionGuard;

[[noreturn]] void raise_type_error(const char* message);

}  // namespace core::project::detail
