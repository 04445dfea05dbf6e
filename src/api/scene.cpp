// `Api._Scene`: the scanner, the current project applied at start, and the
// buffer stored in the scene loaded at start and at every scene opening.
#include "api/internal.h"
#include "foundation/callbacks.h"
#include "foundation/environment.h"
#include "scene/scene.h"

namespace core::api::detail {

namespace {

using namespace pybind11::literals;

// Runs while `Api` is still being built: `project`, `settings` and `callbacks` must already be set
// on `api`, while `api.scene` and `api.http` are not set until after this returns.
void scene_init(py::handle self, py::handle api, py::handle op, py::handle virt,
                py::handle hierarchy, py::handle buffer) {
  set(self, CORE_NAME("_api"), api);
  set(self, CORE_NAME("_op"), op);
  set(self, CORE_NAME("hierarchy"), hierarchy);
  set(self, CORE_NAME("buffer"), buffer);
  py::object scanner_cls = get(global(CORE_NAME("Scene")), CORE_NAME("_Scanner"));
  set(self, CORE_NAME("scanner"),
      scanner_cls(api, op, virt, hierarchy, buffer, get(api, CORE_NAME("callbacks"))));
  // The project goes first, so its pattern is already in the shared hierarchy when the buffer
  // loads.
  call_method(self, CORE_NAME("_load_states"));
  call_method(self, CORE_NAME("_link_buffer"));
}

void scene_load_states(py::handle self) {
  py::object project_component = get(get(self, CORE_NAME("_api")), CORE_NAME("project"));
  py::object project = call_method(project_component, CORE_NAME("get_current"));
  py::object filename = get(project, CORE_NAME("filename"));
  // `get_current` may fall back to an empty project. `load` replaces an unlisted file name with
  // the first header's, so without this test a project nobody chose could be applied.
  if (truthy(call_method(project_component, CORE_NAME("is_exists"), filename))) {
    call_method(project_component, CORE_NAME("load"), filename);
  }
}

void scene_link_buffer(py::handle self) {
  call_method(self, CORE_NAME("_load_buffer"));
  // Registers the bound method, so a subclass's `_load_buffer` is the one the host calls. If the
  // first load raises, nothing is registered; a refused one returns normally and registration goes
  // ahead.
  call_method(get(self, CORE_NAME("_op")), CORE_NAME("register_scene_opened_callback"),
              get(self, CORE_NAME("_load_buffer")));
}

void scene_load_buffer(py::handle self) {
  // The host calls this at every scene opening: a load refused because another
  // thread changes the buffer meanwhile is logged, and the host goes on.
  scene::RefusalWatch watch;
  try {
    call_method(get(self, CORE_NAME("buffer")), CORE_NAME("load"));
  } catch (py::error_already_set& e) {
    // Only a refusal is swallowed, and it skips `buffer_loaded`, so listeners never hear of a load
    // that did not happen.
    if (!watch.refused(e)) throw;
    return;
  }
  callbacks::fire(get(get(self, CORE_NAME("_api")), CORE_NAME("callbacks")), "buffer_loaded");
}

py::object scene_directory_dialog(py::handle self, py::handle start) {
  py::object env = get(get(self, CORE_NAME("_api")), CORE_NAME("env"));
  py::object starting = environment::decode_user(env, start);
  py::object dialog = get(get(self, CORE_NAME("_op")), CORE_NAME("directory_dialog"));
  py::object path = dialog("starting"_a = starting, "caption"_a = "Set Directory");
  // None and an empty text both give None, so `encode_user` only gets a real choice.
  if (path.is_none() || !truthy(path)) return py::none();
  return environment::encode_user(env, path);
}

}  // namespace

void declare_scene(rt::Class& api) {
  rt::Class c(api, "_Scene", "Api component to communicate with the scene.");
  // `api_init` passes these by position, so the order must match there.
  c.method("__init__", {"self", "api", "operator", "virtual", "hierarchy", "buffer"}, scene_init);
  c.method("_load_states", {"self"}, scene_load_states);
  c.method("_link_buffer", {"self"}, scene_link_buffer);
  c.method("_load_buffer", {"self"}, scene_load_buffer);
  c.method("directory_dialog", {"self", {"start", py::str("~")}}, scene_directory_dialog);
  classes().scene.set(c.end());
}

}  // namespace core::api::detail
