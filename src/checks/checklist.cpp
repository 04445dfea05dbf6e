// `Check._List`: the rows of the listed check classes, grouped into categories,
// bound to a per-check configuration, with a preset editor.
#include "checks/internal.h"
#include "settings/settings.h"

namespace core::checks::detail {

namespace {

// Turns check classes into rows that can be switched on, configured, filtered and stored.
// list_init makes one Control per class, groups the rows, binds the configuration and then makes
// the preset editor. A row works on its own values: load copies a configuration entry into them
// and remembers that entry, save writes them back to it, and clear resets them and lets go of it.
// The list's load, save and clear pass the call on to each row.
rt::Held g_filter, g_enabled_of;  // builtins.filter, operator.attrgetter("enabled")

py::object rows_of(py::handle self) {
  return field(self, CORE_NAME("_controls"));
}

// Control

void control_init(py::handle self, py::handle cls) {
  set_field(self, CORE_NAME("name"), field(cls, CORE_NAME("short_name")));
  set_field(self, CORE_NAME("check"), cls);
  set_field(self, CORE_NAME("parameters"), cls.attr(CORE_NAME("parameters"))());
  set_field(self, CORE_NAME("enabled"), Py_False);
  set_field(self, CORE_NAME("opened"), Py_False);
  // None marks a row that is not bound to a configuration entry; control_save does nothing until
  // control_load sets one.
  set_field(self, CORE_NAME("_state"), Py_None);
}

py::object control_description(py::handle self) {
  return field(field(self, CORE_NAME("check")), CORE_NAME("description"));
}

void control_load(py::handle self, py::handle state) {
  set_field(self, CORE_NAME("opened"), field(state, CORE_NAME("opened")));
  set_field(self, CORE_NAME("enabled"), field(state, CORE_NAME("enabled")));
  py::object block = field(self, CORE_NAME("parameters"));
  // Looked up outside the try, so a block without a `load` method raises instead of being taken
  // for bad stored data.
  py::object load = block.attr(CORE_NAME("load"));
  try {
    load(field(state, CORE_NAME("parameters")));
  } catch (py::error_already_set& e) {
    // Stored parameter data of the wrong shape: the check's defaults stand in.
    if (!e.matches(PyExc_Exception)) throw;
    log_caught(e.value());
    // Only the row's block changes here; the entry keeps its old data until the next save writes
    // over it.
    load(py::list());
  }
  // Bound last, so a load that throws leaves the row tied to its earlier entry.
  set_field(self, CORE_NAME("_state"), state);
}

void control_save(py::handle self) {
  py::object state = field(self, CORE_NAME("_state"));
  if (state.is_none()) return;
  py::object enabled = field(self, CORE_NAME("enabled"));
  set_field(state, CORE_NAME("enabled"), enabled);
  py::object block = field(self, CORE_NAME("parameters"));
  // A disabled row is stored closed and with default parameters. With enabled false and opened
  // true, the entry gets opened false and the defaults, while the row keeps its edited values in
  // memory.
  if (truthy(enabled)) {
    set_field(state, CORE_NAME("opened"), field(self, CORE_NAME("opened")));
    set_field(state, CORE_NAME("parameters"), field(block, CORE_NAME("data")));
  } else {
    set_field(state, CORE_NAME("opened"), Py_False);
    set_field(state, CORE_NAME("parameters"), field(block, CORE_NAME("defaults")));
  }
}

void control_clear(py::handle self) {
  // Only the tie is dropped: the entry's values are not written here, and a later save leaves them
  // alone until the row is loaded again.
  set_field(self, CORE_NAME("_state"), Py_None);
  field(self, CORE_NAME("parameters")).attr(CORE_NAME("reset"))();
  set_field(self, CORE_NAME("enabled"), Py_False);
  set_field(self, CORE_NAME("opened"), Py_False);
}

// Category

void category_init(py::handle self, py::handle name) {
  set_field(self, CORE_NAME("name"), name);
  set_field(self, CORE_NAME("_array"), py::list());
}

py::object category_iter(py::handle self) {
  return py::iter(field(self, CORE_NAME("_array")));
}

void category_add(py::handle self, py::handle control) {
  field(self, CORE_NAME("_array")).attr(CORE_NAME("append"))(control);
}

// _List

void list_init(py::handle self, py::handle classes_, py::handle presets, py::handle config) {
  py::list rows;
  for (py::handle cls : classes_) rows.append(classes().control.get()(cls));
  set_field(self, CORE_NAME("_controls"), rows);
  // Needs `_controls`, so it comes after the rows are stored.
  self.attr(CORE_NAME("_build_categories"))();
  // Set before the load, which returns early when `config` is not a configuration; the `config`
  // property then gives None.
  set_field(self, CORE_NAME("_config"), Py_None);
  self.attr(CORE_NAME("load"))(config);
  py::object list = settings::is_presets(presets) ? py::reinterpret_borrow<py::object>(presets)
                                                  : settings::make_presets();
  // Made last, because the editor receives this list and should find its rows and configuration in
  // place.
  set_field(self, CORE_NAME("_preset_editor"), settings::make_editor(self, list));
}

// Categories keep the order in which their first row appears, and rows keep list order inside
// them. Checks with "Mesh", "Lod" and "mesh" give two categories, "mesh" with two rows and then
// "lod" with one.
void list_build_categories(py::handle self) {
  py::list categories;
  py::dict by_name;
  for (py::handle row : rows_of(self)) {
    py::object name =
        field(field(row, CORE_NAME("check")), CORE_NAME("category")).attr(CORE_NAME("lower"))();
    py::object category = by_name.attr(CORE_NAME("get"))(name);
    if (category.is_none()) {
      category = classes().category.get()(name);
      by_name[name] = category;
      categories.append(category);
    }
    category.attr(CORE_NAME("add"))(row);
  }
  set_field(self, CORE_NAME("_categories"), categories);
}

py::object list_categories(py::handle self) {
  return py::iter(field(self, CORE_NAME("_categories")));
}

py::object list_config(py::handle self) {
  return field(self, CORE_NAME("_config"));
}

py::object list_preset(py::handle self) {
  return field(self, CORE_NAME("_preset_editor"));
}

py::object list_iter(py::handle self) {
  return self.attr(CORE_NAME("iterator"))();
}

py::object list_iterator(py::handle self, py::handle enabled) {
  // The rows as they are now; `enabled` is read when the walk reaches a row.
  PyObject* taken = PySequence_List(rows_of(self).ptr());
  if (!taken) throw py::error_already_set();
  py::object rows = py::reinterpret_steal<py::object>(taken);
  if (!truthy(enabled)) return py::iter(rows);
  // filter is lazy: if B is disabled while the caller is still handling A, B is skipped.
  return g_filter.get()(g_enabled_of.get(), rows);
}

// Stops at the first enabled row; a list without rows counts as empty too.
py::object list_is_empty(py::handle self) {
  for (py::handle row : rows_of(self)) {
    if (truthy(field(row, CORE_NAME("enabled")))) return py::bool_(false);
  }
  return py::bool_(true);
}

// `enabled` false means no filter, not the disabled rows, while `scene_oriented` must match
// exactly. With A enabled and B disabled, both scene oriented, and C enabled but not, get(false,
// true) gives A and B, get(true, true) gives A, and get(true, false) gives C.
py::object list_get(py::handle self, py::handle enabled, py::handle scene_oriented) {
  py::list chosen;
  for (py::handle row : self.attr(CORE_NAME("iterator"))(enabled)) {
    py::object kind = field(field(row, CORE_NAME("check")), CORE_NAME("scene_oriented"));
    if (equal(kind, scene_oriented)) chosen.append(row);
  }
  return chosen;
}

// Binding keeps the configuration's entries of checks that are not listed this
// time (a folder switched off, a module that failed to import): they stay out
// of sight and are stored again unchanged.
void list_load(py::handle self, py::handle config) {
  // Anything but a configuration is ignored, and an earlier binding stays as it was.
  if (!settings::is_config(config)) return;
  set_field(self, CORE_NAME("_config"), config);
  for (py::handle row : rows_of(self)) {
    py::object class_id = field(field(row, CORE_NAME("check")), CORE_NAME("class_id"));
    // Entries are found by class id, so the order of the rows does not matter.
    row.attr(CORE_NAME("load"))(settings::config_get(config, class_id, true));
  }
}

// Rows write into the entries they were bound to; unbound rows skip themselves.
void list_save(py::handle self) {
  for (py::handle row : rows_of(self)) row.attr(CORE_NAME("save"))();
}

// `_config` stays set, so the `config` property still returns it, but the rows need a new load
// before save has an effect.
void list_clear(py::handle self) {
  for (py::handle row : rows_of(self)) row.attr(CORE_NAME("clear"))();
}

}  // namespace

void declare_list(rt::Class& check) {
  // Fetched once at declaration, so list_iterator needs no import on each call.
  g_filter.set(py::module_::import("builtins").attr("filter"));
  g_enabled_of.set(py::module_::import("operator").attr("attrgetter")("enabled"));
  rt::Class l(check, "_List");
  l.property("categories", list_categories);
  l.property("config", list_config);
  l.property("preset", list_preset);
  l.method("__init__", {"self", "classes", {"presets", py::none()}, {"config", py::none()}},
           list_init);
  l.method("__iter__", {"self"}, list_iter);
  // The default is false here, so plain iteration over the list gives disabled rows too, while
  // `get` starts from the enabled ones.
  l.method("iterator", {"self", {"enabled", py::bool_(false)}}, list_iterator);
  l.method("is_empty", {"self"}, list_is_empty);
  l.method("get", {"self", {"enabled", py::bool_(true)}, {"scene_oriented", py::bool_(false)}},
           list_get);
  l.method("load", {"self", "config"}, list_load);
  l.method("save", {"self"}, list_save);
  l.method("clear", {"self"}, list_clear);
  {
    // The nested classes are declared while `l` is still open; list_init and list_build_categories
    // later take them from the Classes record.
    rt::Class c(l, "Control");
    c.method("__init__", {"self", "_class"}, control_init);
    c.property("description", control_description);
    c.method("load", {"self", "state"}, control_load);
    c.method("save", {"self"}, control_save);
    c.method("clear", {"self"}, control_clear);
    classes().control.set(c.end());
  }
  {
    rt::Class c(l, "Category");
    c.method("__init__", {"self", "name"}, category_init);
    c.method("__iter__", {"self"}, category_iter);
    c.method("add", {"self", "control"}, category_add);
    classes().category.set(c.end());
  }
  l.method("_build_categories", {"self"}, list_build_categories);
  classes().list.set(l.end());
}

}  // namespace core::checks::detail
