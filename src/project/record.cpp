// A project's records: `_Project.Settings.Record` with its export settings,
// the record history and the history's edit toggle.
#include <cmath>
#include <vector>

#include "foundation/log.h"
#include "project/internal.h"

namespace core::project::detail {

namespace {

// The instance's own class rather than `_Project.Settings.Record`, so that cloning a record of a
// subclass gives that subclass again.
py::object type_of(py::handle self) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
}

// The members are ordinary Python attributes that anyone can reassign, while the callers use the
// `PyDict_` functions, which need a real dict. The result is the live table, not a copy: writes
// through it change the history.
py::dict dict_field(py::handle self, const char* name) {
  py::object d = field(self, name);
  if (!PyDict_Check(d.ptr())) raise_type_error("A table of the record history was replaced");
  return py::reinterpret_borrow<py::dict>(d);
}

// ---------------------------------------------------------------------------
// Record

py::object record_emtpy(py::handle cls, py::handle history) {
  // No timestamp is passed, so the record gets the default 0 and counts as a promise until a
  // history saves it.
  return cls(history, py::dict());
}

// Shared by `__init__` and `reset`. Missing keys take defaults, and the export, rules and pattern
// objects are built anew each time, so a reference taken to one of them before a reset no longer
// belongs to the record.
void record_apply(py::handle self, py::handle data) {
  if (!is_mapping(data)) raise_type_error("Record Data Must Be a Mapping");
  set_field(self, "author", get_or(data, "author", text("")));
  set_field(self, "comment", get_or(data, "comment", text("")));
  set_field(self, "export", classes().export_settings.get()(get_or(data, "export", py::dict())));
  py::object rules = make_rule_list(get_or(data, "rules", py::list()));
  set_field(self, "rules", rules);
  py::object root = make_root();
  set_field(self, "pattern", root);
  // The pattern is loaded with the same rule list that the record now holds, so the rules have to
  // be built first.
  root.attr("load")(get_or(data, "pattern", py::list()), rules);
}

void record_init(py::handle self, py::handle history, py::handle data, py::handle timestamp) {
  set_field(self, "_history", history);
  self.attr("_apply")(data);
  // The baseline for `is_changed` and `reset` is read back from the built record, not taken from
  // the argument: defaults filled in for missing keys then do not count as edits. The deep copy
  // keeps later edits out of it.
  set_field(self, "_init_data", deepcopy(field(self, "data")));
  // Fractions are cut off, so 12.9 becomes 12; a value that int() refuses raises.
  PyObject* whole = PyNumber_Long(timestamp.ptr());
  if (!whole) throw py::error_already_set();
  set_field(self, "timestamp", py::reinterpret_steal<py::object>(whole));
}

// Only the content counts: records saved at different times, or belonging to different histories,
// are equal when their `data` is.
bool record_eq(py::handle self, py::handle other) {
  if (!is_instance(other, classes().record)) return false;
  return json_depth::equal(field(self, "data"), field(other, "data"));
}

// A promise is a record without a place in time yet: timestamp 0 gives true, 1700000000 gives
// false.
bool record_is_promise(py::handle self) {
  return compare(field(self, "timestamp"), py::int_(1), Py_LT);
}

// A promise is skipped, and the history's pointer setter in turn ignores a timestamp that its
// table does not hold.
void record_select(py::handle self) {
  if (truthy(self.attr("is_promise")())) return;
  py::setattr(field(self, "_history"), "pointer", field(self, "timestamp"));
}

// Compares timestamps, not objects, so a clone of the selected record also answers true. In a new
// history the pointer is 0, which a promise with timestamp 0 matches as well.
bool record_is_selected(py::handle self) {
  return equal(field(field(self, "_history"), "pointer"), field(self, "timestamp"));
}

bool record_is_changed(py::handle self) {
  return !json_depth::equal(field(self, "data"), field(self, "_init_data"));
}

// The pieces keep some stored values as they stand (a rule's type list), so
// they are built from a copy: later edits never reach the initial data.
void record_reset(py::handle self) {
  self.attr("_apply")(deepcopy(field(self, "_init_data")));
}

// The clone is built from the current `data`, unsaved edits included, and takes that state as its
// own baseline: it reports no changes even when this record does.
py::object record_clone(py::handle self) {
  return type_of(self)(field(self, "_history"), field(self, "data"), field(self, "timestamp"));
}

// The edits go into a copy that the history stores; they are dropped from
// this record only once the history took the copy. A save refused because
// another save of the same project runs keeps them and says so.
py::object record_save(py::handle self) {
  py::object copy = self.attr("clone")();
  // An exception from here skips the reset below, so this record keeps its edits.
  py::object saved = field(self, "_history").attr("save_record")(copy);
  if (!truthy(saved)) {
    log::warning(text("Record Not Saved: Another Save of This Project Is Running"));
    return status(false);
  }
  self.attr("reset")();
  return status(true);
}

void record_clear_author(py::handle self) {
  set_field(self, "author", text(""));
}
void record_clear_comment(py::handle self) {
  set_field(self, "comment", text(""));
}
// Turns the record back into a promise. The key under which a history may hold it stays as it is.
void record_clear_timestamp(py::handle self) {
  set_field(self, "timestamp", py::int_(0));
}

// Uses the same keys that `_apply` reads, so the result can be fed back to build an equal record.
// The timestamp is left out; in the stored form it is the record's key in the history.
py::object record_data(py::handle self) {
  py::dict d;
  d["export"] = field(field(self, "export"), "data");
  d["rules"] = field(field(self, "rules"), "data");
  d["pattern"] = field(field(self, "pattern"), "data");
  d["author"] = field(self, "author");
  d["comment"] = field(self, "comment");
  return std::move(d);
}

// ---------------------------------------------------------------------------
// Export settings

// `form`, or an empty form (the defaults) when `check` finds it of a shape that
// its load cannot read: that is logged, and the project stays usable.
py::object readable_or_default(py::handle form, void (*check)(py::handle)) {
  try {
    check(form);
    return py::reinterpret_borrow<py::object>(form);
  } catch (py::error_already_set& e) {
    // Only ordinary errors fall back to the defaults; KeyboardInterrupt and SystemExit pass
    // through.
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
    return py::dict();
  }
}

// A directory that is not text raises, whereas unreadable options or flags are replaced by their
// defaults.
void export_init(py::handle self, py::handle data) {
  if (!is_mapping(data)) raise_type_error("Export Data Must Be a Mapping");
  py::object directory = get_or(data, "directory", text("~"));
  if (!is_text(directory)) raise_type_error("Export Directory Must Be Text");
  set_field(self, "directory", directory);
  py::object options =
      readable_or_default(get_or(data, "options", py::dict()), check_export_options_form);
  // `set_options` empties and refills this table in place, so it must not be the caller's own.
  set_field(self, "_options", deepcopy(options));
  py::object flags_data =
      readable_or_default(get_or(data, "flags", py::dict()), check_export_flags_form);
  py::object flags = make_export_flags();
  set_field(self, "flags", flags);
  flags.attr("load")(flags_data);
}

py::object export_get_options(py::handle self) {
  return deepcopy(field(self, "_options"));
}

// Anything but an options object is ignored without an error. The values are deep copies, so later
// edits of `options` do not reach the record.
void export_set_options(py::handle self, py::handle options) {
  if (!is_export_options(options)) return;
  py::object data = field(options, "data");
  py::object held = field(self, "_options");
  // `PyDict_Clear` needs a real dict, so any other object held here is replaced by a new one
  // first.
  if (!PyDict_Check(held.ptr())) {
    held = py::dict();
    set_field(self, "_options", held);
  }
  PyDict_Clear(held.ptr());
  for (py::handle key : data) held[key] = deepcopy(data[key]);
}

// Options and flags are copied, so a caller that edits the result leaves the export settings
// alone.
py::object export_data(py::handle self) {
  py::dict d;
  d["directory"] = field(self, "directory");
  d["options"] = deepcopy(field(self, "_options"));
  d["flags"] = deepcopy(field(field(self, "flags"), "data"));
  return std::move(d);
}

// ---------------------------------------------------------------------------
// History

bool is_timestamp(py::handle value) {
  // Only numbers, text and bytes are handed to float(); other types answer false without a call.
  // "1700000000" and "12.5" pass and "abc" does not. "nan" and "inf" pass too, so true does not
  // promise a finite value.
  PyObject* f = PyNumber_Check(value.ptr()) || is_text(value) || PyBytes_Check(value.ptr())
                    ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), value.ptr())
                    : nullptr;
  if (f) {
    Py_DECREF(f);
    return true;
  }
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
  }
  return false;
}

// The whole second of a record key; raises for a key without a finite value.
py::object whole_second(py::handle key) {
  // Going through float() first lets text with a fraction work: "1700000000.9" gives 1700000000,
  // where int() on the text itself would raise.
  py::object f = py::reinterpret_steal<py::object>(
      PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), key.ptr()));
  if (!f) throw py::error_already_set();
  PyObject* whole = PyNumber_Long(f.ptr());
  if (!whole) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(whole);
}

// An unhashable key makes the lookup raise TypeError, which means not held here. Dict equality
// applies, so 12.0 finds the key 12.
bool history_holds(py::handle self, py::handle key) {
  int r = PyDict_Contains(dict_field(self, "_records").ptr(), key.ptr());
  if (r < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

py::list keys_newest_first(py::handle self) {
  py::list keys(py::reinterpret_steal<py::object>(PyDict_Keys(dict_field(self, "_records").ptr())));
  keys.attr("sort")(py::arg("reverse") = true);
  return keys;
}

// The edit toggle's constructor iterates this history at once, so `_records` must be in place
// before it is made.
void history_init(py::handle self, py::handle project_settings) {
  set_field(self, "_project_settings", project_settings);
  set_field(self, "_pointer", py::int_(0));
  set_field(self, "_records", py::dict());
  set_field(self, "_edit_toggle", classes().edit_toggle.get()(self));
  set_field(self, "_mutex_save", lib().lock.get()());
}

// Runs over a list made beforehand, so records may be saved or removed while a caller loops.
py::object history_iter(py::handle self) {
  py::dict records = dict_field(self, "_records");
  py::list out;
  for (py::handle key : keys_newest_first(self)) out.append(records[key]);
  return py::iter(out);
}

py::object history_pointer(py::handle self) {
  return field(self, "_pointer");
}

// A timestamp without a record is ignored, and the pointer keeps its former value.
void history_set_pointer(py::handle self, py::handle timestamp) {
  if (history_holds(self, timestamp)) set_field(self, "_pointer", timestamp);
}

py::object history_edit_toggle(py::handle self) {
  return field(self, "_edit_toggle");
}

// Empties the table in place and leaves the pointer alone; `load` sets a new one once the records
// are in.
void history_clear(py::handle self) {
  PyDict_Clear(dict_field(self, "_records").ptr());
  field(self, "_edit_toggle").attr("clear")();
}

// Keeps only the record the pointer names; when it names none, the table ends up empty. The keys
// are copied first because a dict must not shrink while it is iterated.
void history_bake(py::handle self) {
  py::dict records = dict_field(self, "_records");
  py::object pointer = field(self, "_pointer");
  py::list keys(py::reinterpret_steal<py::object>(PyDict_Keys(records.ptr())));
  for (py::handle key : keys) {
    if (!equal(key, pointer)) PyDict_DelItem(records.ptr(), key.ptr());
  }
  field(self, "_edit_toggle").attr("update")();
}

// Turns the stored selection into a whole second and accepts it only if such a record is loaded.
// The integer 1700000000, the float 1700000000.8 and the text "1700000000" all give 1700000000;
// the text "12.5" is no integer and leaves 0.
py::object history_get_pointer(py::handle self, py::handle file_data) {
  py::object candidate = get_or(file_data, "selected_record", py::none());
  py::object whole = py::int_(0);
  if (is_timestamp(candidate)) {
    PyObject* w = nullptr;
    if (PyLong_Check(candidate.ptr())) {
      w = PyNumber_Long(candidate.ptr());
    } else if (PyFloat_Check(candidate.ptr())) {
      // For a non-finite float `w` stays null with no error set, so the selection counts as
      // missing.
      if (std::isfinite(PyFloat_AS_DOUBLE(candidate.ptr()))) w = PyNumber_Long(candidate.ptr());
    } else if (is_text(candidate)) {
      w = PyLong_FromUnicodeObject(candidate.ptr(), 10);
    }
    if (w) {
      whole = py::reinterpret_steal<py::object>(w);
    } else if (PyErr_Occurred()) {
      // Not a whole number (12.5, 1e3): treated as a missing selection.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
  if (history_holds(self, whole)) return whole;
  py::dict records = dict_field(self, "_records");
  // Returns in its first pass: the fallback is the first key in insertion order, which after a
  // load is the file's order, not necessarily the newest record.
  for (py::handle key : records.attr("keys")()) return py::reinterpret_borrow<py::object>(key);
  return py::int_(0);
}

void history_load(py::handle self, py::handle file_data) {
  // Runs before the shape check, so a form whose records are no dict raises and leaves the history
  // empty.
  self.attr("clear")();
  py::object stored = get_or(file_data, "records", py::dict());
  if (!PyDict_Check(stored.ptr())) raise_type_error("Project Records Must Be a Mapping");
  py::dict records = dict_field(self, "_records");
  // A list of the items is taken first, because building a record runs Python code that could
  // change the dict.
  py::list items(py::reinterpret_steal<py::object>(PyDict_Items(stored.ptr())));
  for (py::handle item : items) {
    py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    if (!is_timestamp(key)) continue;
    py::object second = whole_second(key);
    // Key and timestamp are the same whole second, which `select` and `is_selected` rely on. Keys
    // that fall in one second, such as "12.2" and "12.7", share the entry 12, and the later one
    // stays.
    records[second] = classes().record.get()(self, value, second);
  }
  // The selection is checked against the loaded records, so it comes after the loop.
  set_field(self, "_pointer", self.attr("_get_pointer")(file_data));
  field(self, "_edit_toggle").attr("update")();
}

py::object history_get_record(py::handle self) {
  py::dict records = dict_field(self, "_records");
  py::object pointer = field(self, "_pointer");
  if (history_holds(self, pointer)) return records[pointer].attr("clone")();
  // The pointer can name a record that is gone, since `clear` does not touch it; the newest record
  // then stands in.
  py::list keys = keys_newest_first(self);
  if (PyList_GET_SIZE(keys.ptr()) > 0) return records[keys[0]].attr("clone")();
  return classes().record.get().attr("emtpy")(self);
}

void history_select_record(py::handle self, py::handle record) {
  py::dict records = dict_field(self, "_records");
  for (auto item : records) {
    // Identity rather than `==`, which would also match another record with the same content. A
    // record that is not in the table changes nothing.
    if (item.second.is(record)) {
      set_field(self, "_pointer", item.first);
      return;
    }
  }
}

// The histories whose save is under way, each with the thread that saves it.
// Read and changed only with the GIL held. A forked child has only the thread
// that forked: the save lock of a history that another thread was saving would
// stay held there for good, so the child gives each such history a new one.
struct Saving {
  // Borrowed: an entry exists only while `history_save_record` runs, and its caller keeps the
  // history alive.
  PyObject* history;
  unsigned long thread;
};

std::vector<Saving>& savings() {
  // Allocated once and not freed, so no static destructor takes it away at process exit.
  static auto* under_way = new std::vector<Saving>();
  return *under_way;
}

void renew_save_locks_in_child() {
  const unsigned long self = PyThread_get_thread_ident();
  std::vector<Saving> others;
  auto& all = savings();
  for (auto it = all.begin(); it != all.end();) {
    if (it->thread == self) {
      ++it;
    } else {
      others.push_back(*it);
      it = all.erase(it);
    }
  }
  // Done after the loop, since setting an attribute can run Python code that changes the list
  // being walked. The forking thread's own entry was kept: its save goes on in the child and
  // releases its lock itself.
  for (const Saving& s : others) set_field(s.history, "_mutex_save", lib().lock.get()());
}

// Registers the handler once, since `register_at_fork` offers no way to remove one. The flag is
// set last, so a failed registration is tried again at the next save.
void watch_forks() {
  static bool watched = false;  // under the GIL
  if (watched) return;
  rt::Params none;
  py::object renew = rt::make_function("_renew_save_locks", "History._renew_save_locks", none,
                                       rt::body(renew_save_locks_in_child), nullptr,
                                       py::handle());
  py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = renew);
  watched = true;
}

py::object history_save_record(py::handle self, py::handle record) {
  if (!is_instance(record, classes().record)) return status(false);
  watch_forks();
  py::object lock = field(self, "_mutex_save");
  // Does not wait: a second save of this history, even one started on the same thread by the
  // running save, gets the false status instead of a deadlock.
  if (!truthy(lock.attr("acquire")(false))) return status(false);
  savings().push_back({self.ptr(), PyThread_get_thread_ident()});
  // Ends the save on every way out, exceptions included. The entry is removed before the release,
  // because from then on another thread may save the same history and add its own.
  struct Release {
    py::handle self;
    py::handle lock;
    ~Release() {
      auto& all = savings();
      for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->history == self.ptr()) {
          all.erase(it);
          break;
        }
      }
      // A pending Python error is set aside around the call and restored after it. A failing
      // release is only reported, since a destructor must not throw.
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      PyObject* r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
      if (r) {
        Py_DECREF(r);
      } else {
        PyErr_WriteUnraisable(lock.ptr());
      }
      PyErr_Restore(t, v, tb);
    }
  } release{self, lock};
  py::object second = whole_second(now());
  set_field(record, "timestamp", second);
  // Stores the record object itself, which is why `Record.save` passes a clone. Saves at
  // 1700000000.2 and 1700000000.9 share the key 1700000000, so the later one replaces the earlier.
  dict_field(self, "_records")[second] = record;
  set_field(self, "_pointer", second);
  field(self, "_edit_toggle").attr("update")();
  // Comes last, so the document is saved with the new record and pointer in place. If it raises,
  // both stay in memory and the lock is still released.
  field(self, "_project_settings").attr("save")();
  return status(true);
}

bool history_is_timestamp(py::handle value) {
  return is_timestamp(value);
}

// Keys become text, such as "1700000000", which `load` turns back into whole seconds. Table order
// is kept.
py::object history_data(py::handle self) {
  py::dict d;
  for (auto item : dict_field(self, "_records")) {
    d[py::str(item.first)] = field(item.second, "data");
  }
  return std::move(d);
}

// ---------------------------------------------------------------------------
// Edit toggle

py::list entries(py::handle self) {
  py::object l = field(self, "_records");
  // The list functions of the C API used by the callers need a real list. What is returned is the
  // live one.
  if (!PyList_Check(l.ptr())) raise_type_error("The edit toggle lost its list");
  return py::reinterpret_borrow<py::list>(l);
}

void toggle_init(py::handle self, py::handle history) {
  set_field(self, "_history", history);
  set_field(self, "_current", py::none());
  set_field(self, "_records", py::list());
  // Clears and refills the list, so the members above must exist by now.
  self.attr("update")();
}

py::object toggle_iter(py::handle self) {
  return py::iter(entries(self));
}

// Without a current record each call makes a new empty one and does not keep it, so edits last
// only as long as the caller holds that object.
py::object toggle_current(py::handle self) {
  py::object current = field(self, "_current");
  if (!current.is_none()) return current;
  return classes().record.get().attr("emtpy")(field(self, "_history"));
}

py::object toggle_switch(py::handle self, py::handle index) {
  py::object current = field(self, "_current");
  // Leaving a saved record drops its unsaved edits, even when the index then proves out of range.
  // A promise is not reset, so its content survives switching away.
  if (!current.is_none() && !truthy(current.attr("is_promise")())) current.attr("reset")();
  py::list list = entries(self);
  py::int_ count(PyList_GET_SIZE(list.ptr()));
  // Positions count from the top; negative ones from the end, within the list.
  if (compare(index, count, Py_LT) && !compare(index, -count, Py_LT)) {
    // With three entries, indexes -3 to 2 are taken; 3 and -4 leave the current record as it was.
    set_field(self, "_current", list[index]);
  }
  return field(self, "_current");
}

void toggle_clear(py::handle self) {
  set_field(self, "_current", py::none());
  PyObject* l = entries(self).ptr();
  if (PyList_SetSlice(l, 0, PyList_GET_SIZE(l), nullptr) < 0) throw py::error_already_set();
}

// Rebuilds the list from the history, newest first, and makes the newest record current, whatever
// the pointer selects. A promise added earlier is dropped.
void toggle_update(py::handle self) {
  self.attr("clear")();
  py::list list = entries(self);
  for (py::handle record : field(self, "_history")) list.append(record);
  if (PyList_GET_SIZE(list.ptr()) > 0) set_field(self, "_current", list[0]);
}

void toggle_set_promise(py::handle self, py::handle record) {
  if (!is_instance(record, classes().record)) return;
  // Removes an earlier promise, so the list holds one at most. The new one goes to the front and
  // moves the saved records down: [b, a] becomes [promise, b, a].
  self.attr("update")();
  entries(self).insert(0, record);
  set_field(self, "_current", record);
}

}  // namespace

py::object make_record(py::handle history, py::handle data, py::handle timestamp) {
  return classes().record.get()(history, data, timestamp);
}

py::object make_history(py::handle document) {
  return classes().history.get()(document);
}

// Fills the class table that the functions above construct from, so no record or history can be
// made before it has run. Nested classes are finished before the class that contains them.
void declare_record(rt::Class& settings) {
  rt::Class c(settings, "Record");
  c.class_method("emtpy", {"cls", "history"}, record_emtpy);
  c.method("__init__", {"self", "history", "data", {"timestamp", py::int_(0)}}, record_init);
  c.method("__eq__", {"self", "other"}, record_eq);
  // `__init__` and `reset` call this through the object, so a subclass that overrides it changes
  // both.
  c.method("_apply", {"self", "data"}, record_apply);
  c.method("select", {"self"}, record_select);
  c.method("is_selected", {"self"}, record_is_selected);
  c.method("is_promise", {"self"}, record_is_promise);
  c.method("is_changed", {"self"}, record_is_changed);
  c.method("reset", {"self"}, record_reset);
  c.method("clone", {"self"}, record_clone);
  c.method("save", {"self"}, record_save);
  c.method("clear_author", {"self"}, record_clear_author);
  c.method("clear_comment", {"self"}, record_clear_comment);
  c.method("clear_timestamp", {"self"}, record_clear_timestamp);
  c.property("data", record_data);
  {
    rt::Class e(c, "Export");
    e.method("__init__", {"self", "data"}, export_init);
    e.method("get_options", {"self"}, export_get_options);
    e.method("set_options", {"self", "options"}, export_set_options);
    e.property("data", export_data);
    classes().export_settings.set(e.end());
  }
  {
    rt::Class h(c, "History");
    {
      rt::Class t(h, "EditToggle");
      t.method("__init__", {"self", "history"}, toggle_init);
      t.method("__iter__", {"self"}, toggle_iter);
      t.property("current", toggle_current);
      t.method("switch", {"self", "index"}, toggle_switch);
      t.method("clear", {"self"}, toggle_clear);
      t.method("update", {"self"}, toggle_update);
      t.method("set_promise", {"self", "record"}, toggle_set_promise);
      classes().edit_toggle.set(t.end());
    }
    h.method("__init__", {"self", "project_settings"}, history_init);
    h.method("__iter__", {"self"}, history_iter);
    h.property("pointer", history_pointer, "timestamp", history_set_pointer);
    h.property("edit_toggle", history_edit_toggle);
    h.method("clear", {"self"}, history_clear);
    h.method("bake", {"self"}, history_bake);
    h.method("load", {"self", "file_data"}, history_load);
    h.method("_get_pointer", {"self", "file_data"}, history_get_pointer);
    h.method("get_record", {"self"}, history_get_record);
    h.method("select_record", {"self", "record"}, history_select_record);
    h.method("save_record", {"self", "record"}, history_save_record);
    h.static_method("_is_timestamp", {"string"}, history_is_timestamp);
    h.property("data", history_data);
    classes().history.set(h.end());
  }
  classes().record.set(c.end());
}

}  // namespace core::project::detail
