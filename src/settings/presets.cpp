// `_Settings.Check.Presets`: named, saved check configurations kept sorted by
// name; `Presets.Set`, one preset and its record; `Presets.Editor`, the bridge
// between a checklist's bound configuration and a presets list.
#include "foundation/naming.h"
#include "settings/internal.h"

namespace core::settings::detail {

namespace {

// The list is fetched through the attribute on each call, since `presets_load` puts a new list
// object there. A reference kept across a load would still point at the old list.
py::object array_of(py::handle self) {
  return field(self, CORE_NAME("_array"));
}

// The first 16 hexadecimal digits of a new random UUID.
py::object new_stamp() {
  // `hex` is the 32-digit form without dashes, so the slice 0 to 16 keeps its first half.
  py::object hex = py::getattr(call(rt::library().uuid4.get()), CORE_NAME("hex"));
  return hex[py::slice(0, 16, 1)];
}

// Set

void set_init(py::handle self, py::handle presets, py::handle name, py::handle config,
              py::handle stamp, py::handle changed) {
  // The fields are written directly, not through the `name` and `config` properties. The setters
  // would overwrite `_changed` with the current time, and the name setter would also sort a list
  // that does not hold this set yet.
  set_field(self, CORE_NAME("_presets"), presets);
  set_field(self, CORE_NAME("_name"),
            is_text(name) ? py::reinterpret_borrow<py::object>(name) : py::str(""));
  set_field(self, CORE_NAME("_config"), config);
  // None means "not given": a new set gets a fresh stamp and the current time, while a loaded one
  // passes its stored values and keeps them.
  set_field(self, CORE_NAME("_stamp"),
            stamp.is_none() ? new_stamp() : py::reinterpret_borrow<py::object>(stamp));
  set_field(self, CORE_NAME("_changed"),
            changed.is_none() ? now() : py::reinterpret_borrow<py::object>(changed));
  set_field(self, CORE_NAME("applied"), py::bool_(false));
}

// Builds a set from one stored record, the inverse of `set_data`. A record without a stamp passes
// None on and so gets a new one, but a missing `changed` becomes 0.0 rather than None, so that an
// undated record does not look as if it had just been edited.
py::object set_load(py::handle cls, py::handle presets, py::handle data) {
  py::object name = get_or(data, CORE_NAME("name"), py::str(""));
  py::object config = call(classes().config.get(), get_or(data, CORE_NAME("list"), py::dict()));
  py::object stamp = get_or(data, CORE_NAME("stamp"), py::none());
  py::object changed = get_or(data, CORE_NAME("changed"), py::float_(0.0));
  return call(cls, presets, name, config, stamp, changed);
}

// Only the stamp counts: two sets with the same name and configuration but different stamps are
// unequal. Both stamps are compared in text form, so a stored number 12 equals the text "12".
bool set_eq(py::handle self, py::handle other) {
  if (!is_instance(other, classes().preset_set)) return false;
  py::str mine(field(self, CORE_NAME("stamp")));
  py::str theirs(field(other, CORE_NAME("stamp")));
  return same_or_equal(mine, theirs);
}

py::int_ set_len(py::handle self) {
  return py::int_(py::len(field(self, CORE_NAME("_config"))));
}

py::object set_stamp(py::handle self) {
  return field(self, CORE_NAME("_stamp"));
}

py::object set_name(py::handle self) {
  return field(self, CORE_NAME("_name"));
}

// An empty or non-text name is ignored without an error, leaving the name and the change time as
// they were. The text test must come first because `PyUnicode_GetLength` accepts only a str. An
// accepted name can move the set, so the owning list is sorted again.
void set_set_name(py::handle self, py::handle name) {
  if (!is_text(name) || PyUnicode_GetLength(name.ptr()) == 0) return;
  set_field(self, CORE_NAME("_name"), name);
  set_field(self, CORE_NAME("_changed"), now());
  field(self, CORE_NAME("_presets")).attr(CORE_NAME("sort"))();
}

py::object set_config(py::handle self) {
  return field(self, CORE_NAME("_config"));
}

// A value that is not a `Config` is ignored. The object is held as given, so callers that go on
// editing theirs pass a clone, as `editor_upload` does. The order depends on the name, so no sort
// follows.
void set_set_config(py::handle self, py::handle config) {
  if (!is_instance(config, classes().config)) return;
  set_field(self, CORE_NAME("_config"), config);
  set_field(self, CORE_NAME("_changed"), now());
}

// The space filter is applied only to the name in the record; the set keeps its own name
// unfiltered. The configuration goes under "list", the key `set_load` reads.
py::dict set_data(py::handle self) {
  py::dict record;
  record[CORE_NAME("stamp")] = field(self, CORE_NAME("stamp"));
  record[CORE_NAME("changed")] = field(self, CORE_NAME("_changed"));
  record[CORE_NAME("name")] = naming::space_filter(field(self, CORE_NAME("name")));
  record[CORE_NAME("list")] = field(field(self, CORE_NAME("config")), CORE_NAME("data"));
  return record;
}

// Editor

py::object bound_config(py::handle self) {
  // Read anew at each call, so the editor follows the checklist when another configuration is
  // bound to it. The result may be something other than a `Config`, which is why the callers test
  // it.
  return field(field(self, CORE_NAME("_check_list")), CORE_NAME("config"));
}

void editor_init(py::handle self, py::handle check_list, py::handle presets) {
  set_field(self, CORE_NAME("_check_list"), check_list);
  set_field(self, CORE_NAME("_presets"), presets);
}

py::object editor_names(py::handle self) {
  return field(field(self, CORE_NAME("_presets")), CORE_NAME("names"));
}

bool editor_config_loaded(py::handle self) {
  return is_instance(bound_config(self), classes().config);
}

// Saves the bound configuration as a new preset, or does nothing when none is bound. The clone
// keeps the preset apart from the object the checklist goes on editing. An empty name is turned
// down later, in `presets_add`.
void editor_create(py::handle self, py::handle name) {
  py::object config = bound_config(self);
  if (!is_instance(config, classes().config)) return;
  py::object copy = config.attr(CORE_NAME("clone"))();
  field(self, CORE_NAME("_presets")).attr(CORE_NAME("add"))(name, copy);
}

// Overwrites an existing preset with a clone of the bound configuration. The assignment goes
// through the `config` property, which also renews the preset's change time.
void editor_upload(py::handle self, py::handle preset) {
  py::object config = bound_config(self);
  if (!is_instance(config, classes().config)) return;
  set_field(preset, CORE_NAME("config"), config.attr(CORE_NAME("clone"))());
}

// The opposite direction of `editor_upload`: the preset's configuration is applied to the bound
// object, which stays the same object, and the checklist is then loaded from it. Loading first
// would show the values from before the change.
void editor_apply(py::handle self, py::handle preset) {
  py::object config = bound_config(self);
  if (!is_instance(config, classes().config)) return;
  config.attr(CORE_NAME("apply"))(field(preset, CORE_NAME("config")));
  field(self, CORE_NAME("_check_list")).attr(CORE_NAME("load"))(config);
}

void editor_erase(py::handle self, py::handle preset) {
  field(self, CORE_NAME("_presets")).attr(CORE_NAME("pop"))(preset);
}

// The bound value is passed on untested: when it is not a `Config`, `presets_sync_applied` clears
// the flag of every preset.
void editor_sync_applied(py::handle self) {
  field(self, CORE_NAME("_presets")).attr(CORE_NAME("sync_applied"))(bound_config(self));
}

// Presets

py::list presets_names(py::handle self) {
  py::list names;
  // The loop runs over a copy of the list, because reading `name` may run Python code that changes
  // the original.
  for (py::handle preset : to_list(array_of(self))) names.append(field(preset, CORE_NAME("name")));
  return names;
}

// Sorts the list in place with the shared name getter as key. Python's sort is stable, so presets
// with equal keys keep their relative order. `key` is a keyword-only argument of `list.sort`,
// hence the dictionary.
void presets_sort(py::handle self) {
  py::dict kwargs;
  kwargs[CORE_NAME("key")] = rt::library().name_getter.get();
  PyObject* sort = PyObject_GetAttr(array_of(self).ptr(), CORE_NAME("sort").ptr());
  if (!sort) throw py::error_already_set();
  py::object method = py::reinterpret_steal<py::object>(sort);
  PyObject* r = rt::call_object(method.ptr(), py::tuple().ptr(), kwargs.ptr());
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
}

// Replaces the whole content. The new list is set first, so anything but a list, such as None from
// the constructor's default or the empty mapping `state_init` passes, leaves no presets. Each item
// is loaded with `self` as its owner, which later renames need for sorting.
void presets_load(py::handle self, py::handle data) {
  set_field(self, CORE_NAME("_array"), py::list());
  if (PyList_Check(data.ptr())) {
    py::object loader = classes().preset_set.get().attr(CORE_NAME("load"));
    py::object array = array_of(self);
    for (py::handle item : to_list(data)) array.attr(CORE_NAME("append"))(loader(self, item));
  }
  presets_sort(self);
}

void presets_init(py::handle self, py::handle data) {
  presets_load(self, data);
}

py::object presets_iter(py::handle self) {
  return py::iter(array_of(self));
}

py::int_ presets_len(py::handle self) {
  return py::int_(py::len(array_of(self)));
}

// Marks each preset whose configuration is, or equals, `config`. Several may be marked at once if
// their configurations are equal, and the others are explicitly set to false so that no earlier
// mark survives.
void presets_sync_applied(py::handle self, py::handle config) {
  bool is_config = is_instance(config, classes().config);
  for (py::handle preset : to_list(array_of(self))) {
    bool applied = false;
    if (is_config) {
      py::object own = field(preset, CORE_NAME("config"));
      applied = is_instance(own, classes().config) && same_or_equal(config, own);
    }
    set_field(preset, CORE_NAME("applied"), py::bool_(applied));
  }
}

// A false name, such as an empty text, adds nothing. No stamp or time is passed, so the set's
// constructor creates both.
void presets_add(py::handle self, py::handle name, py::handle config) {
  if (!truthy(name)) return;
  py::object preset = call(classes().preset_set.get(), self, name, config);
  array_of(self).attr(CORE_NAME("append"))(preset);
  presets_sort(self);
}

// Sets are told apart by their stamp, but a hand-copied record brings its
// stamp along: the very set handed in goes first, and only a set the list does
// not hold stands for the first listed set with its stamp.
void presets_pop(py::handle self, py::handle preset) {
  py::object array = array_of(self);
  py::list listed = to_list(array);
  py::object found;
  for (py::handle item : listed) {
    // With A and B sharing a stamp, in that order, popping B by equality would take A; the
    // identity test finds B itself.
    if (item.ptr() == preset.ptr()) {
      found = py::reinterpret_borrow<py::object>(item);
      break;
    }
  }
  if (!found) {
    for (py::handle item : listed) {
      if (same_or_equal(item, preset)) {
        found = py::reinterpret_borrow<py::object>(item);
        break;
      }
    }
  }
  if (!found) return;
  // Comparing ran the sets' own code, which may have changed the list.
  Py_ssize_t index = 0;
  // The index is looked up by identity in a fresh copy, and a set that has gone in the meantime is
  // not removed twice. `list.remove` would not do here, since it compares by equality and could
  // take another set with the same stamp.
  for (py::handle item : to_list(array)) {
    if (item.ptr() == found.ptr()) {
      array.attr(CORE_NAME("pop"))(index);
      presets_sort(self);
      return;
    }
    ++index;
  }
}

py::list presets_data(py::handle self) {
  py::list records;
  for (py::handle preset : to_list(array_of(self))) {
    records.append(field(preset, CORE_NAME("data")));
  }
  return records;
}

void declare_set(rt::Class& presets) {
  rt::Class c(presets, "Set");
  c.class_method("load", {"cls", "presets", "data"}, set_load);
  c.method("__init__",
           {"self", "presets", "name", "config", {"stamp", py::none()}, {"changed", py::none()}},
           set_init);
  c.method("__eq__", {"self", "other"}, set_eq);
  c.method("__len__", {"self"}, set_len);
  c.property("stamp", set_stamp);
  c.property("name", set_name, "name", set_set_name);
  c.property("config", set_config, "config", set_set_config);
  c.property("data", set_data);
  // The finished class is kept here because `presets_load`, `presets_add` and `set_eq` look it up
  // when they run.
  classes().preset_set.set(c.end());
}

void declare_editor(rt::Class& presets) {
  rt::Class c(presets, "Editor");
  c.property("names", editor_names);
  c.method("__init__", {"self", "check_list", "presets"}, editor_init);
  c.method("_config_loaded", {"self"}, editor_config_loaded);
  c.method("create", {"self", "name"}, editor_create);
  c.method("upload", {"self", "preset"}, editor_upload);
  c.method("apply", {"self", "preset"}, editor_apply);
  c.method("erase", {"self", "preset"}, editor_erase);
  c.method("sync_applied", {"self"}, editor_sync_applied);
  classes().editor.set(c.end());
}

}  // namespace

// `Set` and `Editor` are declared inside the open `Presets` class and so become its members; `end`
// closes it after them.
void declare_presets(rt::Class& check) {
  rt::Class c(check, "Presets");
  declare_set(c);
  declare_editor(c);
  c.property("names", presets_names);
  c.method("__init__", {"self", {"data", py::none()}}, presets_init);
  c.method("__iter__", {"self"}, presets_iter);
  c.method("__len__", {"self"}, presets_len);
  c.method("sync_applied", {"self", "config"}, presets_sync_applied);
  c.method("_load", {"self", "data"}, presets_load);
  c.method("add", {"self", "name", "config"}, presets_add);
  c.method("pop", {"self", "preset"}, presets_pop);
  c.method("sort", {"self"}, presets_sort);
  c.property("data", presets_data);
  classes().presets.set(c.end());
}

}  // namespace core::settings::detail
