// `Api`: construction of every component in its fixed order, the read-only
// properties and `shutdown`.
#include "api/api.h"

#include "api/internal.h"
#include "checks/checks.h"
#include "core/surface.h"
#include "export/export.h"
#include "foundation/asserts.h"
#include "foundation/callbacks.h"
#include "foundation/environment.h"
#include "hierarchy/hierarchy.h"
#include "scene/mask.h"
#include "scene/scene.h"
#include "settings/settings.h"
#include "statistics/statistics.h"

namespace core::api {

namespace detail {

Classes& classes() {
  static Classes* const c = new Classes();  // leaked: lives as long as the process
  return *c;
}

}  // namespace detail

using namespace detail;

namespace {

constexpr const char* kApiDoc =
    "A common class to have access to all program components.\n"
    "\n"
    "    Args:\n"
    "        operator (Scene.Operator): an implementation of the abstract operator class\n"
    "            to communicate with the specific dcc application\n"
    "        environment (Environment): an implementation of the abstract environment class\n"
    "            to read/save settings, send logs and statistics\n"
    "        export_options([Parameters.Options, ...]): an array of exporters as option classes\n"
    "            to generate user interface of the export parameters and switch export function\n"
    "        checks (builtin.ModuleType): root module object with check classes hierarchy\n"
    "            to use them as an embedded set (not pluggable) to build checklist\n"
    "    ";

py::object api_version(py::handle) {
  return global(CORE_NAME("version"));
}

py::object api_constants(py::handle) {
  return global(CORE_NAME("Constants"));
}

py::object api_masks(py::handle self) {
  py::object op = get(self, CORE_NAME("_op"));
  return mask::make(get(op, CORE_NAME("type_mapping")));
}

py::object api_logger(py::handle) {
  return global(CORE_NAME("Logger"));
}

// A nested class of `Api` by its short name, looked up on the class at each
// construction (the export component is declared by its own unit).
py::object component(py::handle name) {
  return get(classes().api.get(), name);
}

void api_init(py::handle self, py::handle op, py::handle environment, py::handle export_options,
              py::handle checks) {
  set(self, CORE_NAME("_op"), op);
  set(self, CORE_NAME("callbacks"), callbacks::make());
  py::object env = asserts::environment_is_valid(environment)
                       ? py::reinterpret_borrow<py::object>(environment)
                       : environment::make_local();
  set(self, CORE_NAME("env"), env);
  py::object settings = settings::make_settings(env);
  set(self, CORE_NAME("settings"), settings);
  set(self, CORE_NAME("statistics"), statistics::make_store(env));

  py::object directories = settings::directories(settings);
  settings::embed(directories, checks);
  py::object classes = checks::make_classes(directories);
  py::object virt = scene::virtual_type()(op);
  py::object hierarchy = hierarchy::hierarchy_type()(virt, classes);
  py::object buffer = scene::buffer_type()(op, virt, hierarchy);

  set(self, CORE_NAME("validator"),
      detail::classes().validator.get()(self, op, classes, hierarchy, buffer));
  set(self, CORE_NAME("export"),
      component(CORE_NAME("_Export"))(self, op, buffer, py::arg("options") = export_options));
  set(self, CORE_NAME("project"), detail::classes().project.get()(self, hierarchy));
  set(self, CORE_NAME("scene"), detail::classes().scene.get()(self, op, virt, hierarchy, buffer));
  set(self, CORE_NAME("http"), detail::classes().http.get()(self));
}

// An attribute the constructor set, or an empty handle when it never got there.
py::object set_attribute(py::handle self, py::handle name) {
  PyObject* value = nullptr;
  if (_PyObject_LookupAttr(self.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// Safe to repeat, and after a construction that stopped part-way: the steps
// whose objects were never made are left out.
void api_shutdown(py::handle self) {
  if (py::object op = set_attribute(self, CORE_NAME("_op"))) {
    call_method(op, CORE_NAME("delete_callbacks"));
  }
  if (py::object callbacks = set_attribute(self, CORE_NAME("callbacks"))) {
    call_method(callbacks, CORE_NAME("clear"));
  }
}

}  // namespace

py::handle type() {
  return classes().api.get();
}

}  // namespace core::api

namespace core {

void declare_api(rt::Module& m) {
  using namespace api;
  using namespace api::detail;
  rt::Class c(m, "Api", kApiDoc);
  c.property("version", api_version, "Get version tuple.");
  c.property("constants", api_constants, "Get constants namespace.");
  c.property("masks", api_masks, "Get masks namespace (type mapped).");
  c.property("logger", api_logger, "Get logger wrapper.");
  c.method(
      "__init__",
      {"self", "operator", "environment", {"export_options", py::none()}, {"checks", py::none()}},
      api_init);
  c.method("shutdown", {"self"}, api_shutdown,
           "Removes all callbacks that were registered on initializing.");
  declare_validator(c);
  exporting::declare_api_export(c);  // `Api._Export`, declared by the export unit
  declare_project(c);
  declare_scene(c);
  declare_http(c);
  classes().api.set(c.end());
}

}  // namespace core
