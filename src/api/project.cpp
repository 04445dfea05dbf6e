// `Api._Project`: the project collection of the host kind, the current project
// worked out from the workspace setting and the headers, and applying a
// project's record to the hierarchy pattern and the export options and flags.
#include "project/project.h"
#include "api/internal.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace core::api::detail {

namespace {

py::object collection(py::handle self) {
  return get(self, CORE_NAME("collection"));
}

py::object workspace(py::handle self) {
  return get(get(get(self, CORE_NAME("_api")), CORE_NAME("settings")), CORE_NAME("workspace"));
}

// `a != b` by the objects' own inequality.
bool differ(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// _LoadPointer

void pointer_init(py::handle self) {
  set(self, CORE_NAME("filename"), py::none());
  set(self, CORE_NAME("timestamp"), py::none());
}

bool pointer_other(py::handle self, py::handle settings) {
  return differ(get(self, CORE_NAME("filename")), get(settings, CORE_NAME("filename")));
}

bool pointer_edited(py::handle self, py::handle settings) {
  return differ(get(self, CORE_NAME("timestamp")), get(settings, CORE_NAME("edit_timestamp")));
}

bool pointer_same(py::handle self, py::handle settings) {
  if (truthy(call_method(self, CORE_NAME("other"), settings))) return false;
  return !truthy(call_method(self, CORE_NAME("edited"), settings));
}

void pointer_set(py::handle self, py::handle settings) {
  set(self, CORE_NAME("filename"), get(settings, CORE_NAME("filename")));
  set(self, CORE_NAME("timestamp"), get(settings, CORE_NAME("edit_timestamp")));
}

// _Project

void project_init(py::handle self, py::handle api, py::handle hierarchy) {
  set(self, CORE_NAME("_api"), api);
  set(self, CORE_NAME("_hierarchy"), hierarchy);
  py::object target = get(get(api, CORE_NAME("env")), CORE_NAME("target"));
  set(self, CORE_NAME("collection"), project::make_collection(api, target));
  set(self, CORE_NAME("_pointer"), classes().load_pointer.get()());
}

py::object project_get_headers(py::handle self) {
  return get(collection(self), CORE_NAME("headers"));
}

py::object project_get_empty(py::handle self) {
  return call_method(collection(self), CORE_NAME("get_empty"));
}

bool project_is_exists(py::handle self, py::handle filename) {
  for (py::handle header : py::iter(call_method(self, CORE_NAME("get_headers")))) {
    if (same_or_equal(get(header, CORE_NAME("filename")), filename)) return true;
  }
  return false;
}

bool project_is_active(py::handle self) {
  py::object settings = get(get(self, CORE_NAME("_api")), CORE_NAME("settings"));
  py::object mode = get(get(settings, CORE_NAME("check")), CORE_NAME("mode"));
  py::object constants = global(CORE_NAME("Constants"));
  py::object project =
      get(get(get(constants, CORE_NAME("Check")), CORE_NAME("Mode")), CORE_NAME("Project"));
  return same_or_equal(mode, project);
}

// The listed, compatible project of that file name, read again first when its
// file changed; none when there is none (a re-read may find that the file no
// longer holds a project of this host kind, and the project is then dropped).
py::object listed_compatible(py::handle self, py::handle filename) {
  if (!truthy(call_method(self, CORE_NAME("is_exists"), filename))) return py::none();
  py::object project = call_method(collection(self), CORE_NAME("get"), filename);
  if (!truthy(call_method(self, CORE_NAME("is_exists"), filename))) return py::none();
  if (!truthy(get(project, CORE_NAME("compatible")))) return py::none();
  return project;
}

py::object project_get_current(py::handle self) {
  py::object name = get(workspace(self), CORE_NAME("project"));
  py::object project = listed_compatible(self, name);
  if (!project.is_none()) return project;
  for (py::handle header : py::iter(call_method(self, CORE_NAME("get_headers")))) {
    if (!truthy(get(header, CORE_NAME("compatible")))) continue;
    py::object filename = get(header, CORE_NAME("filename"));
    if (listed_compatible(self, filename).is_none()) continue;
    call_method(self, CORE_NAME("load"), filename);
    return call_method(collection(self), CORE_NAME("get"), filename);
  }
  return call_method(self, CORE_NAME("get_empty"));
}

// The project an action on the current project acts on: the one the workspace
// names as the call starts, as this host held it when it can no longer be
// taken, or none; the current project as `get_current` chooses it only for a
// collection of a plug-in's own making that is no `_Project.Collection`.
project::Aimed aimed_current(py::handle self) {
  project::Aimed aimed =
      project::aimed_at(collection(self), get(workspace(self), CORE_NAME("project")));
  if (aimed.state == project::Aimed::State::unnamed) {
    aimed.project = call_method(self, CORE_NAME("get_current"));
    aimed.state = project::Aimed::State::taken;
  }
  return aimed;
}

// A new project, whatever became of the one it copies: never marked deleted,
// so once named and saved it is listed.
py::object project_get_clone(py::handle self) {
  py::object held = aimed_current(self).project;
  if (held.is_none()) held = call_method(self, CORE_NAME("get_empty"));
  py::object clone = call_method(held, CORE_NAME("clone"));
  call_method(clone, CORE_NAME("clear_name"));
  call_method(clone, CORE_NAME("clear_filename"));
  set(clone, CORE_NAME("deleted"), py::bool_(false));
  return clone;
}

// A listed project that a re-read drops (its file now holds another host
// kind's project) is passed by as a file name no project has: the choice is
// made again. Each round drops one listed project, so there are no more rounds
// than headers at the start (a plug-in's own headers or collection may never
// drop one: the last round's project is then loaded as it is).
void project_load(py::handle self, py::handle filename) {
  py::object chosen = py::reinterpret_borrow<py::object>(filename);
  Py_ssize_t rounds = PyObject_Length(call_method(self, CORE_NAME("get_headers")).ptr());
  if (rounds < 0) {
    PyErr_Clear();  // headers without a length: one round, as for a single one
    rounds = 0;
  }
  for (;; --rounds) {
    py::object headers = call_method(self, CORE_NAME("get_headers"));
    bool listed = truthy(call_method(self, CORE_NAME("is_exists"), chosen));
    if (truthy(headers) && !listed) {
      chosen = get(py::object(headers[py::int_(0)]), CORE_NAME("filename"));
      listed = true;
    }
    py::object project = call_method(collection(self), CORE_NAME("get"), chosen);
    if (rounds <= 0 || !listed || truthy(call_method(self, CORE_NAME("is_exists"), chosen))) {
      call_method(self, CORE_NAME("_load"), project);
      return;
    }
  }
}

void project_apply(py::handle self, py::handle project) {
  if (!truthy(get(project, CORE_NAME("compatible")))) return;
  py::object pointer = get(self, CORE_NAME("_pointer"));
  if (truthy(call_method(pointer, CORE_NAME("same"), project))) return;

  py::object record = call_method(get(project, CORE_NAME("history")), CORE_NAME("get_record"));
  py::object pattern = get(get(self, CORE_NAME("_hierarchy")), CORE_NAME("pattern"));
  call_method(pattern, CORE_NAME("set"), record);
  py::object record_export = get(record, CORE_NAME("export"));
  py::object options = call_method(record_export, CORE_NAME("get_options"));
  py::object flags = get(get(record_export, CORE_NAME("flags")), CORE_NAME("data"));
  py::object api = get(self, CORE_NAME("_api"));
  py::object export_component = get(api, CORE_NAME("export"));
  call_method(get(export_component, CORE_NAME("options")), CORE_NAME("load"), options);
  call_method(get(export_component, CORE_NAME("flags")), CORE_NAME("load"), flags);

  if (truthy(call_method(pointer, CORE_NAME("other"), project))) {
    py::object settings = get(api, CORE_NAME("settings"));
    set(get(settings, CORE_NAME("workspace")), CORE_NAME("project"),
        get(project, CORE_NAME("filename")));
    call_method(settings, CORE_NAME("write"));
  }
  call_method(pointer, CORE_NAME("set"), project);
  py::list args;
  args.append(get(project, CORE_NAME("name")));
  log::info(text::format(py::str("Load \"{}\" project"), args));
}

// Why the project the workspace names was not deleted.
const char* not_deleted(project::Aimed::State state) {
  switch (state) {
    case project::Aimed::State::missing:
      return "Current Project Not Deleted, No Project Listed Under Its File Name: ";
    case project::Aimed::State::dropped:
      return "Current Project Not Deleted, Its File No Longer Holds It: ";
    case project::Aimed::State::incompatible:
      return "Current Project Not Deleted, Its Version Is Not Supported: ";
    default:
      return "Current Project Not Deleted, Already Deleted: ";
  }
}

// Only the project the workspace names is ever marked deleted: one whose file
// no longer yields it is left as it is, and so is every other project.
void project_delete_current(py::handle self) {
  project::Aimed aimed = aimed_current(self);
  if (aimed.state != project::Aimed::State::taken) {
    py::object named = aimed.path.is_none() ? get(workspace(self), CORE_NAME("project"))
                                             : aimed.path;
    PyObject* message = PyUnicode_FromFormat("%s%R", not_deleted(aimed.state), named.ptr());
    if (!message) throw py::error_already_set();
    log::warning(py::reinterpret_steal<py::object>(message));
    return;
  }
  py::object project = aimed.project;
  py::object was_deleted = get(project, CORE_NAME("deleted"));
  py::object was_edited = get(project, CORE_NAME("edit_timestamp"));
  set(project, CORE_NAME("deleted"), py::bool_(true));
  call_method(project, CORE_NAME("mark_edited"));
  // A write that is refused (its file is a named pipe or a folder, or now
  // holds something else) changes nothing: the project stays as it was, listed
  // and current.
  auto restore = [&] {
    set(project, CORE_NAME("deleted"), was_deleted);
    set(project, CORE_NAME("edit_timestamp"), was_edited);
  };
  bool written = false;
  try {
    written = truthy(call_method(project, CORE_NAME("write")));
  } catch (py::error_already_set&) {
    restore();
    throw;
  }
  if (!written) {
    restore();
    PyObject* message = PyUnicode_FromFormat(
        "Current Project Not Deleted, Its File Was Not Written: %R", aimed.path.ptr());
    if (!message) throw py::error_already_set();
    log::warning(py::reinterpret_steal<py::object>(message));
    return;
  }
  py::object headers = call_method(self, CORE_NAME("get_headers"));
  if (truthy(headers)) {
    call_method(self, CORE_NAME("load"),
                get(py::object(headers[py::int_(0)]), CORE_NAME("filename")));
  }
}

}  // namespace

void declare_project(rt::Class& api) {
  rt::Class c(api, "_Project", "Api component to manage projects.");
  {
    rt::Class p(c, "_LoadPointer");
    p.method("__init__", {"self"}, pointer_init);
    p.method("same", {"self", "settings"}, pointer_same);
    p.method("other", {"self", "settings"}, pointer_other);
    p.method("edited", {"self", "settings"}, pointer_edited);
    p.method("set", {"self", "settings"}, pointer_set);
    classes().load_pointer.set(p.end());
  }
  c.method("__init__", {"self", "api", "hierarchy"}, project_init);
  c.method("get_current", {"self"}, project_get_current);
  c.method("get_clone", {"self"}, project_get_clone);
  c.method("delete_current", {"self"}, project_delete_current);
  c.method("get_empty", {"self"}, project_get_empty);
  c.method("get_headers", {"self"}, project_get_headers);
  c.method("is_active", {"self"}, project_is_active);
  c.method("is_exists", {"self", "filename"}, project_is_exists);
  c.method("load", {"self", "filename"}, project_load);
  c.method("_load", {"self", "project_settings"}, project_apply);
  classes().project.set(c.end());
}

}  // namespace core::api::detail
