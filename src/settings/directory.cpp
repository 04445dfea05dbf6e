// `_Settings.Check.Directory`, a check folder held as its normalised absolute
// path text, and `_Settings.Check.Directory.List`, the folders in search order,
// which admits only existing folders that are not listed yet.
#include "foundation/log.h"
#include "settings/internal.h"

namespace core::settings::detail {

namespace {

py::handle list_type() {
  return reinterpret_cast<PyObject*>(&PyList_Type);
}
py::handle str_type() {
  return reinterpret_cast<PyObject*>(&PyUnicode_Type);
}

// Directory

py::object normalised(py::handle path) {
  // Relative paths are resolved against the current directory at this moment: "a/../checks" in
  // /work becomes "/work/checks". A bytes path stays bytes through abspath, hence the decoding
  // that follows.
  py::object absolute = call(cached().abspath.get(), path);
  if (!is_text(absolute)) absolute = call(cached().fsdecode.get(), absolute);
  return call(rt::library().normpath.get(), absolute);
}

py::object directory_new(py::handle cls, py::handle name, py::handle path, py::handle enable,
                         py::handle locked) {
  py::object text = normalised(path);
  // A str cannot be changed once made, so the path text has to go in through `__new__`; the other
  // values are attached afterwards. Passing `cls` on keeps subclasses working.
  py::object self = str_type().attr(CORE_NAME("__new__"))(cls, text);
  set_field(self, CORE_NAME("_name"), name);
  set_field(self, CORE_NAME("_enabled"), enable);
  set_field(self, CORE_NAME("_locked"), locked);
  return self;
}

py::object directory_name(py::handle self) {
  return field(self, CORE_NAME("_name"));
}
py::object directory_enabled(py::handle self) {
  return field(self, CORE_NAME("_enabled"));
}
// Anything but a real bool is ignored without an error, so assigning 1 or None leaves the old
// value. `list_register` relies on this.
void directory_set_enabled(py::handle self, py::handle enabled) {
  if (PyBool_Check(enabled.ptr())) set_field(self, CORE_NAME("_enabled"), enabled);
}
py::object directory_locked(py::handle self) {
  return field(self, CORE_NAME("_locked"));
}

// The plain text of a text value (a directory's path).
py::object plain_text(py::handle value) {
  PyObject* text = PyUnicode_FromObject(value.ptr());
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// The locked flag is not part of the record, so a folder restored from it comes back unlocked.
py::dict directory_data(py::handle self) {
  py::dict record;
  record[CORE_NAME("name")] = field(self, CORE_NAME("name"));
  record[CORE_NAME("path")] = plain_text(self);
  record[CORE_NAME("enabled")] = field(self, CORE_NAME("enabled"));
  return record;
}

// Two listed values name the same folder: the same object, or equal texts.
bool same_folder(py::handle a, py::handle b) {
  if (a.ptr() == b.ptr()) return true;
  if (!is_text(a) || !is_text(b)) return false;
  return PyUnicode_Compare(a.ptr(), b.ptr()) == 0 && !PyErr_Occurred();
}

bool listed_in(py::handle sequence, py::handle directory) {
  for (py::handle item : sequence) {
    if (same_folder(item, directory)) return true;
  }
  return false;
}

// Directory.List

bool list_is_approved(py::handle self, py::handle directory) {
  if (!is_instance(directory, classes().directory)) return false;
  if (!truthy(call(rt::library().exists.get(), directory))) return false;
  if (!truthy(call(cached().isdir.get(), directory))) return false;
  return !listed_in(to_list(self), directory);
}

// Asks through the Python attribute, so a subclass that overrides `_is_approved` decides for
// append, insert and extend alike.
bool approved(py::handle self, py::handle directory) {
  return truthy(self.attr(CORE_NAME("_is_approved"))(directory));
}

void list_append(py::handle self, py::handle directory) {
  // The base list's own append is called with `self`; self.append would lead straight back here
  // without end. A refused folder is dropped silently.
  if (approved(self, directory)) list_type().attr(CORE_NAME("append"))(self, directory);
}

void list_insert(py::handle self, py::handle index, py::handle directory) {
  if (approved(self, directory)) list_type().attr(CORE_NAME("insert"))(self, index, directory);
}

void list_extend(py::handle self, py::handle directories) {
  py::list kept;
  for (py::handle directory : directories) {
    // Nothing joins the list until the loop is over, so `_is_approved` cannot see repeats within
    // the batch. The second test does: extending an empty list with the same folder twice adds it
    // once.
    if (approved(self, directory) && !listed_in(kept, directory)) kept.append(directory);
  }
  list_type().attr(CORE_NAME("extend"))(self, kept);
}

void list_register(py::handle self, py::handle name, py::handle path, py::handle enable) {
  // An empty path must stop here, because abspath turns "" into the current directory, which would
  // then be listed as a check folder.
  if (is_text(path) && PyUnicode_GetLength(path.ptr()) == 0) {
    log::warning(py::str("Check Directory Without Path Ignored: {}").format(name));
    return;
  }
  py::object directory = call(classes().directory.get(), name, path);
  // Set through the property instead of the constructor, which takes any value. A stored "no" is
  // thus ignored and the folder keeps the default, enabled.
  set_field(directory, CORE_NAME("enabled"), enable);
  self.attr(CORE_NAME("append"))(directory);
}

void list_init(py::handle self, py::handle data) {
  require_list(self);
  // Empties the list, so calling `__init__` again starts afresh instead of adding to the old
  // folders.
  if (PyList_SetSlice(self.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
  // Must exist before `data` is read, as `list_data` looks at it even when nothing was ever
  // embedded.
  set_field(self, CORE_NAME("_embedded"), py::none());
  for (py::handle record : data) {
    py::object name = get_or(record, CORE_NAME("name"), py::str(""));
    // A record without a path gets "", which `register` skips with a warning, so one incomplete
    // record does not stop the rest from loading.
    py::object path = get_or(record, CORE_NAME("path"), py::str(""));
    py::object enable = get_or(record, CORE_NAME("enabled"), py::bool_(true));
    self.attr(CORE_NAME("register"))(name, path, enable);
  }
}

// Builds a new list and passes both sides through `extend`, so shared folders appear once, at
// their place in the left list, and folders gone from disk are left out. If `other` is not a
// Directory.List, the result holds the left side only.
py::object list_add(py::handle self, py::handle other) {
  py::object sum = call(classes().directory_list.get(), py::list());
  sum.attr(CORE_NAME("extend"))(to_list(self));
  if (is_instance(other, classes().directory_list)) {
    sum.attr(CORE_NAME("extend"))(to_list(other));
  }
  return sum;
}

void list_embed(py::handle self, py::handle module) {
  if (!is_instance(module, cached().module_type)) return;
  // Built-in modules have no `__file__` and namespace packages may have None; both end in the
  // warning below.
  py::object file = py::getattr(module, CORE_NAME("__file__"), py::none());
  if (!is_text(file)) {
    log::warning(std::string_view("Checks Module Without File Location Ignored"));
    return;
  }
  py::object folder = call(rt::library().dirname.get(), file);
  py::object entry =
      call(classes().directory.get(), py::str("Default"), folder, py::bool_(true), py::bool_(true));
  // Recorded before the append and whether or not that succeeds. If the folder is already listed,
  // no second entry is added, but the remembered one still marks that path for `list_data` to
  // leave out.
  set_field(self, CORE_NAME("_embedded"), entry);
  self.attr(CORE_NAME("append"))(entry);
}

// Gives the records that `__init__` takes back, without the embedded folder. That one is
// recognised by its path text, so with "/p/checks" embedded, any entry with this path is skipped;
// `embed` has to be called again after a reload.
py::list list_data(py::handle self) {
  py::object embedded = field(self, CORE_NAME("_embedded"));
  py::list records;
  for (py::handle entry : to_list(self)) {
    if (!embedded.is_none()) {
      bool same = (is_text(entry) && is_text(embedded))
                      ? PyUnicode_Compare(entry.ptr(), embedded.ptr()) == 0
                      : same_or_equal(entry, embedded);
      // PyUnicode_Compare returns -1 for "less" as well as for failure, so only the error
      // indicator tells the two apart.
      if (PyErr_Occurred()) throw py::error_already_set();
      if (same) continue;
    }
    records.append(field(entry, CORE_NAME("data")));
  }
  return records;
}

}  // namespace

void declare_directory(rt::Class& check) {
  // With str as its base, a Directory can be passed directly to the path functions used above.
  rt::Class c(check, "Directory", nullptr, str_type());
  c.constructor({"cls", "name", "path", {"enable", py::bool_(true)}, {"locked", py::bool_(false)}},
                directory_new);
  c.property("name", directory_name);
  c.property("enabled", directory_enabled, "enabled", directory_set_enabled);
  c.property("locked", directory_locked);
  c.property("data", directory_data);
  {
    rt::Class l(c, "List", nullptr, list_type());
    l.property("data", list_data);
    l.method("__init__", {"self", "data"}, list_init);
    l.method("__add__", {"self", "other"}, list_add);
    l.method("embed", {"self", "module"}, list_embed);
    l.method("register", {"self", "name", "path", {"enable", py::bool_(true)}}, list_register);
    l.method("insert", {"self", "index", "directory"}, list_insert);
    l.method("append", {"self", "directory"}, list_append);
    l.method("_is_approved", {"self", "directory"}, list_is_approved);
    l.method("extend", {"self", "directories"}, list_extend);
    classes().directory_list.set(l.end());
  }
  classes().directory.set(c.end());
}

}  // namespace core::settings::detail
