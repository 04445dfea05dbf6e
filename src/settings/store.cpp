// `_Settings`: the settings store over the settings file (its reading, writing
// and version test), the "export" and "workspace" sections, name approval, and
// the namespace's declaration.
#include "core/surface.h"
#include "foundation/environment.h"
#include "foundation/file.h"
#include "foundation/log.h"
#include "foundation/naming.h"
#include "foundation/text.h"
#include "settings/internal.h"
#include "settings/settings.h"

namespace core {

namespace settings::detail {

namespace {

constexpr int kVersion = 4;

// The filter names of `Constants.Name.Filter`, read once at load.
struct Filters {
  rt::Held latin, en_ru, empty, space, ghost;
};
Filters& filters() {
  static Filters* const held = new Filters();  // lives for the process
  return *held;
}

// Workspace and Export

void workspace_init(py::handle self, py::handle data) {
  set_field(self, CORE_NAME("project"), get_or(data, CORE_NAME("project"), py::str("")));
  set_field(self, CORE_NAME("check_updates"),
            get_or(data, CORE_NAME("check_updates"), py::bool_(false)));
}

py::dict workspace_data(py::handle self) {
  py::dict section;
  section[CORE_NAME("project")] = field(self, CORE_NAME("project"));
  section[CORE_NAME("check_updates")] = field(self, CORE_NAME("check_updates"));
  return section;
}

void export_init(py::handle self, py::handle data) {
  set_field(self, CORE_NAME("mode"), get_or(data, CORE_NAME("mode"), py::int_(0)));
  set_field(self, CORE_NAME("directory"), get_or(data, CORE_NAME("directory"), py::str("~")));
}

py::dict export_data(py::handle self) {
  py::dict section;
  section[CORE_NAME("mode")] = field(self, CORE_NAME("mode"));
  section[CORE_NAME("directory")] = field(self, CORE_NAME("directory"));
  return section;
}

// Stored content of the wrong shape. Every value of the file is held as it was
// read, except where a section or a record list could not be read at all:
// those fall back to their defaults, each with a "{}: {}" log line.

// A copy of `mapping` whose `key` holds `value` (the mapping keeps its order).
py::dict replaced(py::handle mapping, py::handle key, py::handle value) {
  py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(mapping.ptr()));
  if (!copy) throw py::error_already_set();
  copy[key] = value;
  return copy;
}

bool has(py::handle mapping, py::handle key) {
  int r = PyDict_Contains(mapping.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object directories_records(py::handle value) {
  if (!PyList_Check(value.ptr())) {
    log_wrong_shape("the settings' check directories are not an array");
    return py::list();
  }
  py::list records;
  for (py::handle record : to_list(value)) {
    if (!PyDict_Check(record.ptr())) {
      log_wrong_shape("a check directory record is not an object");
    } else if (has(record, CORE_NAME("path")) && !is_text(record[CORE_NAME("path")])) {
      log_wrong_shape("the path of a check directory record is not text");
    } else {
      records.append(record);
    }
  }
  return records;
}

py::object preset_records(py::handle value) {
  if (!PyList_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  py::list records;
  for (py::handle record : to_list(value)) {
    if (!PyDict_Check(record.ptr())) {
      log_wrong_shape("a preset record is not an object");
      continue;
    }
    if (has(record, CORE_NAME("list"))) {
      py::object form = sane_config_form(record[CORE_NAME("list")], "the list of a preset");
      records.append(replaced(record, CORE_NAME("list"), form));
    } else {
      records.append(record);
    }
  }
  return records;
}

py::object check_records(py::handle section) {
  py::object sane = py::reinterpret_borrow<py::object>(section);
  if (has(sane, CORE_NAME("directories"))) {
    sane = replaced(sane, CORE_NAME("directories"),
                    directories_records(sane[CORE_NAME("directories")]));
  }
  if (has(sane, CORE_NAME("list"))) {
    sane = replaced(sane, CORE_NAME("list"),
                    sane_config_form(sane[CORE_NAME("list")], "the settings' check list"));
  }
  if (has(sane, CORE_NAME("presets"))) {
    sane = replaced(sane, CORE_NAME("presets"), preset_records(sane[CORE_NAME("presets")]));
  }
  return sane;
}

// The stored section under `key`: an empty mapping when it is missing or is
// not an object.
py::object section(py::handle stored, const char* key) {
  py::str name(key);
  if (!PyDict_Check(stored.ptr()) || !has(stored, name)) return py::dict();
  py::object value = stored[name];
  if (PyDict_Check(value.ptr())) return value;
  log_wrong_shape(std::string("the settings section '") + key + "' is not an object");
  return py::dict();
}

// Reading and writing

py::object settings_path(py::handle self) {
  return field(self, CORE_NAME("_path"));
}

bool version_accepted(py::handle self, py::handle content) {
  py::object version = get_or(content, CORE_NAME("version"), py::int_(0));
  return same_or_equal(version, field(self, CORE_NAME("version")));
}

// The error logged for a settings file that does not decode; `watch` tells
// whether it nests too deeply (json_depth.h).
void log_corrupted(py::handle path, const json_depth::Watch& watch) {
  log::error(py::str(watch.too_deep() ? "Read Corrupted Settings, Nested Too Deeply: {}"
                                      : "Read Corrupted Settings: {}")
                 .format(text::to_str(path)));
}

// The stored mapping, possibly empty. `unread` tells whether the file was left
// unread: the turn's wait ran out, or the file or its folder could not be
// opened. A file that was read and refused does not count.
py::object read_stored(py::handle self, bool& unread) {
  unread = false;
  py::object path = settings_path(self);
  py::object content;
  bool refused = false;
  auto inspect = [&](py::handle data, bool) {
    if (PyDict_Check(data.ptr())) return file::Aside::keep;
    log::warning(std::string_view("Incompatible Settings File"));
    refused = true;
    return file::Aside::move;
  };
  json_depth::Watch watch;
  try {
    file::with_access_checked(path, false, inspect, [&](py::handle data) {
      content = py::reinterpret_borrow<py::object>(data);
    });
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) {
      log_corrupted(path, watch);
      file::move_corrupted(path);
      return py::dict();
    }
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
    unread = true;
    return py::dict();
  }
  if (refused) return py::dict();
  if (!version_accepted(self, content)) {
    log::warning(py::str("Incompatible Settings Version - {}").format(text::to_str(path)));
    return py::dict();
  }
  return content;
}

py::object settings_read(py::handle self) {
  bool unread = false;
  return read_stored(self, unread);
}

py::dict settings_data(py::handle self) {
  py::dict data;
  data[CORE_NAME("version")] = field(self, CORE_NAME("version"));
  for (const char* key : {"check", "export", "workspace", "server"}) {
    data[py::str(key)] = field(field(self, py::str(key)), CORE_NAME("data"));
  }
  return data;
}

// Set while the store holds defaults in place of a file it could not read;
// the first write that finds a file then keeps a copy of it in ".corrupted".
constexpr const char* kUnread = "_unread";

bool left_unread(py::handle self) {
  return py::hasattr(self, kUnread) && truthy(py::getattr(self, kUnread));
}

void settings_write(py::handle self) {
  try {
    py::object path = settings_path(self);
    py::dict data = settings_data(self);
    const bool unread = left_unread(self);
    bool kept = false;
    // A file this store cannot take as its own (damaged, of another shape or
    // version, or never read) is kept in ".corrupted" before it is replaced.
    json_depth::Watch watch;
    auto damaged = [&] { log_corrupted(path, watch); };
    auto inspect = [&](py::handle current, bool exists) {
      if (!PyDict_Check(current.ptr())) {
        log::warning(std::string_view("Incompatible Settings File"));
        return file::Aside::replace;
      }
      if (exists && (unread || !version_accepted(self, current))) {
        kept = unread;
        return file::Aside::copy;
      }
      return file::Aside::keep;
    };
    file::with_access_replacing(path, true, damaged, inspect, [&](py::handle current) {
      current.attr(CORE_NAME("clear"))();
      current.attr(CORE_NAME("update"))(data);
    });
    if (unread) py::setattr(self, kUnread, py::bool_(false));
    if (kept) {
      log::warning(py::str("Unread Settings Copied to .corrupted Before Writing: {}")
                       .format(text::to_str(path)));
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log::caught(e);
  }
}

void settings_init(py::handle self, py::handle environment) {
  set_field(self, CORE_NAME("_path"), environment::settings_file(environment));
  bool unread = false;
  py::object stored = read_stored(self, unread);
  set_field(self, CORE_NAME("check"),
            call(classes().state.get(), check_records(section(stored, "check"))));
  set_field(self, CORE_NAME("export"),
            call(classes().export_section.get(), section(stored, "export")));
  set_field(self, CORE_NAME("workspace"),
            call(classes().workspace.get(), section(stored, "workspace")));
  set_field(self, CORE_NAME("server"), call(classes().server.get(), section(stored, "server")));
  py::object target = environment::target(environment);
  py::object scope = environment::scope(environment);
  set_field(self, CORE_NAME("urls"), call(classes().urls.get(), target, scope));
  if (unread) set_field(self, py::str(kUnread), py::bool_(true));
}

// Name approval

py::object approved_name(py::handle text, py::handle none, py::handle method) {
  py::object name = text::to_str(method);
  const Filters& f = filters();
  if (same_or_equal(name, f.latin.get())) return naming::latin_filter(text);
  if (same_or_equal(name, f.en_ru.get())) return naming::en_ru_filter(text);
  if (same_or_equal(name, f.space.get())) return naming::space_filter(text);
  if (same_or_equal(name, f.ghost.get())) return naming::ghost_filter(text);
  if (truthy(none)) return py::none();
  return text::to_str(text);
}

bool is_approved(py::handle text, py::handle method) {
  if (same_or_equal(text::to_str(method), filters().empty.get())) return truthy(text);
  py::object filtered = approved_name(text, py::bool_(true), method);
  return same_or_equal(text::to_str(text), filtered);
}

void declare_check(rt::Class& settings) {
  rt::Class c(settings, "Check");
  declare_state(c);
  declare_check_entry(c);
  declare_config(c);
  declare_directory(c);
  declare_presets(c);
  classes().check.set(c.end());
}

// `Constants.Name.Filter.<name>`, as the module body reads it now.
py::object filter_name(rt::Scope& scope, const char* name) {
  py::object constants = scope.globals()[py::str("Constants")];
  return py::getattr(py::getattr(py::getattr(constants, "Name"), "Filter"), name);
}

}  // namespace

void declare_workspace(rt::Class& settings) {
  rt::Class c(settings, "Workspace");
  c.method("__init__", {"self", "data"}, workspace_init);
  c.property("data", workspace_data);
  classes().workspace.set(c.end());
}

void declare_export(rt::Class& settings) {
  rt::Class c(settings, "Export");
  c.method("__init__", {"self", "data"}, export_init);
  c.property("data", export_data);
  classes().export_section.set(c.end());
}

void declare_store_members(rt::Class& c) {
  Filters& f = filters();
  for (auto [held, name] :
       {std::pair{&f.latin, "LATIN"}, std::pair{&f.en_ru, "EN_RU"}, std::pair{&f.empty, "EMPTY"},
        std::pair{&f.space, "SPACE"}, std::pair{&f.ghost, "GHOST"}}) {
    held->set(filter_name(c, name));
  }
  c.static_method("approved_name",
                  {"text", {"none", py::bool_(false)}, {"method", filter_name(c, "EN_RU")}},
                  approved_name);
  c.static_method("is_approved", {"text", {"method", filter_name(c, "EN_RU")}}, is_approved);
  c.property("data", settings_data);
  c.method("__init__", {"self", "environment"}, settings_init);
  c.method("_read", {"self"}, settings_read);
  c.method("write", {"self"}, settings_write);
}

}  // namespace settings::detail

void declare_settings(rt::Module& m) {
  namespace d = settings::detail;
  d::init_cached();
  rt::Class c(m, "_Settings");
  c.attr("version", py::int_(d::kVersion));
  d::declare_store_members(c);
  d::declare_workspace(c);
  d::declare_export(c);
  d::declare_urls(c);
  d::declare_server(c);
  d::declare_check(c);
  d::classes().settings.set(c.end());
}

}  // namespace core
