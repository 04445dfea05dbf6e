// `Api._Export`: one export run. The folder comes from the export mode, the
// tasks from the check mode (the checked buckets of the buffer, or the selection
// roots); each task goes to the host's exporter inside the operator's selection
// context, and the outcome reaches the plug-in through the callbacks and the
// statistics.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "export/export.h"
#include "export/file_name.h"
#include "export/internal.h"
#include "export/target.h"
#include "foundation/callbacks.h"
#include "foundation/context.h"
#include "foundation/log.h"
#include "project/project.h"
#include "foundation/turns.h"
#include "scene/scene.h"
#include "statistics/statistics.h"

namespace core::exporting::detail {

namespace {

using namespace pybind11::literals;

constexpr const char* kDoc = "Api component to handle export process.";

// Values of `Constants.Check.Mode` and `Constants.Export.Mode`.
constexpr long kCheckSelection = 0;
constexpr long kCheckProject = 1;
constexpr long kExportChoose = 0;
constexpr long kExportProject = 1;
constexpr long kExportLocal = 2;

bool is_mode(py::handle mode, long value) {
  return same_or_equal(mode, py::int_(value));
}

void fire(py::handle self, const char* event, const py::tuple& args = py::tuple()) {
  callbacks::fire(get(get(self, CORE_NAME("_api")), CORE_NAME("callbacks")), event, args);
}

// Logs a task's failure as "{}: {}"; an error whose text cannot be made is
// still logged, by its class name.
void log_failure(const py::error_already_set& e) {
  try {
    log::caught(e);
  } catch (py::error_already_set&) {
    std::string name = Py_TYPE(e.value().ptr())->tp_name;
    log::exception(name.substr(name.rfind('.') + 1) + ": <unprintable error>");
  }
}

// Runs `step`; an error of the `Exception` family is logged and gives false.
template <class F>
bool guarded(F&& step) {
  try {
    step();
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log_failure(e);
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set fetched;
    if (!fetched.matches(PyExc_Exception)) throw fetched;
    log_failure(fetched);
  }
  return false;
}

// The host's answer to `get_current_file()` within one run of `start()`: the
// Local mode's folder and the open scene file come from one call. Runs on one
// thread nest (a host's exporter may start another), each found by its
// component; a run's answer serves the first queue it resolves.
struct Run {
  explicit Run(py::handle component) : component(component.ptr()), outer(innermost) {
    innermost = this;
  }
  ~Run() { innermost = outer; }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The run of `start()` of `component` on this thread, or null.
  static Run* of(py::handle component) {
    for (Run* run = innermost; run; run = run->outer) {
      if (run->component == component.ptr()) return run;
    }
    return nullptr;
  }

  PyObject* component;
  py::object scene_answer;  // null until asked
  Run* outer;

  static thread_local Run* innermost;
};

thread_local Run* Run::innermost = nullptr;

// `get_current_file()` of the host; in a run of `start()`, asked once.
py::object current_file(py::handle self) {
  Run* run = Run::of(self);
  if (run && run->scene_answer) return run->scene_answer;
  py::object answer = call_method(get(self, CORE_NAME("_op")), CORE_NAME("get_current_file"));
  if (run) run->scene_answer = answer;
  return answer;
}

// Members

void export_init(py::handle self, py::handle api, py::handle op, py::handle buffer,
                 py::handle options) {
  set(self, CORE_NAME("_api"), api);
  set(self, CORE_NAME("_op"), op);
  set(self, CORE_NAME("_buffer"), buffer);
  py::tuple exporters = truthy(options) ? as_tuple(options) : py::tuple();
  set(self, CORE_NAME("options"), call(classes().options.get(), exporters));
  set(self, CORE_NAME("flags"), classes().flags.get()());
  set(self, CORE_NAME("_queue"), classes().queue.get()());
}

void export_start(py::handle self) {
  Run run(self);
  py::object directory = call_method(self, CORE_NAME("_get_directory"));
  if (!truthy(directory) || !is_folder(directory)) {
    fire(self, "lost_export_directory");
    return;
  }
  py::object settings = get(get(self, CORE_NAME("_api")), CORE_NAME("settings"));
  py::object mode = get(get(settings, CORE_NAME("check")), CORE_NAME("mode"));
  if (is_mode(mode, kCheckProject)) {
    call_method(self, CORE_NAME("project"), directory);
  } else if (is_mode(mode, kCheckSelection)) {
    call_method(self, CORE_NAME("selected"), directory);
  }
}

// `obj.name`, or None where `obj` has no such attribute.
py::object get_or_none(py::handle obj, py::handle name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// The folder of the project the workspace names as the run starts, as this
// host held it when it can no longer be taken; none when there is none, never
// another project's. A component of a plug-in's own making, without the
// collection or the workspace setting, gives its current project.
py::object project_directory(py::handle api) {
  py::object component = get(api, CORE_NAME("project"));
  py::object workspace = get_or_none(get(api, CORE_NAME("settings")), CORE_NAME("workspace"));
  py::object named = get_or_none(workspace, CORE_NAME("project"));
  project::Aimed aimed =
      project::aimed_at(get_or_none(component, CORE_NAME("collection")), named);
  py::object project = aimed.project;
  if (aimed.state == project::Aimed::State::unnamed) {
    project = call_method(component, CORE_NAME("get_current"));
  }
  if (project.is_none()) return py::none();
  py::object record = call_method(get(project, CORE_NAME("history")), CORE_NAME("get_record"));
  py::object directory = get(get(record, CORE_NAME("export")), CORE_NAME("directory"));
  if (!truthy(directory)) return py::none();
  return call_method(get(api, CORE_NAME("env")), CORE_NAME("decode_user"), directory);
}

py::object chosen_directory(py::handle self, py::handle export_settings) {
  py::object dialog = get(get(self, CORE_NAME("_op")), CORE_NAME("directory_dialog"));
  py::object answer = dialog("starting"_a = get(export_settings, CORE_NAME("directory")),
                             "caption"_a = "Set Directory");
  if (!truthy(answer)) return py::none();
  set(export_settings, CORE_NAME("directory"), answer);
  return answer;
}

py::object export_get_directory(py::handle self) {
  py::object api = get(self, CORE_NAME("_api"));
  py::object export_settings = get(get(api, CORE_NAME("settings")), CORE_NAME("export"));
  py::object mode = get(export_settings, CORE_NAME("mode"));
  if (is_mode(mode, kExportProject)) return project_directory(api);
  if (is_mode(mode, kExportLocal)) return folder_of(current_file(self));
  if (is_mode(mode, kExportChoose)) return chosen_directory(self, export_settings);
  return py::none();
}

void export_project(py::handle self, py::handle directory) {
  call_method(self, CORE_NAME("_perform"), get(self, CORE_NAME("_plan_project_queue")), directory);
}

void export_selected(py::handle self, py::handle directory) {
  call_method(self, CORE_NAME("_perform"), get(self, CORE_NAME("_plan_selection_queue")),
              directory);
}

void export_perform(py::handle self, py::handle planner, py::handle directory) {
  if (!truthy(directory)) {
    // An empty folder would make paths relative to the host's working folder.
    fire(self, "lost_export_directory");
    return;
  }
  // One export of an Api at a time: its queue is planned and resolved whole.
  // One that starts while another thread's export of the Api (or an export
  // that a host method of this thread's export starts) runs is refused at once.
  turns::Turn turn(self, "Export");
  if (turn.refused() || turn.inner()) {
    turns::log_refusal("Export", turn.refused() ? turn.refusal() : turns::Refusal::nested,
                       turns::every_time);
    return;
  }
  // The export plans from the whole buffer and the host's own selection, as a
  // validation does: refused inside a scan of its Api on this thread.
  if (!scene::after_scans(get(self, CORE_NAME("_buffer")))) return;
  call_method(get(self, CORE_NAME("_queue")), CORE_NAME("clear"));
  planner();
  call_method(self, CORE_NAME("_resolve_queue"), directory);
}

void export_plan_project_queue(py::handle self) {
  py::object op = get(self, CORE_NAME("_op"));
  py::object queue = get(self, CORE_NAME("_queue"));
  py::object buckets = call_method(get(self, CORE_NAME("_buffer")), CORE_NAME("get"));
  for (py::handle bucket : buckets) {
    if (!truthy(get(bucket, CORE_NAME("checked")))) continue;
    py::object task = classes().task.get()(get(bucket, CORE_NAME("name")));
    py::list paths = scene::get_roots(get(bucket, CORE_NAME("joint")));
    bool present = true;
    for (py::handle path : paths) {
      if (!truthy(call_method(op, CORE_NAME("object_exists"), path))) present = false;
    }
    if (!present) continue;
    call(get(task, CORE_NAME("add")), py::tuple(paths));
    call_method(queue, CORE_NAME("add"), task);
  }
}

void export_plan_selection_queue(py::handle self) {
  py::object op = get(self, CORE_NAME("_op"));
  py::object queue = get(self, CORE_NAME("_queue"));
  py::object roots = rt::iterate(call_method(op, CORE_NAME("get_selection_roots")));
  py::object path;
  while (rt::next_item(roots, path)) {
    py::object task = classes().task.get()(scene::name_from_path(path));
    call_method(task, CORE_NAME("add"), path);
    call_method(queue, CORE_NAME("add"), task);
  }
}

// A versioned name is taken by creating its file exclusively; when another
// export holds it, the name is made again from the folder, which now lists it.
constexpr int kReserveAttempts = 100;

// What a run has written so far: the paths and files of its confirmed tasks.
struct Written {
  std::vector<std::string> paths;
  std::vector<Entry> files;

  bool holds(const std::string& path, const Entry& entry) const {
    for (const std::string& p : paths) {
      if (p == path) return true;
    }
    for (const Entry& f : files) {
      if (f.same_file(entry)) return true;
    }
    return false;
  }
};

// "<text> <repr of path><rest>" at warning level.
void log_target(const char* text, py::handle path, const char* rest) {
  PyObject* message = PyUnicode_FromFormat("%s %R%s", text, path.ptr(), rest);
  if (!message) throw py::error_already_set();
  log::warning(py::reinterpret_steal<py::object>(message));
}

// The path `_create_path` gives for the task, held to the export folder.
py::object target_path(py::handle self, py::handle directory, py::handle name, py::handle type,
                       py::handle version_control) {
  py::object file_path = get(self, CORE_NAME("_create_path"))(
      directory, name, type, "version_control"_a = version_control);
  if (!inside_folder(directory, file_path)) {
    PyErr_Format(PyExc_ValueError, "the export path %R is not in the export folder %R",
                 file_path.ptr(), directory.ptr());
    throw py::error_already_set();
  }
  return file_path;
}

// A path's bytes as its folder ("." for a bare name) and its last component.
struct Split {
  std::string folder;
  std::string name;
};

Split split(const std::string& path) {
  const std::string::size_type cut = path.rfind('/');
  if (cut == std::string::npos) return {".", path};
  return {cut == 0 ? "/" : path.substr(0, cut), path.substr(cut + 1)};
}

// The host's open scene file: its path, asked once per run, and its file on
// disk, looked up again at each task, so that a save that replaced the file
// meanwhile (a new file renamed over it) is still recognised.
struct SceneFile {
  py::object path;      // None when the scene has no path; else made absolute as text
  std::string on_disk;  // the path as the host gave it, made absolute by the
                        // working folder as the run starts but not folded, so
                        // the file system resolves links before ".."; empty
                        // for a path that no file can have

  bool named() const { return !path.is_none(); }

  // True when `file_path` (absolute or not; `target` its bytes), whose entry
  // is `entry`, is the scene's file as the file system stands now: the same
  // file on disk. While the scene has no file, the path a save would give it:
  // the same name in the same folder, both folders found as the file system
  // resolves them; only where the scene's folder cannot be found either, the
  // same path folded as text.
  bool is(py::handle file_path, const std::string& target, const Entry& entry) const {
    if (path.is_none()) return false;
    Entry file = on_disk.empty() ? Entry() : look_through(on_disk);
    if (file.exists) return entry.exists && !entry.link && file.same_file(entry);
    const Split scene = split(on_disk);
    if (!scene.name.empty()) {
      Entry folder = look_through(scene.folder);
      if (folder.exists) {
        const Split task = split(target);
        return task.name == scene.name && look_through(task.folder).same_file(folder);
      }
    }
    return same_or_equal(absolute(file_path), path);
  }
};

// The working folder's bytes, or empty when it cannot be told.
std::string working_folder() {
  std::string folder(PATH_MAX, '\0');
  if (!::getcwd(folder.data(), folder.size())) return std::string();
  folder.resize(std::strlen(folder.c_str()));
  return folder;
}

// `get_current_file()` as a file: text, or an object whose file-system form is
// text; any other answer, and an empty path, is no file. A host that cannot
// tell (it does not offer the call, which only the Local mode needs, or the
// call fails) has no file to keep: the failure is logged and the run goes on.
// In a run of `start()` the answer that gave the Local folder serves.
SceneFile scene_file(py::handle self) {
  SceneFile scene{py::none(), std::string()};
  py::object answer;
  Run* run = Run::of(self);
  if (run && run->scene_answer) {
    answer = std::move(run->scene_answer);
  } else {
    try {
      answer = call_method(get(self, CORE_NAME("_op")), CORE_NAME("get_current_file"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      if (!e.matches(PyExc_NotImplementedError)) log::caught(e);
      return scene;
    }
  }
  py::object text = fs_text(answer);
  if (!text || !truthy(text)) return scene;
  scene.path = absolute(text);
  try {
    std::string given = encoded_path(text);
    if (given.front() != '/') {
      std::string folder = working_folder();
      // Without a working folder the path is resolved as it stands.
      if (!folder.empty()) given = folder + (folder.back() == '/' ? "" : "/") + given;
    }
    scene.on_disk = std::move(given);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // a path that no file can have
  }
  return scene;
}

// The reserved name and its marker, held until the export has returned.
struct Hold {
  Marker marker;
  Reservation reservation;  // released first: declared last

  void release() {
    reservation.release();
    marker.release();
  }
};

// Takes the versioned name `target` for this export: its marker first, then the
// empty file. Returns errno (0 when both are held; EEXIST when either is taken).
// A name that the file system holds but whose full marker name it does not is
// marked by the short marker name, so the marker never fails a legal name.
int take(Hold& hold, const std::string& target) {
  int code = hold.marker.take(target + kMarkerSuffix);
  if (code == ENAMETOOLONG) code = hold.marker.take(short_marker_path(target));
  if (code != 0) return code;
  Entry made;
  code = reserve(target, &made);
  if (code != 0) {
    hold.marker.release();
    return code;
  }
  hold.reservation.hold(target, made);
  return 0;
}

// One task through the host's exporter. The task is confirmed when the exporter
// has returned and changed the entry at its path into a file: a file where
// there was none, or a file other than the one before the call. It is not
// exported through a link, over the open scene's file, nor over a file that an
// earlier task of the run has written. A versioned name stays taken until the
// exporter has returned, whatever the exporter does with its file meanwhile.
void export_task(py::handle self, py::handle task, py::handle exporter, py::handle directory,
                 const SceneFile& scene, Written& written) {
  py::object type = get(exporter, CORE_NAME("attr"));
  py::object args = get(exporter, CORE_NAME("data"));
  py::object version_control = get(get(self, CORE_NAME("flags")), CORE_NAME("version_control"));
  py::object name = get(task, CORE_NAME("name"));
  py::object file_path = target_path(self, directory, name, type, version_control);
  std::string target = encoded_path(file_path);
  Hold hold;
  Entry before;
  // Whether the task's path is the open scene's file is judged at the task,
  // before anything is reserved or written for it.
  auto over_scene = [&](const Entry& entry) {
    if (!scene.is(file_path, target, entry)) return false;
    log_target("Not exported over the open scene file", file_path, "");
    return true;
  };
  if (truthy(version_control)) {
    for (int attempt = 1;; ++attempt) {
      if (scene.named() && over_scene(look(target, file_path))) return;
      int code = take(hold, target);
      if (code == 0) break;
      if (code != EEXIST || attempt == kReserveAttempts) raise_os_error(code, file_path);
      file_path = target_path(self, directory, name, type, version_control);
      target = encoded_path(file_path);
    }
    before = hold.reservation.file();
  } else {
    before = look(target, file_path);
    if (before.link) {
      log_target("Not exported through the symbolic link", file_path, "");
      return;
    }
    if (written.holds(target, before)) {
      log_target("Not exported over", file_path, ", written by an earlier export of this run");
      return;
    }
    if (over_scene(before)) return;
  }
  py::object flags = get(self, CORE_NAME("flags"));
  py::object host_export = get(get(self, CORE_NAME("_op")), CORE_NAME("export"));
  py::object roots = get(task, CORE_NAME("roots"));
  auto flag = [&](py::handle name) { return truthy(get(flags, name)) ? Py_True : Py_False; };
  PyObject* argv[] = {roots.ptr(),
                      file_path.ptr(),
                      type.ptr(),
                      args.ptr(),
                      flag(CORE_NAME("automatic_uv")),
                      flag(CORE_NAME("triangulate")),
                      flag(CORE_NAME("reset_xforms"))};
  static rt::Held held;
  PyObject* flag_names =
      rt::made_once(held, [] {
        return py::make_tuple(CORE_NAME("automatic_uv"), CORE_NAME("triangulate"),
                              CORE_NAME("reset_xforms"));
      }).ptr();
  PyObject* exported =
      rt::into_python([&] { return PyObject_Vectorcall(host_export.ptr(), argv, 4, flag_names); });
  if (!exported) throw py::error_already_set();
  Py_DECREF(exported);
  Entry result = look(target, file_path);
  bool wrote = result.regular && !result.unchanged(before) && !hold.reservation.unfilled(result);
  hold.release();
  if (!wrote) {
    log_target("The exporter wrote no file at", file_path, "");
    return;
  }
  call_method(task, CORE_NAME("confirm"));
  written.paths.push_back(target);
  written.files.push_back(result);
}

void export_resolve_queue(py::handle self, py::handle directory) {
  py::object queue = get(self, CORE_NAME("_queue"));
  if (truthy(call_method(queue, CORE_NAME("is_empty")))) {
    fire(self, "empty_export_selection");
    return;
  }
  py::object exporter = get(get(self, CORE_NAME("options")), CORE_NAME("selected"));
  SceneFile scene = scene_file(self);
  py::object manager = call_method(get(self, CORE_NAME("_op")), CORE_NAME("selection_manager"));
  Written written;
  context::within(manager, [&] {
    for (py::handle task : queue) {
      if (truthy(call_method(task, CORE_NAME("is_empty")))) continue;
      guarded([&] { export_task(self, task, exporter, directory, scene, written); });
    }
  });
  py::list skipped;
  for (py::handle task : queue) {
    if (!truthy(call_method(task, CORE_NAME("is_confirmed")))) {
      skipped.append(get(task, CORE_NAME("name")));
    }
  }
  // The record of the work done is kept before the plug-in hears of it: a
  // handler that raises (KeyboardInterrupt when the artist presses Esc) loses
  // only the write, and the next write of the statistics takes the record.
  py::object store = get(get(self, CORE_NAME("_api")), CORE_NAME("statistics"));
  statistics::add(store, statistics::make_exported());
  if (skipped.empty()) {
    fire(self, "export_success");
  } else {
    fire(self, "export_skipped", py::tuple(skipped));
  }
  statistics::write(store);
}

}  // namespace

void declare_api_export_class(rt::Scope& api) {
  rt::Class c(api, "_Export", kDoc);
  c.method("__init__", {"self", "api", "operator", "buffer", {"options", py::none()}}, export_init);
  c.method("start", {"self"}, export_start);
  c.method("_get_directory", {"self"}, export_get_directory);
  c.method("project", {"self", "directory"}, export_project);
  c.method("_plan_project_queue", {"self"}, export_plan_project_queue);
  c.method("selected", {"self", "directory"}, export_selected);
  c.method("_plan_selection_queue", {"self"}, export_plan_selection_queue);
  c.method("_perform", {"self", "planner", "directory"}, export_perform);
  c.method("_resolve_queue", {"self", "directory"}, export_resolve_queue);
  c.static_method("_create_path",
                  {"directory", "filename", "type", {"version_control", py::bool_(false)}},
                  create_path);
  classes().api_export.set(c.end());
}

}  // namespace core::exporting::detail

namespace core::exporting {

void declare_api_export(rt::Scope& api_class_body) {
  detail::declare_api_export_class(api_class_body);
}

}  // namespace core::exporting
