// The project collection `_Project.Collection` over the projects folder, its
// headers and the synchronisation messages it exchanges through the plug-in.
//
// The collection's lock (`_mutex_edit`) guards `_table`. It is held only
// around work that runs no Python code (copying the table's references, filing
// or removing one entry), with the collector off, and never across a file's
// turn in the access queue: that wait runs signal handlers, and a handler (or
// a finaliser) that uses the collection must not meet the lock held by its own
// thread. It may be taken inside a turn (it never waits for one), and the
// queue itself orders the accesses to each file, between threads as between
// processes.
//
// The table is keyed by texts of the exact type (table_key), so that filing,
// finding or removing an entry under the lock hashes and compares texts alone;
// a table into which a plug-in put a key of its own is not edited by key (that
// key's `__hash__` or `__eq__` would run): the edit raises TypeError.
#include "foundation/asserts.h"
#include "foundation/callbacks.h"
#include "foundation/environment.h"
#include "foundation/file.h"
#include "foundation/log.h"
#include "project/internal.h"
#include "project/project.h"

namespace core::project::detail {

namespace {

py::dict table_of(py::handle self) {
  py::object t = field(self, "_table");
  if (!PyDict_Check(t.ptr())) raise_type_error("The project table was replaced");
  return py::reinterpret_borrow<py::dict>(t);
}

// The table's documents in table order, a copy.
py::list documents(const py::dict& table) {
  PyObject* values = PyDict_Values(table.ptr());
  if (!values) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(values);
}

py::object mutex(py::handle self) {
  return field(self, "_mutex_edit");
}

// Runs `f` holding the collection's lock. `f` must run no Python code; the
// collector is off while it runs, so that no finalizer or gc callback that
// uses the collection meets the lock held by its own thread.
template <class F>
void edit_locked(py::handle self, F&& f) {
  py::object lock = mutex(self);
  LockGuard guard(lock);
  rt::NoCollection off;
  f();
}

// The table's key for the project file at `path`: its text, of the exact text
// type. A path-like object gives its path here, and a text of another text
// type is copied, so that no key of the table runs code of its own when the
// table is looked up or changed under the lock. TypeError for a path that is
// no text.
py::object table_key(py::handle path) {
  if (PyUnicode_CheckExact(path.ptr())) return py::reinterpret_borrow<py::object>(path);
  py::object given = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (!given) throw py::error_already_set();
  if (!PyUnicode_Check(given.ptr())) raise_type_error("A project path must be a text path");
  if (PyUnicode_CheckExact(given.ptr())) return given;
  PyObject* copy = PyUnicode_FromObject(given.ptr());  // the text alone, none of its code
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}

// Under the lock, before the table is looked up or changed by key: a table
// whose every key is a text of the exact type (as table_key makes them) hashes
// and compares texts only, and runs no code. A key that a plug-in put into the
// private table itself could run its own `__hash__` or `__eq__` (met by any
// key of the same hash) there: the edit is refused instead.
void check_text_keys(const py::dict& table) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(table.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) {
      raise_type_error("The project table holds a key that is not a text");
    }
  }
}

// The table's documents in table order, a copy taken under the lock.
py::list listed(py::handle self) {
  py::dict table = table_of(self);
  py::list docs;
  edit_locked(self, [&] { docs = documents(table); });
  return docs;
}

// The table's (key, document) pairs in table order, a copy taken under the lock.
py::list entries(py::handle self) {
  py::dict table = table_of(self);
  py::list items;
  edit_locked(self, [&] {
    PyObject* copy = PyDict_Items(table.ptr());
    if (!copy) throw py::error_already_set();
    items = py::reinterpret_steal<py::list>(copy);
  });
  return items;
}

// Files `doc` under `key`, replacing what was filed there (the replaced
// document is let go once the lock is given back). A project this host takes,
// filed, is what it holds of that file from then on.
void file_entry(py::handle self, py::handle path, py::handle doc) {
  py::dict table = table_of(self);
  py::object key = table_key(path);
  py::object previous;
  edit_locked(self, [&] {
    check_text_keys(table);
    PyObject* old = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (!old && PyErr_Occurred()) throw py::error_already_set();
    previous = py::reinterpret_borrow<py::object>(old);
    if (PyDict_SetItem(table.ptr(), key.ptr(), doc.ptr()) < 0) throw py::error_already_set();
  });
  // Filed as read or written: its file yields the project.
  if (truthy(field(doc, "compatible"))) forget_held(self, field(doc, "filename"));
}

// Removes the entry under `key` when `doc` is still the one filed there.
void remove_entry(py::handle self, py::handle path, py::handle doc) {
  py::dict table = table_of(self);
  py::object key = table_key(path);
  edit_locked(self, [&] {
    check_text_keys(table);
    PyObject* filed = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (!filed) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return;
    }
    if (filed == doc.ptr() && PyDict_DelItem(table.ptr(), key.ptr()) < 0) {
      throw py::error_already_set();
    }
  });
}

}  // namespace

void unlist(py::handle self, py::handle doc) {
  py::dict table = table_of(self);
  py::list let_go;
  edit_locked(self, [&] {
    check_text_keys(table);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    py::list keys;
    while (PyDict_Next(table.ptr(), &pos, &key, &value)) {
      if (value == doc.ptr()) keys.append(key);
    }
    for (py::handle key : keys) {
      if (PyDict_DelItem(table.ptr(), key.ptr()) < 0) throw py::error_already_set();
    }
    let_go = std::move(keys);
  });
}

bool is_listed(py::handle self, py::handle doc) {
  for (py::handle filed : listed(self)) {
    if (filed.is(doc)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// What this host holds of a project whose file no longer yields it
//
// Every read of a project file passes through its document's reload, the
// collection's load of a file, a save or an erase. A read that finds the file
// no longer yielding the project (damaged, another host kind's, a newer
// version, members of the wrong shape) keeps, by file name, the stored form the
// document held before it, when that was a form this host takes and that
// document was the listed one; a later read that finds the file yielding the
// project again forgets it. So the form kept is always the last one any read
// yielded, whichever call made the read, and every action aimed at the project
// acts on that same content. Beside the form, each entry keeps what the last
// read of the file saw of it, taken in that read's turn from the file it read,
// so that any later change is read. Kept while the collection lives (a
// weakref.WeakKeyDictionary made at load, whose values refer to no
// collection); a collection of a plug-in's class that cannot be such a key
// keeps none.

namespace {

py::object held_table(py::handle collection, bool make) {
  if (!is_instance(collection, classes().collection)) return py::none();
  py::handle tables = lib().held.get();
  try {
    py::object table = tables.attr("get")(collection);
    if (table.is_none() && make) {
      table = py::dict();
      if (PyObject_SetItem(tables.ptr(), collection.ptr(), table.ptr()) < 0) {
        throw py::error_already_set();
      }
    }
    return table;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

// Runs `f(table)` on the collection's table; a file name that is no key (a
// plug-in's unhashable value) is passed by.
template <class F>
py::object on_held(py::handle collection, bool make, F&& f) {
  py::object table = held_table(collection, make);
  if (!PyDict_Check(table.ptr())) return py::none();
  try {
    return f(py::reinterpret_borrow<py::dict>(table));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return py::none();
  }
}

// The kept entry of that file name: (document class, folder, file name, stored
// form or None, stamp, digest), the last two as the read that kept it saw the
// file (Recorded); or None.
constexpr Py_ssize_t kEntrySize = 6;

py::object kept_entry(py::handle collection, py::handle filename) {
  return on_held(collection, false, [&](const py::dict& table) {
    PyObject* found = PyDict_GetItemWithError(table.ptr(), filename.ptr());
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object(py::none());
    }
    if (!PyTuple_Check(found) || PyTuple_GET_SIZE(found) != kEntrySize) {
      return py::object(py::none());
    }
    return py::reinterpret_borrow<py::object>(found);
  });
}

// Keeps `form` (None: no form, the file is only watched) of the document class
// `cls` for the file `filename` of `directory`, with what a read saw of it.
void store_entry(py::handle collection, py::handle cls, py::handle directory, py::handle filename,
                 py::handle form, const Recorded& seen) {
  on_held(collection, true, [&](const py::dict& table) {
    py::tuple kept = py::make_tuple(cls, directory, filename, form, seen.stamp, seen.digest);
    if (PyDict_SetItem(table.ptr(), filename.ptr(), kept.ptr()) < 0) throw py::error_already_set();
    return py::none();
  });
}

Recorded seen_of(const py::tuple& entry) {
  return {entry[4], entry[5]};
}

}  // namespace

py::object held_before(py::handle collection, py::handle filename) {
  py::object kept = kept_entry(collection, filename);
  if (kept.is_none()) return py::none();
  py::tuple entry = py::reinterpret_borrow<py::tuple>(kept);
  if (py::object(entry[3]).is_none()) return py::none();
  return entry[0](collection, entry[1], entry[2], deepcopy(entry[3]));
}

void keep_held(py::handle collection, py::handle doc, py::handle form, const Recorded& seen) {
  store_entry(collection, py::type::of(doc), field(doc, "directory"), field(doc, "filename"),
              deepcopy(form), seen);
}

void note_read(py::handle collection, py::handle doc, const Recorded& seen, bool unlisted) {
  if (!is_instance(collection, classes().collection)) return;
  py::object filename = field(doc, "filename");
  py::object kept = kept_entry(collection, filename);
  if (!kept.is_none()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(kept);
    store_entry(collection, entry[0], entry[1], entry[2], entry[3], seen);
  } else if (unlisted) {
    store_entry(collection, py::type::of(doc), field(doc, "directory"), filename, py::none(), seen);
  }
}

void forget_held(py::handle collection, py::handle filename) {
  on_held(collection, false, [&](const py::dict& table) {
    int held = PyDict_Contains(table.ptr(), filename.ptr());
    if (held < 0 || (held == 1 && PyDict_DelItem(table.ptr(), filename.ptr()) < 0)) {
      throw py::error_already_set();
    }
    return py::none();
  });
}

// A file that no document lists any more but that this host keeps is read
// again when it changed on disk since the last read of it (its bytes are
// compared too): a project it yields (marked deleted or not) is held from
// then on, as it stands; anything else leaves the kept form as it was. The
// file stays unlisted either way. A read that read nothing records nothing,
// so the next call reads the file again.
void reread_held(py::handle collection, py::handle filename) {
  py::object kept = kept_entry(collection, filename);
  if (kept.is_none()) return;
  py::tuple entry = py::reinterpret_borrow<py::tuple>(kept);
  if (!changed_since(path_join(entry[1], entry[2]), seen_of(entry), true)) return;
  FileRead read = read_document(entry[0], collection, entry[1], entry[2]);
  if (!read.read) return;
  py::object doc = read.doc;
  if (!doc.is_none() && truthy(collection.attr("is_approved")(doc)) &&
      truthy(field(doc, "compatible"))) {
    keep_held(collection, doc, stored_form(doc), read.seen);
    return;
  }
  // Read and still not yielding it: not read again until it changes once more.
  store_entry(collection, entry[0], entry[1], entry[2], entry[3], read.seen);
}

namespace {

// Two folder texts that name the same folder as written ("a/b" and "a/b/").
bool same_folder(py::handle a, py::handle b) {
  if (!is_text(a) || !is_text(b)) return false;
  py::handle normpath = rt::library().normpath.get();
  return equal(normpath(a), normpath(b));
}

// The document the collection lists for the file that `doc` has read: `doc`
// itself, another document of that file name in that folder, or None.
py::object listed_for(py::handle collection, py::handle doc) {
  py::object filename = field(doc, "filename");
  py::object other = py::none();
  for (py::handle filed : listed(collection)) {
    if (filed.is(doc)) return py::reinterpret_borrow<py::object>(doc);
    if (other.is_none() && equal(field(filed, "filename"), filename) &&
        same_folder(field(filed, "directory"), field(doc, "directory"))) {
      other = py::reinterpret_borrow<py::object>(filed);
    }
  }
  return other;
}

// The listed document takes what another document's read of its file yielded,
// as if it had read those bytes itself; bytes it last read or wrote itself
// hold nothing new for it (and its unsaved changes stay).
void take_read(py::handle listed, py::handle doc, const Recorded& seen) {
  if (!seen.digest.is_none() &&
      equal(seen.digest, py::getattr(listed, "_write_digest", py::none()))) {
    return;
  }
  py::object filename = field(listed, "_filename");
  try {
    listed.attr("apply")(deepcopy(stored_form(doc)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
  }
  set_field(listed, "_filename", filename);
  set_field(listed, "_write_digest", seen.digest);
}

}  // namespace

// This host holds the last form any read of a file yielded, whichever document
// made the read: the listed document takes it (another document of its file
// that reads, such as one a plug-in kept from before a projects answer listed
// a new one, or a clone, never leaves it holding an older form); a file no
// document lists keeps it.
void read_yielded(py::handle collection, py::handle doc, const Recorded& seen) {
  if (!is_instance(collection, classes().collection)) return;
  py::object listed = listed_for(collection, doc);
  if (listed.is(doc)) {
    forget_held(collection, field(doc, "filename"));
  } else if (!listed.is_none()) {
    take_read(listed, doc, seen);
    forget_held(collection, field(doc, "filename"));
  } else if (same_folder(field(doc, "directory"),
                         py::getattr(collection, "directory", py::none()))) {
    keep_held(collection, doc, stored_form(doc), seen);
  }
}

namespace {

void take_init_read(py::handle collection, py::handle doc, py::handle path, const Recorded& seen) {
  py::tuple parts = rt::library().split.get()(path);
  py::object filename = parts[1];
  // A file copied by hand: the document names the file it was copied from.
  if (!equal(field(doc, "filename"), filename)) return;
  py::object directory = py::getattr(collection, "directory", py::none());
  if (!same_folder(parts[0], directory)) return;
  // Only a file this host knows (listed, or kept) has anything to keep: a file
  // read while the projects folder is loaded is filed right after.
  py::dict table = table_of(collection);
  py::object key = table_key(path_join(directory, filename));
  bool filed = false;
  edit_locked(collection, [&] {
    check_text_keys(table);
    filed = PyDict_GetItemWithError(table.ptr(), key.ptr()) != nullptr;
    if (!filed && PyErr_Occurred()) throw py::error_already_set();
  });
  if (!filed && kept_entry(collection, filename).is_none()) return;
  if (truthy(collection.attr("is_approved")(doc)) && truthy(field(doc, "compatible"))) {
    read_yielded(collection, doc, seen);
  } else {
    note_read(collection, doc, seen, false);
  }
}

}  // namespace

// The document made stands as it was read whatever becomes of the record: a
// failure to record the read is logged.
void read_by_init(py::handle collection, py::handle doc, py::handle path, const Recorded& seen) {
  if (!is_instance(collection, classes().collection)) return;
  try {
    take_init_read(collection, doc, path, seen);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
  }
}

namespace {

// ---------------------------------------------------------------------------
// Requests waiting for their answer
//
// An answer does not say which request it belongs to. A request records what
// it carried: per table key, the document, its edit time and a digest of its
// file's bytes. Every answer handed over, applied or not, ends the wait of one
// request; an applied answer is judged against the oldest request still
// waiting, which carried the least of the local work, so it never erases a
// project created, saved or changed after any request it may answer. An
// exchange that brought no answer changes nothing here: the plug-in does not
// say which one failed. A request whose answer never comes keeps its record,
// and so keeps what was made after it from being erased.
//
// `_requested` is a list: the number of requests waiting, then the record of
// the oldest of them (None while none waits). A request made while another
// waits only raises the number. It is changed under the collection's lock, and
// a record it lets go is dropped after the lock is given back.

py::list no_requests() {
  py::list requests;
  requests.append(py::int_(0));
  requests.append(py::none());
  return requests;
}

// Whether `requests` still has the form above. It is looked at again under the
// lock: another thread may change the list while this one waits for the lock.
bool intact(PyObject* requests) {
  if (!PyList_CheckExact(requests) || PyList_GET_SIZE(requests) != 2) return false;
  PyObject* count = PyList_GET_ITEM(requests, 0);
  if (!PyLong_CheckExact(count)) return false;
  if (PyLong_AsSsize_t(count) == -1 && PyErr_Occurred()) {
    PyErr_Clear();  // a count no request could have made
    return false;
  }
  return true;
}

// The list of waiting requests, or none when it has been replaced by another value.
py::object requests_of(py::handle self) {
  py::object requests = py::getattr(self, "_requested", py::none());
  return intact(requests.ptr()) ? requests : py::none();
}

Py_ssize_t waiting_count(PyObject* requests) {
  Py_ssize_t n = PyLong_AsSsize_t(PyList_GET_ITEM(requests, 0));
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

void set_waiting_count(PyObject* requests, Py_ssize_t n) {
  PyObject* count = PyLong_FromSsize_t(n);
  if (!count || PyList_SetItem(requests, 0, count) < 0) throw py::error_already_set();
}

// Puts `record` in the oldest request's place and gives back what was there.
py::object swap_record(PyObject* requests, py::handle record) {
  py::object previous = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(requests, 1));
  Py_INCREF(record.ptr());
  if (PyList_SetItem(requests, 1, record.ptr()) < 0) throw py::error_already_set();
  return previous;
}

void push_request(py::handle self, py::handle carried) {
  py::object requests = requests_of(self);
  if (requests.is_none()) {
    requests = no_requests();
    set_field(self, "_requested", requests);
  }
  py::object let_go;
  edit_locked(self, [&] {
    PyObject* list = requests.ptr();
    if (!intact(list)) return;
    Py_ssize_t waiting = waiting_count(list);
    if (waiting <= 0) {
      let_go = swap_record(list, carried);
      waiting = 0;
    }
    set_waiting_count(list, waiting + 1);
  });
}

// Ends the wait of one request and gives back what the oldest request waiting
// carried, the record an answer is judged against; none when no request waits.
py::object end_one_wait(py::handle self) {
  py::object requests = requests_of(self);
  if (requests.is_none()) return py::none();
  py::object oldest = py::none();
  edit_locked(self, [&] {
    PyObject* list = requests.ptr();
    if (!intact(list)) return;
    Py_ssize_t waiting = waiting_count(list);
    if (waiting <= 0) return;
    oldest = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, 1));
    set_waiting_count(list, waiting - 1);
    if (waiting == 1) swap_record(list, py::none());
  });
  return oldest;
}

// ---------------------------------------------------------------------------
// Header

void header_init(py::handle self, py::handle settings) {
  set_field(self, "_name", field(settings, "name"));
  set_field(self, "_filename", field(settings, "filename"));
  set_field(self, "_edit_timestamp", field(settings, "edit_timestamp"));
  set_field(self, "_compatible", field(settings, "compatible"));
}

py::object header_name(py::handle self) {
  return field(self, "_name");
}
py::object header_filename(py::handle self) {
  return field(self, "_filename");
}
py::object header_edit_timestamp(py::handle self) {
  return field(self, "_edit_timestamp");
}
py::object header_compatible(py::handle self) {
  return field(self, "_compatible");
}

py::object header_str(py::handle self) {
  py::list args;
  for (const char* f : {"name", "filename", "edit_timestamp", "compatible"}) {
    args.append(field(self, f));
  }
  return format(
      "Project.Header(name=\"{}\", filename=\"{}\", edit_timestamp=\"{}\", compatible={})", args);
}

// ---------------------------------------------------------------------------
// Collection

py::object collection_names(py::handle self) {
  py::list names;
  for (py::handle doc : listed(self)) {
    if (!truthy(field(doc, "deleted"))) names.append(field(doc, "name"));
  }
  names.attr("sort")();
  return std::move(names);
}

py::object collection_headers(py::handle self) {
  py::list keyed;
  Py_ssize_t i = 0;
  for (py::handle doc : listed(self)) {
    if (truthy(field(doc, "deleted"))) continue;
    keyed.append(py::make_tuple(field(doc, "name"), field(doc, "edit_timestamp"), i++, doc));
  }
  keyed.attr("sort")();
  py::list headers;
  for (py::handle entry : keyed) {
    headers.append(classes().header.get()(py::reinterpret_borrow<py::tuple>(entry)[3]));
  }
  return std::move(headers);
}

void collection_init(py::handle self, py::handle api, py::handle target) {
  set_field(self, "_api", api);
  set_field(self, "target", target);
  set_field(self, "_mutex_edit", lib().lock.get()());
  set_field(self, "directory", environment::projects_directory(api.attr("env")));
  set_field(self, "_table", py::dict());
  set_field(self, "_requested", no_requests());
  self.attr("_load")();
}

py::object collection_iter(py::handle self) {
  py::list keyed = entries(self);
  keyed.attr("sort")(py::arg("key") = py::module_::import("operator").attr("itemgetter")(0));
  py::list docs;
  for (py::handle entry : keyed) docs.append(py::reinterpret_borrow<py::tuple>(entry)[1]);
  return py::iter(docs);
}

// Each file is read in its own turn and then filed; the lock is not held
// while a file is read.
void collection_load(py::handle self) {
  set_field(self, "_table", py::dict());
  py::object directory = field(self, "directory");
  py::list names = lib().listdir.get()(directory);
  py::str json(".json");
  for (py::handle name : names) {
    py::tuple parts = rt::library().splitext.get()(name);
    if (!equal(parts[1], json)) continue;
    self.attr("_load_file")(path_join(directory, name));
  }
}

// A file that cannot be made into a project is logged and left out. A
// listed project is known by the name of its file: a stored file name that
// differs (a file copied or renamed by hand, or stored without one) gives
// way to it, so the project keeps that file.
void collection_load_file(py::handle self, py::handle json_path) {
  py::object doc;
  try {
    doc = classes().settings.get().attr("init")(self, json_path);
    if (!truthy(self.attr("is_approved")(doc))) return;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
    return;
  }
  py::tuple parts = rt::library().split.get()(json_path);
  if (!equal(field(doc, "filename"), parts[1])) set_field(doc, "_filename", str_(parts[1]));
  file_entry(self, json_path, doc);
}

// The refresh of a changed file reads it in its own turn, without the lock. A
// refresh that finds the file holding no project of this collection drops the
// document, and then no listed document has that file name.
py::object collection_get(py::handle self, py::handle filename) {
  for (py::handle doc : listed(self)) {
    if (!equal(field(doc, "filename"), filename)) continue;
    if (!truthy(doc.attr("is_outdated")())) return py::reinterpret_borrow<py::object>(doc);
    doc.attr("reload")();
    if (is_listed(self, doc)) return py::reinterpret_borrow<py::object>(doc);
    break;
  }
  return self.attr("get_empty")();
}

// Writes the document in its file's turn, then files it; `projects_saved`
// fires only when its file was written. A document whose file holds another
// target's project, or no project, is not its file's document: it is neither
// written nor filed there.
void collection_save_project(py::handle self, py::handle settings) {
  bool listed_before = is_listed(self, settings);
  bool held = listed_before && truthy(field(settings, "compatible"));
  WriteWatch watch(settings);
  bool written = truthy(settings.attr("write")());
  Recorded found;
  if (watch.refused(&found)) {
    // Its file no longer yields it: what this host held of it is kept.
    if (held) {
      keep_held(self, settings, stored_form(settings), found);
    } else {
      note_read(self, settings, found, listed_before);
    }
    unlist(self, settings);
    return;
  }
  file_entry(self, field(settings, "path"), settings);
  if (written) callbacks::fire(field(self, "_api").attr("callbacks"), "projects_saved");
}

bool collection_is_approved(py::handle self, py::handle settings) {
  if (!is_instance(settings, classes().settings)) return false;
  if (!equal(field(settings, "target"), field(self, "target"))) return false;
  return !compare(field(settings, "version"), py::int_(0), Py_LT);
}

py::object collection_get_file(py::handle self, py::handle name) {
  for (py::handle doc : listed(self)) {
    if (equal(field(doc, "name"), name)) return field(doc, "path");
  }
  return py::none();
}

py::object collection_get_empty(py::handle self) {
  py::dict data;
  data["version"] = classes().settings.get().attr("version");
  data["target"] = field(self, "target");
  return make_settings(self, field(self, "directory"), text(""), data);
}

void collection_erase_project(py::handle self, py::handle path) {
  try {
    py::dict table = table_of(self);
    if (PyDict_DelItem(table.ptr(), path.ptr()) < 0) throw py::error_already_set();
    file::with_access(path, false, [&](py::handle) { lib().remove.get()(path); });
    forget_held(self, py::tuple(rt::library().split.get()(path))[1]);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
  }
}

bool utf8_text(PyObject* text) {
  if (PyUnicode_AsUTF8AndSize(text, nullptr)) return true;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

// Whether every text in `value`, through its mappings (keys included) and
// arrays, has a UTF-8 form: a lone surrogate (a JSON "\udc80" escape) has none,
// and a project holding one could never be written nor sent again.
bool all_encodable(py::handle value) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v)) return utf8_text(v);
  if (PyDict_Check(v)) {
    RecursionGuard guard(" while reading a project");
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(v));
    if (!items) throw py::error_already_set();
    for (py::handle pair : items) {
      if (!all_encodable(PyTuple_GET_ITEM(pair.ptr(), 0))) return false;
      if (!all_encodable(PyTuple_GET_ITEM(pair.ptr(), 1))) return false;
    }
    return true;
  }
  if (PyList_Check(v) || PyTuple_Check(v)) {
    RecursionGuard guard(" while reading a project");
    py::list copy = py::reinterpret_steal<py::list>(
        PyList_Check(v) ? PyList_GetSlice(v, 0, PyList_GET_SIZE(v)) : PySequence_List(v));
    if (!copy) throw py::error_already_set();
    for (py::handle element : copy) {
      if (!all_encodable(element)) return false;
    }
  }
  return true;
}

bool encodable(py::handle value) {
  json_depth::Budget budget;
  return all_encodable(value);
}

py::object collection_create_http_request(py::handle self) {
  py::list items = entries(self);
  py::list projects;
  py::dict carried;
  for (py::handle item : items) {
    py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    py::handle doc = PyTuple_GET_ITEM(item.ptr(), 1);
    // The file's bytes are looked at before the document is, so that an edit
    // saved in between counts as made after the request.
    py::object digest;
    try {
      digest = file::content_digest(key);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // unreadable now: never erased by its answer
    }
    py::dict form = stored_form(doc);
    py::object edited = form["edit_timestamp"];
    // A project holding a text that has no UTF-8 form (a file name on disk in
    // another encoding, a lone surrogate in its content) cannot be sent: it is
    // left out, stays listed, and no answer erases it.
    if (!encodable(form)) {
      log::warning(format("Project Not Sent, Text Not Encodable: {}",
                          py::list(py::make_tuple(py::repr(key)))));
      continue;
    }
    projects.append(form);
    // A file that another process changed without this document noticing (an
    // edit of the same size within one tick of a coarse clock) holds bytes the
    // request does not carry: never erased by its answer.
    if (digest && equal(digest, py::getattr(doc, "_write_digest", py::none()))) {
      carried[key] = py::make_tuple(doc, edited, digest);
    }
  }
  py::object request = classes().request.get()(field(self, "target"), projects);
  push_request(self, carried);
  return request;
}

// Whether the project filed under `key` is as the request behind `carried`
// carried it: the same document with the same edit time, and its file holding
// the same bytes (or still none). Anything saved after the request, by this
// process or another, however coarse the file system's clock, is local work
// the server has not seen.
bool unchanged_since_request(py::handle carried, py::handle key, py::handle doc) {
  if (!PyDict_CheckExact(carried.ptr())) return false;
  PyObject* found = PyDict_GetItemWithError(carried.ptr(), key.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object entry = py::reinterpret_borrow<py::object>(found);
  if (!PyTuple_CheckExact(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) return false;
  auto item = [&](Py_ssize_t i) { return py::handle(PyTuple_GET_ITEM(entry.ptr(), i)); };
  if (!item(0).is(doc)) return false;
  if (!equal(item(1), field(doc, "edit_timestamp"))) return false;
  return equal(item(2), file::content_digest(key));
}

// Erases the project filed under `key` when it is unchanged since the request
// behind `carried`, judged inside the file's own turn, so that no save of any
// process comes between the look and the deletion. Failures are logged.
void erase_unchanged(py::handle self, py::handle carried, py::handle key, py::handle doc) {
  try {
    file::with_access(key, false, [&](py::handle) {
      if (!unchanged_since_request(carried, key, doc)) return;
      if (file_state(key).present) lib().remove.get()(key);
      remove_entry(self, key, doc);
      // Erased by the server: this host holds nothing of it any more.
      forget_held(self, field(doc, "filename"));
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
  }
}

// Refuses, with a log line, a received project that could never be written:
// one whose file name is a marker-like or overlong name, or that has neither a
// file name nor a name to make one from.
bool writable(py::handle self, py::handle directory, py::handle filename) {
  try {
    check_file_name(directory, filename, self);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    log::caught(e);
    return false;
  }
}

// Logs a refusal as "ValueError: {message}", the form of every refused answer
// or element.
void log_refused(const char* templ, py::handle value) {
  py::object message = format(templ, py::list(py::make_tuple(py::repr(value))));
  log::caught(py::handle(PyExc_ValueError)(message));
}

// The name of the file a table key stands for, its last component; None for a
// key that is no text.
py::object file_name_of(py::handle key) {
  if (!is_text(key)) return py::none();
  py::tuple parts = rt::library().split.get()(key);
  return py::str(parts[1]);
}

// Lists what the file at `path` holds now: the listed document filed there is
// read again, a file not listed is loaded.
void list_file(py::handle self, py::handle path) {
  py::dict table = table_of(self);
  py::object key = table_key(path);
  py::object filed;
  edit_locked(self, [&] {
    check_text_keys(table);
    PyObject* doc = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (!doc && PyErr_Occurred()) throw py::error_already_set();
    filed = py::reinterpret_borrow<py::object>(doc);
  });
  if (filed) {
    filed.attr("reload")();
  } else {
    self.attr("_load_file")(path);
  }
}

// Saves a received project that is newer than the listed copy, judged once
// more inside its file's turn against what the file holds then: another
// process may have saved a newer edit meanwhile (or one this process cannot
// see from the file's size and time), or created the file, or the file may
// hold another target's project. Such a file is left as it is and the
// received copy is not filed; a newer edit of the project is listed instead.
void save_received(py::handle self, py::handle doc) {
  py::object path = field(doc, "path");
  Received found;
  try {
    found = write_received(doc, field(self, "target"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (e.matches(PyExc_ValueError)) {
      found = Received::kept_other;  // a file that does not decode
    } else {
      log::caught(e);
      return;
    }
  }
  switch (found) {
    case Received::written:
      file_entry(self, path, doc);
      callbacks::fire(field(self, "_api").attr("callbacks"), "projects_saved");
      return;
    case Received::kept_newer:
      log::warning(
          format("Received Project Older Than Its File: {}", py::list(py::make_tuple(path))));
      list_file(self, path);
      return;
    case Received::kept_other:
      log::warning(format("Received Project Not Written Over Another File: {}",
                          py::list(py::make_tuple(path))));
      return;
  }
}

// The answer is judged against the oldest request waiting for one. The whole
// answer is read and every element made into a document before any file
// changes: an element of the wrong shape ends the apply with its error, and
// then nothing is saved or erased. An element whose file name is refused, or
// that holds a text without UTF-8 form, is logged and does not count; its file
// name still names a local project that the answer holds. Only projects
// unchanged since that request are erased, and none when no request waits.
void collection_accept_http_response(py::handle self, py::handle projects) {
  py::object carried = end_one_wait(self);
  py::object decoded = is_instance(projects, classes().response)
                           ? field(projects, "projects")
                           : py::reinterpret_borrow<py::object>(projects);
  if (!PyList_Check(decoded.ptr()) && !PyTuple_Check(decoded.ptr())) {
    raise_type_error("Projects Answer Must Be an Array");
  }
  py::object directory = field(self, "directory");
  py::list counted;
  py::set kept;  // the file names the answer holds, whatever their characters
  for (py::handle element : decoded) {
    if (!PyDict_Check(element.ptr())) raise_type_error("Project Must Be a Mapping");
    py::object filename = get_or(element, "filename", text(""));
    if (!is_text(filename)) raise_type_error("Project File Name Must Be Text");
    kept.add(py::str(filename));
    if (!encodable(element)) {
      log_refused("Project Text Not Encodable: {}", filename);
      continue;
    }
    bool named = PyUnicode_GetLength(filename.ptr()) > 0;
    if (named && !writable(self, directory, filename)) continue;
    py::object doc = make_settings(self, directory, filename, element);
    if (!truthy(self.attr("is_approved")(doc))) continue;
    // A project received without a file name is given one made from its name.
    if (!named) {
      field(doc, "path");
      if (!writable(self, directory, field(doc, "filename"))) continue;
    }
    counted.append(doc);
  }
  for (py::handle doc : counted) {
    py::object current = self.attr("get")(field(doc, "filename"));
    if (compare(field(current, "edit_timestamp"), field(doc, "edit_timestamp"), Py_LT)) {
      save_received(self, doc);
    }
    kept.add(py::str(field(doc, "filename")));
  }
  if (!carried.is_none()) {
    py::list items = entries(self);
    for (py::handle item : items) {
      py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
      if (kept.contains(file_name_of(key))) continue;
      erase_unchanged(self, carried, key, PyTuple_GET_ITEM(item.ptr(), 1));
    }
  }
  log::debug(text("Projects Synchronized"));
}

// ---------------------------------------------------------------------------
// Messages

py::dict content_type_header() {
  py::dict d;
  d[str_(py::str("Content-type"))] = str_(py::str("application/json"));
  return d;
}

void request_init(py::handle self, py::handle target, py::handle projects) {
  set_field(self, "_target", target);
  set_field(self, "_projects", projects);
}
py::object request_iter(py::handle self) {
  return py::iter(field(self, "_projects"));
}
py::object request_target(py::handle self) {
  return field(self, "_target");
}
py::object request_projects(py::handle self) {
  return field(self, "_projects");
}
py::object request_str(py::handle self) {
  py::dict body;
  body["target"] = field(self, "_target");
  body["projects"] = field(self, "_projects");
  // The body is made as deep as the project files hold, whatever the caller's depth.
  json_depth::Budget budget;
  asserts::json_clean(body);
  return str_(rt::library().dumps.get()(body, py::arg("ensure_ascii") = false));
}
py::object request_bytes(py::handle self) {
  py::object text_form = py::str(self);
  PyObject* b = PyUnicode_AsUTF8String(text_form.ptr());
  if (!b) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(b);
}

void response_init(py::handle self, py::handle response) {
  set_field(self, "_accepted", py::bool_(false));
  set_field(self, "_projects", self.attr("_decode")(response));
}
py::object response_iter(py::handle self) {
  return py::iter(field(self, "_projects"));
}
bool response_eq(py::handle self, py::handle other) {
  if (!is_instance(other, classes().response)) return false;
  return json_depth::equal(field(self, "projects"), field(other, "projects"));
}
bool response_ne(py::handle self, py::handle other) {
  return !truthy(self.attr("__eq__")(other));
}
py::object response_projects(py::handle self) {
  return field(self, "_projects");
}
py::object response_accepted(py::handle self) {
  return field(self, "_accepted");
}
py::object response_decode(py::handle self, py::handle response) {
  try {
    return self.attr("_content")(response);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
    return py::dict();
  }
}
// An answer object that offers an integer status outside 2xx brought an error
// page (of the server or of a proxy), whatever its body holds: not a project list.
void check_status(py::handle response) {
  PyObject* status = PyObject_GetAttrString(response.ptr(), "status");
  if (!status) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  py::object held = py::reinterpret_steal<py::object>(status);
  if (!PyLong_Check(status) || PyBool_Check(status)) return;
  int overflow = 0;
  long long code = PyLong_AsLongLongAndOverflow(status, &overflow);
  if (code == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (!overflow && code >= 200 && code <= 299) return;
  py::object number = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(status));
  if (!number) throw py::error_already_set();
  py::object message =
      format("Projects Answer With Error Status: {}", py::list(py::make_tuple(number)));
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

py::object response_content(py::handle self, py::handle response) {
  check_status(response);
  py::object kind = response.attr("getheader")(py::str("Content-type"), py::str(""));
  py::object expected = field(self, "headers")[py::str("Content-type")];
  if (!is_text(kind) || !equal(py::str(kind), expected)) {
    // A proxy's or a server's error page, not a project list: one log line,
    // as for an error status; the answer holds no projects.
    log_refused("Projects Answer With Another Content Type: {}", kind);
    return py::list();
  }
  py::object body = response.attr("read")();
  PyObject* decoded = PyUnicode_FromEncodedObject(body.ptr(), "utf-8", "strict");
  if (!decoded) throw py::error_already_set();
  py::object value =
      py::module_::import("json").attr("loads")(py::reinterpret_steal<py::object>(decoded));
  set_field(self, "_accepted", py::bool_(true));
  return value;
}

}  // namespace

void declare_header(rt::Class& project) {
  rt::Class c(project, "Header");
  c.method("__init__", {"self", "settings"}, header_init);
  c.property("name", header_name);
  c.property("filename", header_filename);
  c.property("edit_timestamp", header_edit_timestamp);
  c.property("compatible", header_compatible);
  c.method("__str__", {"self"}, header_str);
  classes().header.set(c.end());
}

void declare_collection(rt::Class& project) {
  rt::Class c(project, "Collection");
  c.property("names", collection_names);
  c.property("headers", collection_headers);
  c.method("__init__", {"self", "api", "target"}, collection_init);
  c.method("__iter__", {"self"}, collection_iter);
  c.method("_load", {"self"}, collection_load);
  c.method("_load_file", {"self", "json_path"}, collection_load_file);
  c.method("get", {"self", "filename"}, collection_get);
  c.method("save_project", {"self", "settings"}, collection_save_project);
  c.method("_save_project", {"self", "settings"}, collection_save_project);
  c.method("is_approved", {"self", "settings"}, collection_is_approved);
  c.method("get_file", {"self", "name"}, collection_get_file);
  c.method("get_empty", {"self"}, collection_get_empty);
  c.method("create_http_request", {"self"}, collection_create_http_request);
  c.method("accept_http_response", {"self", "projects"}, collection_accept_http_response);
  c.method("_erase_project", {"self", "path"}, collection_erase_project);
  {
    rt::Class r(c, "HttpRequest");
    r.attr("headers", content_type_header());
    r.method("__init__", {"self", "target", "projects"}, request_init);
    r.method("__iter__", {"self"}, request_iter);
    r.property("target", request_target);
    r.property("projects", request_projects);
    r.method("__str__", {"self"}, request_str);
    r.method("__bytes__", {"self"}, request_bytes);
    classes().request.set(r.end());
  }
  {
    rt::Class r(c, "HttpResponse");
    r.attr("headers", content_type_header());
    r.method("__init__", {"self", "response"}, response_init);
    r.method("__iter__", {"self"}, response_iter);
    r.method("__eq__", {"self", "other"}, response_eq);
    r.method("__ne__", {"self", "other"}, response_ne);
    r.property("projects", response_projects);
    r.property("accepted", response_accepted);
    r.method("_decode", {"self", "response"}, response_decode);
    r.method("_content", {"self", "response"}, response_content);
    classes().response.set(r.end());
  }
  classes().collection.set(c.end());
}

}  // namespace core::project::detail

namespace core::project {

void answer_not_applied(py::handle collection) {
  if (detail::is_instance(collection, detail::classes().collection)) {
    detail::end_one_wait(collection);
  }
}

namespace {

using detail::field;
using detail::truthy;

// The document of that file name in the table, deleted or not, without a re-read.
py::object named_document(py::handle collection, py::handle filename) {
  for (py::handle doc : detail::listed(collection)) {
    if (detail::equal(field(doc, "filename"), filename)) {
      return py::reinterpret_borrow<py::object>(doc);
    }
  }
  return py::none();
}

}  // namespace

Aimed aimed_at(py::handle collection, py::handle filename) {
  Aimed aimed;
  if (!detail::is_instance(collection, detail::classes().collection)) return aimed;
  py::object doc = named_document(collection, filename);
  if (doc.is_none()) {
    aimed.state = Aimed::State::missing;
    detail::reread_held(collection, filename);
    aimed.project = detail::held_before(collection, filename);
    return aimed;
  }
  aimed.path = field(doc, "path");
  // Its file is read again when it changed on disk, however this host holds
  // the project: a file that yields it again is taken at once. The read keeps
  // or forgets what this host holds of it. Its bytes are compared too: a file
  // saved again with the same size and times (a clock that counts seconds, an
  // inode used again) is read all the same.
  if (!truthy(doc.attr("is_outdated")()) &&
      detail::changed_since(aimed.path, detail::recorded_by(doc), true)) {
    doc.attr("reload")();
  }
  collection.attr("get")(filename);
  bool compatible = truthy(field(doc, "compatible"));
  if (!detail::is_listed(collection, doc)) {
    aimed.state = Aimed::State::dropped;
  } else if (truthy(field(doc, "deleted"))) {
    aimed.state = Aimed::State::deleted;
  } else if (!compatible) {
    aimed.state = Aimed::State::incompatible;
  } else {
    aimed.state = Aimed::State::taken;
  }
  // A project marked deleted is held as its file holds it.
  bool held_as_filed = compatible && aimed.state != Aimed::State::dropped;
  aimed.project = held_as_filed ? doc : detail::held_before(collection, filename);
  return aimed;
}

}  // namespace core::project
