// `Api._Validator`: the workspace and editor checklists, and a validation run
// planned by the check mode (selected objects, or the checked hierarchies of
// the buffer), run inside the host's selection manager and recorded in the
// statistics.
#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

#include "api/internal.h"
#include "checks/checks.h"
#include "foundation/context.h"
#include "foundation/log.h"
#include "foundation/turns.h"
#include "scene/scene.h"
#include "statistics/statistics.h"

namespace core::api::detail {

namespace {

constexpr const char* kSceneTask = "The Entire Scene";

// `callable(*positional, **{names[i]: keyword[i]})` in one vectorcall; `names` is a
// tuple of interned texts made once by the caller.
template <std::size_t P, std::size_t K>
py::object call_with_keywords(py::handle callable, const std::array<py::handle, P>& positional,
                              py::handle names, const std::array<py::handle, K>& keyword) {
  std::array<PyObject*, P + K> argv{};
  for (std::size_t i = 0; i < P; ++i) argv[i] = positional[i].ptr();
  for (std::size_t i = 0; i < K; ++i) argv[P + i] = keyword[i].ptr();
  return rt::called(rt::vectorcall(callable.ptr(), argv.data(), P, names.ptr()));
}

// The tuple of `names`, made at the first use of `held` (which keeps it for the process).
py::handle keyword_names(rt::Held& held, std::initializer_list<const char*> names) {
  return rt::made_once(held, [&] {
    py::tuple t(names.size());
    std::size_t i = 0;
    for (const char* n : names) t[i++] = py::reinterpret_borrow<py::object>(rt::intern_leaked(n));
    return t;
  });
}

using rt::GcPause;

py::object now() {
  return get(global(CORE_NAME("time")), CORE_NAME("time"))();
}

py::object mode_value(const char* name) {
  py::object constants = global(CORE_NAME("Constants"));
  return get(get(get(constants, CORE_NAME("Check")), CORE_NAME("Mode")), py::str(name));
}

// `checklist.get(scene_oriented=...)`, enabled controls of one kind.
py::object enabled_controls(py::handle checklist, bool scene_oriented) {
  return get(checklist, CORE_NAME("get"))(py::arg("scene_oriented") = py::bool_(scene_oriented));
}

py::object workspace(py::handle self) {
  return get(get(self, CORE_NAME("checklist")), CORE_NAME("workspace"));
}

// `Check._Queue.Task(path, controls, name=..., icon=...)` added to the queue.
struct TaskMaker {
  py::handle task_cls = checks::task_type();
  py::object add;

  explicit TaskMaker(py::handle self)
      : add(get(get(self, CORE_NAME("_queue")), CORE_NAME("add"))) {}

  void operator()(py::handle path, py::handle controls, py::handle name, py::handle icon) {
    static rt::Held held;
    py::handle names = keyword_names(held, {"name", "icon"});
    py::object task = call_with_keywords<2, 2>(task_cls, {path, controls}, names, {name, icon});
    PyObject* argv[] = {task.ptr()};
    PyObject* r = rt::vectorcall(add.ptr(), argv, 1, nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
  }
};

py::object scene_task_name() {
  return py::str(kSceneTask);
}

// _CheckList

void check_list_init(py::handle self, py::handle api, py::handle classes) {
  py::object check = get(get(api, CORE_NAME("settings")), CORE_NAME("check"));
  py::object presets = get(check, CORE_NAME("presets"));
  set(self, CORE_NAME("workspace"),
      checks::make_list(classes, presets, get(check, CORE_NAME("config"))));
  set(self, CORE_NAME("editor"), checks::make_list(classes, presets, py::none()));
}

// _Validator

py::object validator_queue(py::handle self) {
  return get(self, CORE_NAME("_queue"));
}

void validator_init(py::handle self, py::handle api, py::handle op, py::handle classes,
                    py::handle hierarchy, py::handle buffer) {
  set(self, CORE_NAME("_api"), api);
  set(self, CORE_NAME("_op"), op);
  set(self, CORE_NAME("_hierarchy"), hierarchy);
  set(self, CORE_NAME("_buffer"), buffer);
  set(self, CORE_NAME("checklist"), detail::classes().check_list.get()(api, classes));
  set(self, CORE_NAME("_queue"), checks::queue_type()());
}

void plan_checks(py::handle self, py::handle mode) {
  call_method(get(self, CORE_NAME("_queue")), CORE_NAME("clear"));
  if (same_or_equal(mode, mode_value("Project"))) {
    call_method(self, CORE_NAME("_plan_project_checks"));
  } else if (same_or_equal(mode, mode_value("Selection"))) {
    call_method(self, CORE_NAME("_plan_selection_checks"));
  }
}

void plan_selection_checks(py::handle self) {
  TaskMaker add_task(self);
  py::object op = get(self, CORE_NAME("_op"));
  py::object list = workspace(self);
  py::object scene_controls = enabled_controls(list, true);
  if (truthy(scene_controls)) {
    add_task(call_method(op, CORE_NAME("get_current_file")), scene_controls, scene_task_name(),
             py::none());
  }
  py::object object_controls = enabled_controls(list, false);
  if (!truthy(object_controls)) return;
  py::object selection = rt::iterate(call_method(op, CORE_NAME("get_selection")));
  py::object path;
  while (rt::next_item(selection, path)) add_task(path, object_controls, path, py::none());
}

void plan_project_checks(py::handle self) {
  TaskMaker add_task(self);
  py::object op = get(self, CORE_NAME("_op"));
  py::object pattern = get(get(self, CORE_NAME("_hierarchy")), CORE_NAME("pattern"));
  py::object buffer = get(self, CORE_NAME("_buffer"));

  // 1. The joints that take part, each with its rule's checklist.
  std::vector<std::pair<py::object, py::object>> pairs;
  for (py::handle bucket : py::iter(call_method(buffer, CORE_NAME("get")))) {
    if (!truthy(get(bucket, CORE_NAME("checked")))) continue;
    for (py::handle joint : py::iter(call_method(bucket, CORE_NAME("get_joints")))) {
      if (truthy(call_method(joint, CORE_NAME("is_ghost")))) continue;
      py::object path = get(joint, CORE_NAME("path"));
      if (!truthy(call_method(op, CORE_NAME("object_exists"), path))) continue;
      py::object stamp = get(joint, CORE_NAME("stamp"));
      if (!truthy(call_method(pattern, CORE_NAME("is_verifiable"), stamp))) continue;
      pairs.emplace_back(py::reinterpret_borrow<py::object>(joint),
                         call_method(pattern, CORE_NAME("get_checklist"), stamp));
    }
  }

  // 2. The scene-oriented checks, one control per class id, the first rule's.
  py::list scene_controls;
  py::set taken;
  for (auto& [joint, checklist] : pairs) {
    for (py::handle control : py::iter(enabled_controls(checklist, true))) {
      py::object class_id = get(get(control, CORE_NAME("check")), CORE_NAME("class_id"));
      if (PySet_Contains(taken.ptr(), class_id.ptr()) == 1) continue;
      if (PyErr_Occurred()) throw py::error_already_set();
      taken.add(class_id);
      scene_controls.append(control);
    }
  }
  // 3. The scene task first.
  if (!scene_controls.empty()) {
    add_task(call_method(op, CORE_NAME("get_current_file")), scene_controls, scene_task_name(),
             py::none());
  }
  // 4. One task per joint whose rule has checks of objects.
  for (auto& [joint, checklist] : pairs) {
    py::object object_controls = enabled_controls(checklist, false);
    if (!truthy(object_controls)) continue;
    py::object path = get(joint, CORE_NAME("path"));
    add_task(path, object_controls, path, get(joint, CORE_NAME("icon")));
  }
}

// What a control contributes to every task that lists it: its check class and
// each parameter set with the `single` flag. Read once per control and run.
struct ControlRuns {
  py::object control;  // keeps the key alive
  py::object check;
  py::object single;
  std::vector<py::object> parameter_tasks;
};

ControlRuns read_control(py::handle control) {
  ControlRuns runs;
  runs.control = py::reinterpret_borrow<py::object>(control);
  py::object parameters = get(control, CORE_NAME("parameters"));
  runs.check = get(control, CORE_NAME("check"));
  py::object length = get(parameters, CORE_NAME("length"));
  int below = PyObject_RichCompareBool(length.ptr(), py::int_(2).ptr(), Py_LT);
  if (below < 0) throw py::error_already_set();
  runs.single = py::bool_(below != 0);
  for (py::handle parameter_task : py::iter(parameters)) {
    runs.parameter_tasks.push_back(py::reinterpret_borrow<py::object>(parameter_task));
  }
  return runs;
}

// Runs every check of every planned task once per parameter set, inside one
// selection-manager context.
void run_tasks(py::handle queue, py::handle statistics, py::handle op) {
  py::handle result_cls = checks::result_type();
  static rt::Held held;
  py::handle names = keyword_names(held, {"single"});
  std::unordered_map<PyObject*, ControlRuns> controls;
  py::object manager = call_method(op, CORE_NAME("selection_manager"));
  context::within(manager, [&] {
    for (py::handle task : py::iter(queue)) {
      py::object path = get(task, CORE_NAME("path"));
      py::object add = get(get(task, CORE_NAME("results")), CORE_NAME("add"));
      for (py::handle control : py::iter(get(task, CORE_NAME("check_controls")))) {
        auto found = controls.find(control.ptr());
        if (found == controls.end()) {
          found = controls.emplace(control.ptr(), read_control(control)).first;
        }
        const ControlRuns& runs = found->second;
        for (const py::object& parameter_task : runs.parameter_tasks) {
          py::object result = call_with_keywords<5, 1>(
              result_cls, {path, runs.check, parameter_task, statistics, op}, names, {runs.single});
          PyObject* argv[] = {result.ptr()};
          PyObject* r = rt::vectorcall(add.ptr(), argv, 1, nullptr);
          if (!r) throw py::error_already_set();
          Py_DECREF(r);
        }
      }
    }
  });
}

void validator_start(py::handle self) {
  // One run of a validator at a time, and nothing waits: a start while another
  // thread's run goes on is refused at once, and so is a check (or a host
  // answer) that starts the validation it runs in, which would plan anew the
  // queue that the outer run is going through (see turns.h).
  turns::Turn turn(self, "Validation");
  if (turn.refused() || turn.inner()) {
    turns::log_refusal("Validation", turn.refused() ? turn.refusal() : turns::Refusal::nested,
                       turns::every_time);
    return;
  }
  // It plans from the whole buffer as last put in place (or as this thread's
  // own buffer call has made it so far) and the host's own selection. Started
  // inside a scan of its Api on this thread, it would plan from a buffer half
  // made, and is refused. A check's own scan, later in the run, goes on as usual.
  if (!scene::after_scans(get(self, CORE_NAME("_buffer")))) return;
  py::object timestamp = now();
  std::optional<GcPause> pause(std::in_place);
  py::object api = get(self, CORE_NAME("_api"));
  py::object settings = get(api, CORE_NAME("settings"));
  py::object mode = get(get(settings, CORE_NAME("check")), CORE_NAME("mode"));
  call_method(self, CORE_NAME("_plan_checks"), mode);
  py::object queue = get(self, CORE_NAME("_queue"));
  if (truthy(call_method(queue, CORE_NAME("is_empty")))) return;

  py::object statistics = get(api, CORE_NAME("statistics"));
  run_tasks(queue, statistics, get(self, CORE_NAME("_op")));
  pause.reset();

  py::object project = same_or_equal(mode, mode_value("Project"))
                           ? get(get(settings, CORE_NAME("workspace")), CORE_NAME("project"))
                           : py::none();
  py::object speed = now() - timestamp;
  call_method(statistics, CORE_NAME("add"), statistics::make_validate(timestamp, speed, project));
  call_method(statistics, CORE_NAME("write"));
}

}  // namespace

void declare_validator(rt::Class& api) {
  rt::Class c(api, "_Validator", "Api component to handle validation process.");
  c.property("queue", validator_queue);
  c.method("__init__", {"self", "api", "operator", "classes", "hierarchy", "buffer"},
           validator_init);
  {
    rt::Class list(c, "_CheckList");
    list.method("__init__", {"self", "api", "classes"}, check_list_init);
    classes().check_list.set(list.end());
  }
  c.method("start", {"self"}, validator_start);
  c.method("_plan_checks", {"self", "mode"}, plan_checks);
  c.method("_plan_selection_checks", {"self"}, plan_selection_checks);
  c.method("_plan_project_checks", {"self"}, plan_project_checks);
  classes().validator.set(c.end());
}

}  // namespace core::api::detail
