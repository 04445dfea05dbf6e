// The `_Project` namespace: project headers, the project collection with its
// synchronisation messages, and the project document with its records and rules.
#include "project/project.h"

#include "core/surface.h"
#include "project/internal.h"

namespace core {

namespace project {

py::handle collection_type() {
  return detail::classes().collection.get();
}
py::handle header_type() {
  return detail::classes().header.get();
}
py::handle settings_type() {
  return detail::classes().settings.get();
}
py::handle record_type() {
  return detail::classes().record.get();
}
py::handle response_type() {
  return detail::classes().response.get();
}

py::object make_collection(py::handle api, py::handle target) {
  return collection_type()(api, target);
}

py::object make_response(py::handle response) {
  return response_type()(response);
}

py::object current_record(py::handle settings) {
  return settings.attr("history").attr("get_record")();
}

}  // namespace project

void declare_project(rt::Module& m) {
  using namespace project::detail;
  load_lib();
  rt::Class c(m, "_Project");
  declare_header(c);
  declare_collection(c);
  declare_settings_class(c);
  c.end();
}

}  // namespace core
