// The project document `_Project.Settings`: one project file in memory.
#include <functional>

#include "foundation/file.h"
#include "foundation/log.h"
#include "foundation/naming.h"
#include "project/internal.h"

namespace core::project::detail {

namespace {

py::object type_of(py::handle self) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
}

bool is_number(py::handle value) {
  return (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) && !PyBool_Check(value.ptr());
}

// A digest of the file's bytes, None when there is none or it cannot be read.
py::object digest_or_none(py::handle path) {
  try {
    return file::content_digest(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

// The file as it is now, for a document made of content handed over rather
// than read from its file.
file::Seen seen_now(py::handle path) {
  file::Seen seen;
  seen.stamp = file_state(path);
  if (seen.stamp.present) seen.digest = digest_or_none(path);
  return seen;
}

// What the document last read or wrote of its file: the state of those very
// bytes, taken in the turn in which it read or wrote them, so that a save of
// another process that comes just after the turn counts as a change on disk.
void remember_file(py::handle self, const file::Seen& seen) {
  py::tuple stamp = stamp_value(seen.stamp);
  set_field(self, "_write_timestamp", stamp[0]);
  set_field(self, "_write_mtime", stamp[1]);
  set_field(self, "_write_stat", stamp[2]);
  set_field(self, "_write_digest", seen.digest);
}

// A file::Seen in plain C++ values, which a thread's storage may hold: it
// outlives the interpreter.
struct SeenCopy {
  FileState stamp;
  bool has_digest = false;
  std::string digest;

  static SeenCopy of(const file::Seen& seen) {
    SeenCopy copy;
    copy.stamp = seen.stamp;
    if (PyBytes_Check(seen.digest.ptr())) {
      copy.has_digest = true;
      copy.digest.assign(PyBytes_AS_STRING(seen.digest.ptr()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(seen.digest.ptr())));
    }
    return copy;
  }
  file::Seen seen() const {
    file::Seen out;
    out.stamp = stamp;
    if (has_digest) out.digest = py::bytes(digest);
    return out;
  }
};

// What `_open` last did with a file, on this thread, for the document that is
// made (or reloaded) from its answer right after.
struct Opened {
  std::string path;   // the file system's bytes of the path; empty: nothing
  bool read = false;  // false: the read read nothing (a time-out, no access)
  SeenCopy seen;
};
thread_local Opened t_opened;

// The file system's bytes of a text path, empty for anything else.
std::string path_key(py::handle path) {
  if (!PyUnicode_Check(path.ptr())) return {};
  PyObject* bytes = PyUnicode_EncodeFSDefault(path.ptr());
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  std::string key(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return key;
}

// `_open` starts reading `path`: until it has read it, it has read nothing.
void note_opening(py::handle path) {
  t_opened = Opened();
  t_opened.path = path_key(path);
}

void note_opened(py::handle path, const file::Seen& seen) {
  note_opening(path);
  t_opened.read = true;
  t_opened.seen = SeenCopy::of(seen);
}

// What `_open` saw of `path` in its turn, taken once: false when it read
// nothing. Where `_open` did not just read that file (a subclass's own
// `_open`, content handed over by a caller), the file as it is now.
bool opened(py::handle path, file::Seen& seen) {
  Opened last = std::move(t_opened);
  t_opened = Opened();
  if (last.path.empty() || last.path != path_key(path)) {
    seen = seen_now(path);
    return true;
  }
  if (!last.read) return false;
  seen = last.seen.seen();
  return true;
}

// Runs `block(data, present)` in the file's turn: `data` is the file's content
// (a new empty dict when there is none), `present` whether a file holding it
// is there. A file that does not decode raises ValueError; with `damaged`, it
// is copied into ".corrupted" instead, `damaged()` is called, and the block
// gets a new empty dict as for no file. `seen` receives what the turn read.
template <class F>
void in_turn(py::handle path, F&& block, const std::function<void()>* damaged, file::Seen* seen) {
  bool present = false;
  auto inspect = [&](py::handle, bool exists) {
    present = exists;
    return file::Aside::keep;
  };
  auto run = [&](py::handle data) { block(data, present); };
  if (damaged) {
    file::with_access_replacing(path, false, *damaged, inspect, run, seen);
  } else {
    file::with_access_checked(path, false, inspect, run, seen);
  }
}

py::object settings_predefined_rules() {
  return classes().list.get().attr("predefined")();
}

py::object settings_init_from(py::handle cls, py::handle parent, py::handle json_path) {
  py::object file_data = cls.attr("_open")(json_path);
  // What `_open` saw is for the document made here, and for nothing later.
  struct Forget {
    ~Forget() { t_opened = Opened(); }
  } forget;
  bool read = t_opened.read && t_opened.path == path_key(json_path);
  SeenCopy seen = t_opened.seen;
  py::tuple parts = rt::library().split.get()(json_path);
  py::object doc = cls(parent, parts[0], parts[1], file_data);
  if (read) read_by_init(parent, doc, json_path, recorded(seen.seen()));
  return doc;
}

// The error logged for a project file that does not decode; `watch` tells
// whether it nests too deeply (json_depth.h).
void log_corrupted(py::handle path, const json_depth::Watch& watch) {
  log::error(format(watch.too_deep() ? "Read Corrupted Project, Nested Too Deeply: {}"
                                     : "Read Corrupted Project: {}",
                    py::list(py::make_tuple(path))));
}

py::object settings_open(py::handle path) {
  note_opening(path);
  py::object result;
  file::Seen seen;
  json_depth::Watch watch;
  try {
    file::with_access(
        path, false, [&](py::handle data) { result = py::reinterpret_borrow<py::object>(data); },
        &seen);
    note_opened(path, seen);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // Damaged bytes were read: they yield no project. Any other failure (the
    // turn did not come in time, the file could not be opened) read nothing,
    // whatever a signal handler read during the wait.
    bool read = !seen.digest.is_none();
    if (read) {
      note_opened(path, seen);
    } else {
      note_opening(path);
    }
    if (e.matches(PyExc_ValueError) && read) {
      log_corrupted(path, watch);
      file::move_corrupted(path);
    } else {
      log::caught(e);
    }
    return py::dict();
  }
  if (!PyDict_Check(result.ptr())) {
    log::warning(text("Incompatible Project File"));
    return py::dict();
  }
  return result;
}

void settings_construct(py::handle self, py::handle related_collection, py::handle directory,
                        py::handle filename, py::handle file_data) {
  set_field(self, "_collection", related_collection);
  set_field(self, "_directory", str_(directory));
  set_field(self, "_filename", str_(filename));
  set_field(self, "_history", make_history(self));
  self.attr("apply")(file_data);
  file::Seen seen;
  // A read that read nothing records no file: the document counts as changed
  // on disk wherever its file is.
  if (is_text(filename) && PyUnicode_GetLength(filename.ptr()) > 0 &&
      !opened(path_join(directory, filename), seen)) {
    seen = file::Seen();
  }
  remember_file(self, seen);
}

bool settings_eq(py::handle self, py::handle other) {
  if (!is_instance(other, classes().settings)) return false;
  return json_depth::equal(field(self, "data"), field(other, "data"));
}

py::object settings_directory(py::handle self) {
  return field(self, "_directory");
}
py::object settings_filename(py::handle self) {
  return field(self, "_filename");
}
py::object settings_name(py::handle self) {
  return field(self, "_name");
}
void settings_set_name(py::handle self, py::handle value) {
  if (is_text(value)) set_field(self, "_name", str_(value));
}
py::object settings_description(py::handle self) {
  return field(self, "_description");
}
void settings_set_description(py::handle self, py::handle value) {
  if (is_text(value)) set_field(self, "_description", str_(value));
}
py::object settings_target(py::handle self) {
  return field(self, "_target");
}
py::object settings_history(py::handle self) {
  return field(self, "_history");
}

py::object settings_path(py::handle self) {
  self.attr("_ensure_filename")();
  return path_join(field(self, "_directory"), field(self, "_filename"));
}

bool settings_compatible(py::handle self) {
  return equal(field(self, "version"), classes().settings.get().attr("version"));
}

bool is_empty_text(py::handle value) {
  return is_text(value) && PyUnicode_GetLength(value.ptr()) == 0;
}

void settings_ensure_filename(py::handle self) {
  if (!is_empty_text(field(self, "_filename"))) return;
  py::object name = field(self, "_name");
  if (is_empty_text(name)) return;
  py::object stem = naming::force_ascii(name);
  py::object code = random_hex(8);
  py::object base =
      is_empty_text(stem) ? code : format("{}_{}", py::list(py::make_tuple(stem, code)));
  set_field(self, "_filename", format("{}.json", py::list(py::make_tuple(base))));
}

void settings_apply(py::handle self, py::handle file_data) {
  check_project_form(file_data);
  set_field(self, "_name", str_(get_or(file_data, "name", text(""))));
  set_field(self, "_description", str_(get_or(file_data, "description", text(""))));
  field(self, "_history").attr("load")(file_data);
  set_field(self, "edit_timestamp", get_or(file_data, "edit_timestamp", py::float_(0.0)));
  set_field(self, "deleted", get_or(file_data, "deleted", py::bool_(false)));
  set_field(self, "version", get_or(file_data, "version", py::int_(-1)));
  set_field(self, "_filename", str_(get_or(file_data, "filename", text(""))));
  set_field(self, "_target", str_(get_or(file_data, "target", text(""))));
}

py::object settings_iter(py::handle self) {
  return py::iter(field(self, "_history"));
}

void settings_delete(py::handle self) {
  set_field(self, "deleted", py::bool_(true));
}

py::object settings_get_record_promise(py::handle self) {
  py::object record = field(self, "_history").attr("get_record")();
  record.attr("clear_author")();
  record.attr("clear_comment")();
  record.attr("clear_timestamp")();
  return record;
}

py::object settings_clone(py::handle self) {
  return type_of(self)(field(self, "_collection"), field(self, "_directory"),
                       field(self, "_filename"), field(self, "data"));
}

void settings_clear_name(py::handle self) {
  py::setattr(self, "name", text(""));
}

void settings_clear_filename(py::handle self) {
  set_field(self, "_filename", text(""));
}

void settings_save(py::handle self) {
  self.attr("mark_edited")();
  field(self, "_collection").attr("save_project")(self);
}

void settings_mark_edited(py::handle self) {
  set_field(self, "edit_timestamp", now());
}

// Whether the collection the document belongs to would list it as it stands;
// a document of no collection takes whatever its file holds.
bool listable(py::handle self) {
  py::object collection = field(self, "_collection");
  if (!is_instance(collection, classes().collection)) return true;
  return truthy(collection.attr("is_approved")(self));
}

// Whether `self` is the document its collection lists: the one by which this
// host holds the project of its file.
bool is_listed_document(py::handle collection, py::handle self) {
  return is_instance(collection, classes().collection) && is_listed(collection, self);
}

// A file that changed on disk meanwhile is read again. The document stays the
// project of the file it was read from: a stored file name that differs (the
// file was copied by hand) gives way to it, as at the load. Content that the
// collection would not list (another target's project, no project of a
// version it takes, members of the wrong shape) leaves the document as it
// was and drops it from its collection; the file is left as it is. A read
// that read nothing (the file's turn did not come in time, the file could not
// be opened) changes nothing: the next call reads the file.
//
// What this host holds of the project changes only through the document its
// collection lists, or through a read that finds the file yielding the
// project: an older reference to the project (a document a plug-in kept from
// before the file changed) never brings back the older form it holds.
void settings_reload(py::handle self) {
  py::object path = field(self, "path");
  if (!file_state(path).present) return;
  py::object fresh = type_of(self).attr("_open")(path);
  file::Seen seen;
  if (!opened(path, seen)) return;
  Recorded read = recorded(seen);
  py::object filename = field(self, "_filename");
  py::dict before = stored_form(self);
  // Only a form this host takes is ever held in place of the file's.
  bool held_before_read = truthy(field(self, "compatible"));
  py::object collection = field(self, "_collection");
  bool holder = is_listed_document(collection, self);
  bool taken = false;
  try {
    self.attr("apply")(fresh);
    set_field(self, "_filename", filename);
    taken = listable(self);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
  }
  if (!taken) {
    self.attr("apply")(before);
    log::warning(
        format("Project File No Longer Holds Its Project: {}", py::list(py::make_tuple(path))));
    if (is_instance(collection, classes().collection)) unlist(collection, self);
    if (holder && held_before_read) {
      keep_held(collection, self, before, read);
    } else {
      note_read(collection, self, read, holder);
    }
    return;
  }
  // The size and times stay those of the last write: the document counts as
  // changed on disk until it writes again. Its bytes are those it now holds.
  set_field(self, "_write_digest", seen.digest);
  if (truthy(field(self, "compatible"))) {
    read_yielded(collection, self, read);
  } else if (holder && held_before_read) {
    keep_held(collection, self, before, read);  // a version this host does not take
  } else {
    note_read(collection, self, read, false);
  }
}

// Whether `data`, a file's content, is a mapping whose "target" is the text `target`.
bool of_target(py::handle data, py::handle target) {
  if (!PyDict_Check(data.ptr())) return false;
  py::object held = get_or(data, "target", py::none());
  return is_text(held) && is_text(target) && equal(held, target);
}

// Whether `data`, the content of an existing file, is a project of `target`
// that a collection of that target would list: only such a file is written
// over by a document of that target.
bool holds_project_of(py::handle data, py::handle target) {
  if (!of_target(data, target)) return false;
  py::object version = get_or(data, "version", py::none());
  if (!is_number(version) || compare(version, py::int_(0), Py_LT)) return false;
  try {
    check_project_form(data);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return false;
  }
  return true;
}

// The innermost WriteWatch on this thread.
thread_local WriteWatch* t_watch = nullptr;

// Answers whether the file was written.
py::object settings_write(py::handle self) {
  try {
    py::object path = field(self, "path");
    check_file_name(field(self, "_directory"), field(self, "_filename"),
                    field(self, "_collection"));
    py::dict content = stored_form(self);
    // Written inside a turn of its own, and looked at in the same turn. A
    // file that holds anything but a project of the document's target (another
    // host kind saved its own project there, or it holds no project) is never
    // written over. A file whose bytes are not UTF-8 JSON at all (emptied, cut
    // off, zeroed) holds nobody's project: its bytes are kept in ".corrupted"
    // and the document is written.
    py::object target = field(self, "_target");
    file::Seen found;
    file::Seen written;
    bool refused = false;
    json_depth::Watch watch;
    std::function<void()> damaged = [&] { log_corrupted(path, watch); };
    in_turn(
        path,
        [&](py::handle data, bool present) {
          if (present && !holds_project_of(data, target)) {
            refused = true;
            return;
          }
          data.attr("clear")();
          data.attr("update")(content);
          file::write_json(path, data, &written);
        },
        &damaged, &found);
    if (refused) {
      WriteWatch::tell(self, found);
      log::warning(
          format("Project Not Written Over Another File: {}", py::list(py::make_tuple(path))));
      return status(false);
    }
    remember_file(self, written);
    return status(true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
    return status(false);
  }
}

// Changed on disk: another size, another modification or status-change time,
// or another file under its name (a safe save writes a new file and renames
// it over the old one) than the file this document last read or wrote.
bool settings_is_outdated(py::handle self) {
  return changed_since(field(self, "path"), recorded_by(self), false);
}

py::object settings_data(py::handle self) {
  py::object history = field(self, "_history");
  py::dict d;
  d["name"] = naming::space_filter(field(self, "_name"));
  d["description"] = field(self, "_description");
  d["records"] = field(history, "data");
  d["selected_record"] = field(history, "pointer");
  d["deleted"] = field(self, "deleted");
  d["version"] = field(self, "version");
  d["filename"] = field(self, "_filename");
  d["target"] = field(self, "_target");
  return std::move(d);
}

// What the file of a received project holds: a project of `target` older
// than `edited`, a newer (or equally new) one, or something else.
Received judge_file(py::handle data, py::handle target, py::handle edited) {
  if (!of_target(data, target)) return Received::kept_other;
  py::object held_edit = get_or(data, "edit_timestamp", py::float_(0.0));
  if (!is_number(held_edit)) return Received::kept_other;
  return compare(held_edit, edited, Py_LT) ? Received::written : Received::kept_newer;
}

}  // namespace

py::dict stored_form(py::handle doc) {
  py::dict form = field(doc, "data");
  form["edit_timestamp"] = field(doc, "edit_timestamp");
  return form;
}

WriteWatch::WriteWatch(py::handle doc)
    : doc_(py::reinterpret_borrow<py::object>(doc)), outer_(t_watch) {
  t_watch = this;
}

WriteWatch::~WriteWatch() {
  t_watch = outer_;
}

bool WriteWatch::refused(Recorded* seen) const {
  if (refused_ && seen) *seen = seen_;
  return refused_;
}

void WriteWatch::tell(py::handle doc, const file::Seen& seen) {
  for (WriteWatch* watch = t_watch; watch; watch = watch->outer_) {
    if (watch->doc_.ptr() != doc.ptr()) continue;
    watch->refused_ = true;
    watch->seen_ = recorded(seen);
    return;
  }
}

FileRead read_document(py::handle cls, py::handle collection, py::handle directory,
                       py::handle filename) {
  FileRead result;
  py::object path = path_join(directory, filename);
  file::Seen seen;
  try {
    py::object data = cls.attr("_open")(path);
    if (!opened(path, seen)) return result;
    result.read = true;
    result.seen = recorded(seen);
    note_opened(path, seen);  // for the document made of it right here
    struct Forget {
      ~Forget() { t_opened = Opened(); }
    } forget;
    result.doc = cls(collection, directory, filename, data);
    if (!equal(field(result.doc, "filename"), filename))
      set_field(result.doc, "_filename", filename);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
    result.doc = py::none();
  }
  return result;
}

Received write_received(py::handle settings, py::handle target) {
  py::object path = field(settings, "path");
  py::dict content = stored_form(settings);
  py::object edited = content["edit_timestamp"];
  Received result = Received::kept_other;
  file::Seen written;
  in_turn(
      path,
      [&](py::handle data, bool present) {
        result = present ? judge_file(data, target, edited) : Received::written;
        if (result != Received::written) return;
        file::write_json(path, content, &written);
      },
      nullptr, nullptr);
  if (result == Received::written) remember_file(settings, written);
  return result;
}

void check_project_form(py::handle data) {
  if (!is_mapping(data)) raise_type_error("Project Data Must Be a Mapping");
  bool found = false;
  for (const char* key : {"name", "description", "filename", "target"}) {
    py::object v = lookup(data, key, found);
    if (found && !is_text(v)) {
      py::object message = format("Project Member Must Be Text: {}", py::list(py::make_tuple(key)));
      PyErr_SetObject(PyExc_TypeError, message.ptr());
      throw py::error_already_set();
    }
  }
  for (const char* key : {"version", "edit_timestamp"}) {
    py::object v = lookup(data, key, found);
    if (found && !is_number(v)) {
      py::object message =
          format("Project Member Must Be a Number: {}", py::list(py::make_tuple(key)));
      PyErr_SetObject(PyExc_TypeError, message.ptr());
      throw py::error_already_set();
    }
  }
  py::object records = lookup(data, "records", found);
  if (found && !PyDict_Check(records.ptr())) raise_type_error("Project Records Must Be a Mapping");
}

py::object make_settings(py::handle collection, py::handle directory, py::handle filename,
                         py::handle data) {
  return classes().settings.get()(collection, directory, filename, data);
}

void declare_settings_class(rt::Class& project) {
  rt::Class c(project, "Settings");
  c.attr("version", py::int_(3));
  declare_record(c);
  declare_rule(c);
  c.static_method("predefined_rules", {}, settings_predefined_rules);
  c.class_method("init", {"cls", "parent", "json_path"}, settings_init_from);
  c.static_method("_open", {"path"}, settings_open);
  c.method("__init__", {"self", "related_collection", "directory", "filename", "file_data"},
           settings_construct);
  c.method("__eq__", {"self", "other"}, settings_eq);
  c.property("directory", settings_directory);
  c.property("filename", settings_filename);
  c.property("name", settings_name, "text", settings_set_name);
  c.property("description", settings_description, "text", settings_set_description);
  c.property("target", settings_target);
  c.property("history", settings_history);
  c.property("path", settings_path);
  c.property("compatible", settings_compatible);
  c.method("_ensure_filename", {"self"}, settings_ensure_filename);
  c.method("apply", {"self", "file_data"}, settings_apply);
  c.method("__iter__", {"self"}, settings_iter);
  c.method("delete", {"self"}, settings_delete);
  c.method("get_record_promise", {"self"}, settings_get_record_promise);
  c.method("clone", {"self"}, settings_clone);
  c.method("clear_name", {"self"}, settings_clear_name);
  c.method("clear_filename", {"self"}, settings_clear_filename);
  c.method("save", {"self"}, settings_save);
  c.method("mark_edited", {"self"}, settings_mark_edited);
  c.method("reload", {"self"}, settings_reload);
  c.method("write", {"self"}, settings_write);
  c.method("is_outdated", {"self"}, settings_is_outdated);
  c.property("data", settings_data);
  classes().settings.set(c.end());
}

}  // namespace core::project::detail
