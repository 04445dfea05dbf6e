// `_Statistics`: the records of the system's own work, kept in memory and
// merged into the statistics file that every host process of the user shares.
//
// The store's lock (`_mutex_edit`) guards `_data`. It is held only around work
// that runs no Python code (copying references, appending, filtering lists),
// never across the file's turn or a call that could run a plug-in's code, so a
// signal handler or a finaliser that reaches the store cannot deadlock it: no
// key of `_data` is hashed or compared under it, but by identity or as a text
// of the exact type (a plug-in may put a key of its own there). The
// merge takes its copy of memory inside the file's turn: an erase whose memory
// step comes later meets that write's records in the file in its own turn.
#include <deque>
#include <unordered_set>

#include "core/runtime/access.h"
#include "core/surface.h"
#include "foundation/environment.h"
#include "foundation/file.h"
#include "foundation/json_depth.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "statistics/internal.h"
#include "statistics/statistics.h"

namespace core {

namespace statistics::detail {

namespace {

constexpr const char* kPendingCapsule = "core._Statistics._pending";

rt::Held g_lock;        // _thread.allocate_lock
rt::Held g_json_error;  // json.JSONDecodeError
rt::Held g_shortener;   // a reprlib.Repr of the store's own (shown_int)
rt::Held g_repr_int;    // reprlib.Repr.repr_int
rt::Held g_short;       // its `repr`: reprlib.repr, with ints by shown_int

// `repr_int` of the store's reprlib.Repr: an int as reprlib shows it, and one
// whose text the interpreter refuses (more digits than
// `sys.get_int_max_str_digits()`) or would refuse at its default limit by its
// size, without its digits.
py::object shown_int(py::handle value, py::handle level) {
  if (!PyLong_Check(value.ptr()) || !beyond_default_digits(value)) {
    try {
      return g_repr_int.get()(g_shortener.get(), value, level);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) || !PyLong_Check(value.ptr())) throw;
    }
  }
  const std::size_t bits = _PyLong_NumBits(value.ptr());
  if (bits == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
  // Between 2^(bits-1) and 2^bits: the upper count of digits.
  const auto digits =
      static_cast<unsigned long long>(static_cast<double>(bits) * 0.30102999566398120) + 1;
  PyObject* text = PyUnicode_FromFormat("<int of about %llu digits>", digits);
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

void init_cache() {
  if (g_lock) return;
  g_json_error.set(py::module_::import("json").attr("JSONDecodeError"));
  py::object repr_class = py::module_::import("reprlib").attr("Repr");
  py::object shortener = repr_class();
  g_repr_int.set(repr_class.attr("repr_int"));
  rt::Params params{"value", "level"};
  py::setattr(shortener, "repr_int",
              rt::make_function("repr_int", "_Statistics.repr_int", params, rt::body(shown_int),
                                nullptr, py::handle()));
  g_shortener.set(shortener);
  g_short.set(shortener.attr("repr"));
  g_lock.set(py::module_::import("_thread").attr("allocate_lock"));  // the last: made whole
}

using rt::call1;

using rt::truthy;

py::object message(const char* templ, py::handle path) {
  py::list args;
  args.append(path);
  return text::format(py::str(templ), args);
}

// Held where many records are made and must not change meanwhile (a merge).
using rt::GcPause;

// Runs `f` holding `self._mutex_edit`. `f` must run no Python code.
template <class F>
void edit_locked(py::handle self, F&& f) {
  py::object lock = self.attr(CORE_NAME("_mutex_edit"));
  // Found first: finding it makes an object, which may collect, and a
  // finalizer that takes the lock must not find it held by its own thread.
  py::object release = lock.attr(CORE_NAME("release"));
  lock.attr(CORE_NAME("acquire"))();  // waits without the GIL
  try {
    // No finalizer or gc callback that uses the statistics may meet the lock
    // held by its own thread: the collector is off while `f` runs (which runs
    // no Python code).
    rt::NoCollection off;
    f();
  } catch (...) {
    PyObject* r = rt::vectorcall(release.ptr(), nullptr, 0, nullptr);
    Py_XDECREF(r);
    if (!r) PyErr_Clear();  // the first failure is the one that goes on
    throw;
  }
  rt::called(rt::vectorcall(release.ptr(), nullptr, 0, nullptr));
}

py::object data_of(py::handle self) {
  return self.attr(CORE_NAME("_data"));
}

[[noreturn]] void not_a_mapping() {
  PyErr_SetString(PyExc_TypeError, "the statistics in memory must be a dict");
  throw py::error_already_set();
}

// Every member of `_data`, in order: list members with their records copied.
struct Snapshot {
  Members lists;                                       // list members
  std::vector<std::pair<py::object, py::object>> all;  // every member; lists as None
};

Snapshot snapshot(py::handle self) {
  py::object data = data_of(self);
  if (!PyDict_Check(data.ptr())) not_a_mapping();
  Snapshot s;
  edit_locked(self, [&] {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
      py::object k = py::reinterpret_borrow<py::object>(key);
      if (PyList_Check(value)) {
        Records records;
        records.reserve(static_cast<std::size_t>(PyList_GET_SIZE(value)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
          records.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value, i)));
        }
        s.lists.emplace_back(k, std::move(records));
        s.all.emplace_back(k, py::object());
      } else {
        s.all.emplace_back(k, py::reinterpret_borrow<py::object>(value));
      }
    }
  });
  return s;
}

// --- requests awaiting their answer ------------------------------------------------------
//
// Each request carries every record memory held when it was made, so a later
// request carries all that an earlier one did (of what is still in memory).
// The answer does not say which request it belongs to; taking an accepted
// answer for the oldest request awaiting one, and dropping the newest on a
// refused answer, never erases a record that no delivered request carried. An
// exchange reported without an answer is not known to be an upload, nor
// which one: it changes nothing here.
//
// Only the newest `kKept` requests keep the records they carried. An older one
// still awaiting its answer is only counted, in front of them, so that later
// answers still meet their requests in order; an accepted answer taken for
// such a request erases nothing (its records go again with the next upload).

constexpr std::size_t kKept = 2;

struct Pending {
  std::size_t forgotten = 0;  // oldest requests waiting, their records let go
  std::deque<Members> kept;   // the newer ones, oldest first

  // Each returns the records it lets go, so that the caller drops them once the
  // queue is whole again (dropping a record may run a finaliser that comes back).
  Members push(Members carried) {
    kept.push_back(std::move(carried));
    if (kept.size() <= kKept) return {};
    Members oldest = std::move(kept.front());
    kept.pop_front();
    ++forgotten;
    return oldest;
  }
  // What the oldest request waiting carried (nothing when it is not known).
  Members take_oldest() {
    if (forgotten > 0) {
      --forgotten;
      return {};
    }
    if (kept.empty()) return {};
    Members oldest = std::move(kept.front());
    kept.pop_front();
    return oldest;
  }
  Members drop_newest() {
    if (kept.empty()) {
      if (forgotten > 0) --forgotten;
      return {};
    }
    Members newest = std::move(kept.back());
    kept.pop_back();
    return newest;
  }
};

// The requests of a store, with the capsule that owns them kept alive while used.
struct PendingRef {
  py::object owner;
  Pending* requests;
  Pending* operator->() const { return requests; }
};

PendingRef pending(py::handle self) {
  py::object capsule = self.attr(CORE_NAME("_pending"));
  void* p = PyCapsule_GetPointer(capsule.ptr(), kPendingCapsule);
  if (!p) throw py::error_already_set();
  return {capsule, static_cast<Pending*>(p)};
}

py::capsule make_pending() {
  auto owned = std::make_unique<Pending>();
  py::capsule capsule(owned.get(), kPendingCapsule, [](PyObject* c) {
    delete static_cast<Pending*>(PyCapsule_GetPointer(c, kPendingCapsule));
  });
  owned.release();
  return capsule;
}

// --- the file ---------------------------------------------------------------------------

py::object normalised(py::handle path) {
  return call1(rt::library().normpath, path);
}

// The error logged for a file that does not decode; `watch` tells whether it
// nests too deeply (json_depth.h).
void log_corrupted(py::handle path, const json_depth::Watch& watch) {
  log::error(message(watch.too_deep() ? "Read Corrupted Statistics, Nested Too Deeply: {}"
                                      : "Read Corrupted Statistics: {}",
                     path));
}

// Runs `change(mapping, replaced)` on the file's mapping in the file's turn and
// writes the mapping `change` gives back. A file that does not decode, or
// whose top level is not a mapping, is copied into ".corrupted" in that turn
// and replaced: `change` then starts from an empty mapping, with `replaced` true.
//
// The walks over the records and the file's text take a recursion budget of
// their own, so that a file is read and written alike whatever the caller's
// depth (json_depth.h).
template <class F>
void rewrite(py::handle path, F&& change) {
  json_depth::Budget budget;
  json_depth::Watch watch;
  py::object target = normalised(path);
  bool replaced = false;
  file::with_access_replacing(
      path, false,
      [&] {
        log_corrupted(path, watch);
        replaced = true;
      },
      [&](py::handle data, bool) {
        if (PyDict_Check(data.ptr())) return file::Aside::keep;
        log::warning(message("Incompatible Statistics File - {}", path));
        replaced = true;
        return file::Aside::replace;
      },
      [&](py::handle data) {
        py::object mapping = change(py::reinterpret_borrow<py::object>(data), replaced);
        write_file(target, mapping);
      });
}

// A category's name (a text) as the file's key reads it back: a text of the
// exact type (its hash and equality are the type's own), a surrogate pair
// joined.
py::object plain_text(py::handle name) {
  return file_form(name);
}

// Records that a write left out, as it could never write them: each with its
// category and why (the exception raised for it).
struct Refusals {
  Records categories, records, why;
};

// Merges memory's records into the file's mapping `json_data`. A record that
// could never be written goes to `refused` when given, and is left out; without
// `refused`, it raises.
void extend(py::handle self, py::handle json_data, Refusals* refused = nullptr) {
  Snapshot s = snapshot(self);
  for (auto& [name, memory] : s.lists) {
    if (!is_category(name)) continue;
    const py::object key = plain_text(name);
    PyObject* bucket = PyObject_GetItem(json_data.ptr(), key.ptr());
    if (!bucket) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
    }
    py::object held = py::reinterpret_steal<py::object>(bucket);
    Records originals;  // dropped after the merge
    // Nothing runs from here to the merge's end (the file's records are plain
    // values as well), so no record kept as it is changes meanwhile.
    GcPause pause;
    if (refused) {
      make_plain(memory, originals, true, &refused->records, &refused->why);
      refused->categories.resize(refused->records.size(), name);
    } else {
      make_plain(memory, originals);
    }
    if (bucket && PyList_Check(bucket)) {
      merge_records(held, memory);
      continue;
    }
    // A category the file lacks is added at the end; one that holds no list
    // takes memory's records in its place.
    py::list fresh(static_cast<Py_ssize_t>(memory.size()));
    for (std::size_t i = 0; i < memory.size(); ++i) {
      PyList_SET_ITEM(fresh.ptr(), static_cast<Py_ssize_t>(i), memory[i].inc_ref().ptr());
    }
    if (PyObject_SetItem(json_data.ptr(), key.ptr(), fresh.ptr()) < 0)
      throw py::error_already_set();
  }
}

// True when no category of the file's mapping holds a record.
bool nothing_left(py::handle mapping) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
    py::object k = py::reinterpret_borrow<py::object>(key);
    py::object v = py::reinterpret_borrow<py::object>(value);
    if (PyList_Check(value) && PyList_GET_SIZE(value) > 0 && is_category(k)) return false;
  }
  return true;
}

// The member of `data` (a dict) named by `name`, a text of the exact type: the
// one whose key is that text, of the exact type too; nullptr when there is
// none. Looks at every key instead of hashing: a dict look-up would ask the
// equality of any key of the same hash, and `_data` may hold a plug-in's keys.
// Runs no code.
PyObject* member_named(PyObject* data, PyObject* name) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(data, &pos, &key, &value)) {
    if (key == name) return value;
    // Two texts of the exact type compare without running code, and never fail.
    if (PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0) return value;
  }
  return nullptr;
}

// Removes `members`' records from memory's lists of their categories, by
// identity.
void forget(py::handle self, const Members& members) {
  py::object data = data_of(self);
  std::vector<py::object> released;  // dropped only once the lock is given back
  if (PyDict_Check(data.ptr())) {
    edit_locked(self, [&] {
      for (const auto& [key, records] : members) {
        if (!PyUnicode_CheckExact(key.ptr()) || records.empty()) continue;
        // Made before the member is read; the member stays alive until the lock is given back.
        py::list kept(0);
        PyObject* found = member_named(data.ptr(), key.ptr());
        if (!found) continue;
        released.push_back(py::reinterpret_borrow<py::object>(found));
        PyObject* member = found;
        if (!PyList_Check(member)) continue;
        std::unordered_set<PyObject*> sent;
        for (const auto& r : records) sent.insert(r.ptr());
        const Py_ssize_t n = PyList_GET_SIZE(member);
        for (Py_ssize_t i = 0; i < n; ++i) {
          PyObject* item = PyList_GET_ITEM(member, i);
          released.push_back(py::reinterpret_borrow<py::object>(item));
          if (!sent.count(item) && PyList_Append(kept.ptr(), item) < 0) {
            throw py::error_already_set();
          }
        }
        if (PyList_SetSlice(member, 0, n, kept.ptr()) < 0) throw py::error_already_set();
      }
    });
  }
  released.clear();
}

// A record named in a log line: its beginning, as `reprlib` shows it (an int
// too long for text by its size).
py::object shown(py::handle record) {
  try {
    json_depth::Budget budget;
    return g_short.get()(record);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return py::str(Py_TYPE(record.ptr())->tp_name);
}

void log_refused(py::handle category, py::handle record, py::handle why) {
  py::list args;
  args.append(category);
  args.append(shown(record));
  args.append(py::str(log::describe(why)));
  log::error(text::format(py::str("Statistics Record Not Written - {}: {}: {}"), args));
}

// Logs each record a write left out, and lets it go from memory: it was
// refused, and never again blocks or burdens a write.
void leave_out(py::handle self, Refusals& refused) {
  if (refused.records.empty()) return;
  Members members;
  for (std::size_t i = 0; i < refused.records.size(); ++i) {
    log_refused(refused.categories[i], refused.records[i], refused.why[i]);
    members.emplace_back(refused.categories[i], Records{refused.records[i]});
  }
  forget(self, members);
}

// Removes the records a delivered request carried: from memory by identity,
// then from the file, one record of the same file form for each.
void erase(py::handle self, const Members& carried) {
  forget(self, carried);
  Refusals refused;
  try {
    rewrite(self.attr(CORE_NAME("_path")), [&](py::object mapping, bool replaced) -> py::object {
      if (replaced) {
        extend(self, mapping, &refused);  // a file replaced holds what memory keeps after the erase
      } else {
        for (const auto& [name, records] : carried) {
          if (!is_category(name)) continue;
          const py::object key = plain_text(name);
          PyObject* bucket = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
          if (!bucket) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
          }
          py::object held = py::reinterpret_borrow<py::object>(bucket);
          if (!PyList_Check(bucket)) continue;
          Records sent = records, originals;
          GcPause pause;  // nothing runs from here to the removal's end
          make_plain(sent, originals, true);
          remove_equal(held, sent);
        }
      }
      if (nothing_left(mapping)) return py::dict();  // an erased file is an empty object
      return mapping;
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
  }
  leave_out(self, refused);
}

// --- members ------------------------------------------------------------------------------

py::object store_read(py::handle self);
void store_ensure_attributes(py::handle self);

void store_init(py::handle self, py::handle environment) {
  init_cache();
  py::setattr(self, CORE_NAME("_mutex_edit"), g_lock.get()());
  py::setattr(self, CORE_NAME("_path"), environment::statistics_file(environment));
  py::setattr(self, CORE_NAME("_data"), store_read(self));
  py::setattr(self, CORE_NAME("_pending"), make_pending());
  store_ensure_attributes(self);
}

void store_ensure_attributes(py::handle self) {
  py::object data = data_of(self);
  for (const rt::Held* kind :
       {&classes().validate, &classes().checks, &classes().exported, &classes().feedback_sent}) {
    py::object key = kind->get().attr(CORE_NAME("key"));
    PyObject* member = PyObject_GetItem(data.ptr(), key.ptr());
    if (!member) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
    }
    py::object held = py::reinterpret_steal<py::object>(member);
    // A record list that a hand-edited file made into something else starts anew.
    if (!member || !PyList_Check(member)) {
      if (PyObject_SetItem(data.ptr(), key.ptr(), py::list().ptr()) < 0) {
        throw py::error_already_set();
      }
    }
  }
  int has_version = PySequence_Contains(data.ptr(), CORE_NAME("version").ptr());
  if (has_version < 0) throw py::error_already_set();
  if (!has_version) {
    py::object version = self.attr(CORE_NAME("version"));
    if (PyObject_SetItem(data.ptr(), CORE_NAME("version").ptr(), version.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
}

// Whether a file's "version" is one this store does not read: above its own,
// or not a number at all.
bool too_new(py::handle self, py::handle value) {
  if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())) return true;
  py::object own = self.attr(CORE_NAME("version"));
  int r = PyObject_RichCompareBool(value.ptr(), own.ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_parse_failure(const py::error_already_set& e) {
  return e.matches(g_json_error.get()) || e.matches(PyExc_UnicodeDecodeError);
}

// In a turn of its own: moves the file aside when it still decodes to
// something other than a mapping.
void move_if_not_mapping(py::handle path) {
  try {
    file::with_access_checked(
        path, false,
        [](py::handle data, bool exists) {
          return exists && !PyDict_Check(data.ptr()) ? file::Aside::move : file::Aside::keep;
        },
        [](py::handle) {});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (is_parse_failure(e)) {
      file::move_corrupted(path);
    } else {
      log::caught(e);
    }
  }
}

py::object store_read(py::handle self) {
  init_cache();
  py::object path = self.attr(CORE_NAME("_path"));
  if (PyUnicode_Check(path.ptr()) && !truthy(call1(rt::library().exists, path))) return py::dict();
  py::object value;
  json_depth::Watch watch;
  try {
    file::with_access(path, false,
                      [&](py::handle data) { value = py::reinterpret_borrow<py::object>(data); });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (is_parse_failure(e)) {
      log_corrupted(path, watch);
      file::move_corrupted(path);
    } else {
      log::caught(e);
    }
    return py::dict();
  }
  if (!PyDict_Check(value.ptr())) {
    log::warning(message("Incompatible Statistics File - {}", path));
    move_if_not_mapping(path);
    return py::dict();
  }
  PyObject* version = PyDict_GetItemWithError(value.ptr(), CORE_NAME("version").ptr());
  if (!version && PyErr_Occurred()) throw py::error_already_set();
  if (version && too_new(self, version)) {
    log::warning(message("Incompatible Statistics Version - {}", path));
    return py::dict();
  }
  return value;
}

void store_write(py::handle self, py::handle clear) {
  init_cache();
  Refusals refused;
  try {
    bool emptied = truthy(clear);
    rewrite(self.attr(CORE_NAME("_path")), [&](py::object mapping, bool) -> py::object {
      if (emptied) return py::dict();
      extend(self, mapping, &refused);
      return mapping;
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
  }
  leave_out(self, refused);
}

void store_extend(py::handle self, py::handle json_data) {
  json_depth::Budget budget;
  extend(self, json_data);
}

// `_timed_table(json_data)`: {category: [(timestamp, record), ...]}, in order.
py::dict store_timed_table(py::handle json_data) {
  py::dict table;
  for (py::handle key : json_data) {
    if (!is_category(key)) continue;
    py::object records = json_data[key];
    py::list bucket;
    if (PyList_Check(records.ptr())) {
      for (py::handle record : records) {
        py::object stamp = py::none();
        if (PyDict_Check(record.ptr())) {
          PyObject* found = PyDict_GetItemWithError(record.ptr(), CORE_NAME("timestamp").ptr());
          if (!found && PyErr_Occurred()) throw py::error_already_set();
          if (found) stamp = py::reinterpret_borrow<py::object>(found);
        }
        bucket.append(py::make_tuple(stamp, record));
      }
    }
    table[key] = bucket;
  }
  return table;
}

// `_timed_bucket(records, category)`: the table's bucket of the category,
// added empty at the end when the table has none.
py::object store_timed_bucket(py::handle records, py::handle category) {
  int present = PySequence_Contains(records.ptr(), category.ptr());
  if (present < 0) throw py::error_already_set();
  if (!present && PyObject_SetItem(records.ptr(), category.ptr(), py::list().ptr()) < 0) {
    throw py::error_already_set();
  }
  return records[category];
}

// `_flat_records(timed_table)`: {category: [record, ...]}.
py::dict store_flat_records(py::handle timed_table) {
  py::dict flat;
  for (py::handle key : timed_table) {
    py::list records;
    for (py::handle entry : timed_table[key]) records.append(entry[py::int_(1)]);
    flat[key] = records;
  }
  return flat;
}

void store_add(py::handle self, py::handle record) {
  py::object key = record.attr(CORE_NAME("key"));
  py::object data = data_of(self);
  py::object member;
  if (PyDict_CheckExact(data.ptr())) {
    PyObject* found = PyDict_GetItemWithError(data.ptr(), key.ptr());
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return;
    }
    member = py::reinterpret_borrow<py::object>(found);
  } else {
    int present = PySequence_Contains(data.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (!present) return;
    member = data[key];
  }
  if (!PyList_Check(member.ptr())) return;  // "version", or an odd member: dropped
  py::object value = record.attr(CORE_NAME("data"));
  // A record that could never be written is refused here, alone.
  py::object why = unwritable(value);
  if (why) {
    init_cache();
    log_refused(key, value, why);
    return;
  }
  edit_locked(self, [&] {
    if (PyList_Append(member.ptr(), value.ptr()) < 0) throw py::error_already_set();
  });
}

// A copy of a member of memory that is no record list (its "version") for an
// upload: its file form, so the upload carries what the file holds; a value
// without one is deep-copied, and fails when the body is made.
py::object sent_copy(py::handle value) {
  try {
    return file_form(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return call1(rt::library().deepcopy, value);
}

// The upload carries each record of memory in its file form; a record that
// could never be written is left out of it, as a write leaves it out.
py::object store_create_http_request(py::handle self, py::handle username) {
  init_cache();
  json_depth::Budget budget;
  Snapshot s = snapshot(self);
  Refusals refused;
  py::dict contents;
  std::size_t next_list = 0;
  for (auto& [key, value] : s.all) {
    if (value) {
      contents[key] = sent_copy(value);
      continue;
    }
    Records& records = s.lists[next_list++].second;
    Records carried;  // what the request carries, for the erase its answer may ask
    carried.reserve(records.size());
    py::list copy(0);
    for (py::object& record : records) {
      py::object why;
      py::object form = record_form(record, why);
      if (!form) {
        refused.categories.push_back(key);
        refused.records.push_back(std::move(record));
        refused.why.push_back(std::move(why));
        continue;
      }
      if (PyList_Append(copy.ptr(), form.ptr()) < 0) throw py::error_already_set();
      carried.push_back(std::move(record));
    }
    records = std::move(carried);
    contents[key] = copy;
  }
  leave_out(self, refused);
  py::object request = classes().request.get()(username, contents);
  Members let_go = pending(self)->push(std::move(s.lists));
  return request;
}

void store_accept_http_response(py::handle self, py::handle response, py::handle clear) {
  py::object answer = classes().response.get()(response);
  bool accepted = truthy(answer.attr(CORE_NAME("accepted")));
  PendingRef waiting = pending(self);
  if (!accepted) {
    Members let_go = waiting->drop_newest();
    return;
  }
  Members carried = waiting->take_oldest();
  log::debug("Statistics Sent");
  if (!truthy(clear)) return;
  erase(self, carried);
  log::debug("Clear Local Statistics");
}

void store_clear(py::handle self) {
  py::object data = data_of(self);
  if (!PyDict_Check(data.ptr())) not_a_mapping();
  std::vector<py::object> released;
  edit_locked(self, [&] {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
      if (!PyList_Check(value)) continue;
      for (Py_ssize_t i = PyList_GET_SIZE(value); i > 0; --i) {
        released.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value, i - 1)));
      }
      if (PyList_SetSlice(value, 0, PyList_GET_SIZE(value), nullptr) < 0) {
        throw py::error_already_set();
      }
    }
  });
  released.clear();
}

}  // namespace

}  // namespace statistics::detail

void declare_statistics(rt::Module& m) {
  using namespace statistics::detail;
  init_default_digits();
  rt::Class s(m, "_Statistics");
  s.attr("version", py::int_(1));
  declare_type(s);
  s.method("__init__", {"self", "environment"}, store_init);
  s.method("_ensure_attributes", {"self"}, store_ensure_attributes);
  s.method("_read", {"self"}, store_read);
  s.method("write", {"self", {"clear", py::bool_(false)}}, store_write);
  s.method("_extend", {"self", "json_data"}, store_extend);
  s.static_method("_timed_table", {"json_data"}, store_timed_table);
  s.static_method("_timed_bucket", {"records", "category"}, store_timed_bucket);
  s.static_method("_flat_records", {"timed_table"}, store_flat_records);
  s.method("add", {"self", "record"}, store_add);
  s.method("create_http_request", {"self", "username"}, store_create_http_request);
  s.method("accept_http_response", {"self", "response", {"clear", py::bool_(true)}},
           store_accept_http_response);
  s.method("_clear", {"self"}, store_clear);
  declare_messages(s);
  classes().store.set(s.end());
}

}  // namespace core
