// `Api._Http`: the requests the plug-in sends to the shared server and the
// answers it hands back. The system opens no connection of its own here.
#include <cstdlib>

#include "api/internal.h"
#include "foundation/callbacks.h"
#include "project/project.h"
#include "statistics/statistics.h"

namespace core::api::detail {

namespace {

py::object api_of(py::handle self) {
  return get(self, CORE_NAME("_api"));
}

py::object collection(py::handle self) {
  return get(get(api_of(self), CORE_NAME("project")), CORE_NAME("collection"));
}

void fire(py::handle self, const char* event) {
  callbacks::fire(get(api_of(self), CORE_NAME("callbacks")), event);
}

void http_init(py::handle self, py::handle api) {
  set(self, CORE_NAME("_api"), api);
  set(self, CORE_NAME("_last_projects"), py::none());
}

py::object http_projects_request(py::handle self) {
  return call_method(collection(self), CORE_NAME("create_http_request"));
}

void http_projects_response(py::handle self, py::handle response) {
  py::object projects = project::make_response(response);
  bool accepted = truthy(get(projects, CORE_NAME("accepted")));
  // Only an answer that was applied is the one a later answer is compared
  // with: a refused one (an error page, a body that does not decode, a body
  // that is no array of projects) holds no list of the server's projects, and
  // must not make the next answer a repeat.
  int differs = 0;
  if (accepted) {
    py::object last = get(self, CORE_NAME("_last_projects"));
    differs = PyObject_RichCompareBool(last.ptr(), projects.ptr(), Py_NE);
    if (differs < 0) throw py::error_already_set();
  }
  // Every answer handed over ends the wait of one request: an applied one
  // inside the collection's apply, any other here.
  if (differs && accepted) {
    call_method(collection(self), CORE_NAME("accept_http_response"), projects);
    set(self, CORE_NAME("_last_projects"), projects);
    py::object project_component = get(api_of(self), CORE_NAME("project"));
    py::object current = call_method(project_component, CORE_NAME("get_current"));
    call_method(project_component, CORE_NAME("load"), get(current, CORE_NAME("filename")));
    fire(self, "projects_synchronized");
  } else {
    project::answer_not_applied(collection(self));
  }
  fire(self, "projects_response_closed");
}

py::object http_statistics_request(py::handle self) {
  py::object environ = get(global(CORE_NAME("os")), CORE_NAME("environ"));
  py::object username = call_method(environ, CORE_NAME("get"), py::str("USERNAME"), py::str(""));
  return call_method(get(api_of(self), CORE_NAME("statistics")), CORE_NAME("create_http_request"),
                     username);
}

void http_statistics_response(py::handle self, py::handle response) {
  py::object api = api_of(self);
  py::object clear =
      get(get(get(api, CORE_NAME("settings")), CORE_NAME("server")), CORE_NAME("erase_sent"));
  get(get(api, CORE_NAME("statistics")), CORE_NAME("accept_http_response"))(
      response, py::arg("clear") = clear);
}

// Which exchange brought no answer is not said, so no projects request and no
// upload stops waiting: an answer that still comes is taken as it would have
// been, and one that never comes only keeps later work from being erased.
void http_no_response(py::handle self) {
  fire(self, "http_no_response");
}

}  // namespace

void declare_http(rt::Class& api) {
  rt::Class c(api, "_Http", "Api component to communicate with the shared server.");
  c.method("__init__", {"self", "api"}, http_init);
  c.method("projects_request", {"self"}, http_projects_request);
  c.method("projects_response", {"self", "response"}, http_projects_response);
  c.method("statistics_request", {"self"}, http_statistics_request);
  c.method("statistics_response", {"self", "response"}, http_statistics_response);
  c.method("no_response", {"self"}, http_no_response);
  classes().http.set(c.end());
}

}  // namespace core::api::detail
