// `_Settings.Check`, one check's configuration entry, and
// `_Settings.Check.Config`, the table of entries with its stored form: one
// record per enabled check, {"enabled", "opened", "parameters"}.
#include "foundation/log.h"
#include "settings/internal.h"
#include "settings/settings.h"

namespace core::settings {

namespace detail {

namespace {

// _Settings.Check

void entry_init(py::handle self, py::handle class_id, py::handle enabled, py::handle opened,
                py::handle parameters) {
  set_field(self, CORE_NAME("class_id"), class_id);
  set_field(self, CORE_NAME("enabled"), enabled);
  set_field(self, CORE_NAME("opened"), opened);
  set_field(self, CORE_NAME("parameters"), parameters);
}

py::object entry_empty(py::handle cls, py::handle class_id) {
  return call(cls, class_id, py::bool_(false), py::bool_(false), py::dict());
}

// `class_id` is left out because the table that holds the entry stores it as the key. The
// parameters are copied deeply so that later edits to the live entry do not reach a form already
// handed out.
py::dict entry_data(py::handle self) {
  py::dict record;
  record[CORE_NAME("enabled")] = field(self, CORE_NAME("enabled"));
  record[CORE_NAME("opened")] = field(self, CORE_NAME("opened"));
  record[CORE_NAME("parameters")] = deepcopy(field(self, CORE_NAME("parameters")));
  return record;
}

// _Settings.Check.Config

py::object table_of(py::handle self) {
  return field(self, CORE_NAME("_table"));
}

// Fills in whatever a stored record lacks: {} becomes a disabled, closed entry without parameters,
// and {"enabled": True} an enabled, closed one. Values that are present are taken as they are.
py::object make_entry(py::handle class_id, py::handle record) {
  py::object enabled = get_or(record, CORE_NAME("enabled"), py::bool_(false));
  py::object opened = get_or(record, CORE_NAME("opened"), py::bool_(false));
  py::object parameters = get_or(record, CORE_NAME("parameters"), py::list());
  return call(classes().check.get(), class_id, enabled, opened, parameters);
}

// Replaces the contents and keeps the same dict object. The old entries go before the new ones are
// read, so `table` must not be the held dict itself, or there would be nothing left to load.
void config_load(py::handle self, py::handle table) {
  py::object held = table_of(self);
  held.attr(CORE_NAME("clear"))();
  py::object items = table.attr(CORE_NAME("items"))();
  for (py::handle item : items) {
    py::object pair = py::reinterpret_borrow<py::object>(item);
    py::object class_id = pair[py::int_(0)];
    py::object record = pair[py::int_(1)];
    held[class_id] = make_entry(class_id, record);
  }
}

void config_init(py::handle self, py::handle table) {
  // The empty dict has to be in place first, because `config_load` fetches it from the object to
  // clear and fill it.
  set_field(self, CORE_NAME("_table"), py::dict());
  config_load(self, table);
}

py::object config_empty(py::handle cls) {
  return call(cls, py::dict());
}

// Disabled entries are skipped, so with A enabled and B disabled the form is {"A": {...}}. Clone,
// apply, equality and the empty test all build on this, and so none of them sees disabled entries.
py::dict config_data_of(py::handle self) {
  py::dict form;
  py::object items = table_of(self).attr(CORE_NAME("items"))();
  for (py::handle item : items) {
    py::object pair = py::reinterpret_borrow<py::object>(item);
    py::object entry = pair[py::int_(1)];
    if (truthy(field(entry, CORE_NAME("enabled")))) {
      form[pair[py::int_(0)]] = field(entry, CORE_NAME("data"));
    }
  }
  return form;
}

// Not the same as a length of zero: after get("A", force=True) on an empty config the length is 1,
// yet this is still true, as the new entry is disabled.
bool config_is_empty(py::handle self) {
  return py::len(config_data_of(self)) == 0;
}

// Compares stored forms, so two configs that differ only in disabled entries are equal. A value
// that is not a Config gives false rather than an error.
bool config_eq(py::handle self, py::handle other) {
  if (!is_instance(other, classes().config)) return false;
  py::object theirs = field(other, CORE_NAME("data"));
  py::object mine = config_data_of(self);
  return theirs.is(mine) || json_depth::equal(theirs, mine);
}

// Yields the entries, not their ids as a dict would, and includes the disabled ones.
py::object config_iter(py::handle self) {
  return py::iter(table_of(self).attr(CORE_NAME("values"))());
}

py::int_ config_len(py::handle self) {
  return py::int_(py::len(table_of(self)));
}

// Keeps the named ids and removes the rest: A, B, C masked with A and D leaves A, and the unknown
// D is ignored. With no ids given the table ends up empty.
void config_mask_ids(py::handle self, py::handle class_ids) {
  py::object held = table_of(self);
  // The keys are copied to a list first, since a dict must not change size while it is being
  // iterated.
  py::list keys(held.attr(CORE_NAME("keys"))());
  for (py::handle key : keys) {
    int kept = PySequence_Contains(class_ids.ptr(), key.ptr());
    if (kept < 0) throw py::error_already_set();
    if (!kept) held.attr(CORE_NAME("pop"))(key);
  }
}

// The clone shares no parameters with the source, because the form holds deep copies. It is made
// from the registered class, even when `self` is of a subclass.
py::object config_clone_of(py::handle self) {
  return call(classes().config.get(), config_data_of(self));
}

void config_apply_of(py::handle self, py::handle config) {
  // The form is complete before `config_load` clears the table, so applying a config to itself
  // works and merely drops its disabled entries.
  py::object form = field(config, CORE_NAME("data"));
  config_load(self, form);
}

// Returns the live entry, so changes made to it are changes to the table. Only a missing id with
// `force` set adds one, and a second call then finds that same entry.
py::object config_get_of(py::handle self, py::handle class_id, py::handle force) {
  py::object held = table_of(self);
  int present = PySequence_Contains(held.ptr(), class_id.ptr());
  if (present < 0) throw py::error_already_set();
  if (present) return held[class_id];
  if (!truthy(force)) return py::none();
  py::object entry = classes().check.get().attr(CORE_NAME("empty"))(class_id);
  held[class_id] = entry;
  return entry;
}

}  // namespace

void declare_check_entry(rt::Class& c) {
  c.method("__init__", {"self", "class_id", "enabled", "opened", "parameters"}, entry_init);
  c.class_method("empty", {"cls", "class_id"}, entry_empty);
  c.property("data", entry_data);
}

void declare_config(rt::Class& check) {
  rt::Class c(check, "Config");
  c.class_method("empty", {"cls"}, config_empty);
  c.method("is_empty", {"self"}, config_is_empty);
  c.method("__init__", {"self", "table"}, config_init);
  c.method("__eq__", {"self", "other"}, config_eq);
  c.method("__iter__", {"self"}, config_iter);
  c.method("__len__", {"self"}, config_len);
  c.method("_load", {"self", "table"}, config_load);
  // The star gathers the positional arguments, so `config_mask_ids` receives all ids as one
  // sequence.
  c.method("mask", {"self", "*class_id"}, config_mask_ids);
  c.method("clone", {"self"}, config_clone_of);
  c.method("apply", {"self", "config"}, config_apply_of);
  c.property("data", config_data_of);
  c.method("get", {"self", "class_id", {"force", py::bool_(false)}}, config_get_of);
  classes().config.set(c.end());
}

// Repairs the outer shape of a stored form so that `make_config` can load it: {"A": {...}, "B": 3}
// becomes {"A": {...}, "B": {}}. Each misfit is logged and none is raised. The fields inside a
// record are not checked.
py::dict sane_config_form(py::handle form, const char* what) {
  py::dict sane;
  if (!PyDict_Check(form.ptr())) {
    log_wrong_shape(std::string(what) + " is not an object");
    return sane;
  }
  py::list items = py::reinterpret_steal<py::list>(PyDict_Items(form.ptr()));
  if (!items) throw py::error_already_set();
  for (py::handle item : items) {
    // Borrowed references, valid as long as `items` keeps the pairs alive.
    py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    if (PyDict_Check(value.ptr())) {
      sane[key] = value;
    } else {
      log_wrong_shape(std::string("a record of ") + what + " is not an object");
      // The key is kept with an empty record, which loads as a disabled entry.
      sane[key] = py::dict();
    }
  }
  return sane;
}

}  // namespace detail

// A form of the wrong shape gives an empty config and a log line; `what` names the form in that
// line.
py::object config_from_stored(py::handle form, const char* what) {
  return make_config(detail::sane_config_form(form, what));
}

}  // namespace core::settings
