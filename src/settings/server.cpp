// `_Settings.Server`, the "server" section with the address published as
// "VARNO-SERVER", and `_Settings.URLs` with `URLs.Path`, the addresses on the
// product's web host.
#include "foundation/log.h"
#include "settings/internal.h"

#ifndef CORE_WEB_HOST
#error "CORE_WEB_HOST names the product's web host (set by CMake)"
#endif

namespace core::settings::detail {

namespace {

constexpr const char* kWebHost = CORE_WEB_HOST;
constexpr const char* kVariable = "VARNO-SERVER";

// Server

py::object address(py::handle host, py::handle port) {
  // Plain text joining: "localhost" and 8080 give "localhost:8080".
  return py::str("{}:{}").format(host, port);
}

// Publishes the pair as one variable, replacing the previous value. It reads the private fields,
// so it must run after they are set; the constructor and both setters keep that order.
void server_set_environment(py::handle self) {
  py::object text = address(field(self, CORE_NAME("_host")), field(self, CORE_NAME("_port")));
  cached().environ.get()[py::str(kVariable)] = text;
}

// Whether `value`'s text form can stand in the process environment.
bool publishable(py::handle value) {
  py::str text = py::str("{}").format(value);
  // An environment value cannot contain a null character. `find` returns -1 when there is none, so
  // 0 or more means one was found.
  if (text.attr(CORE_NAME("find"))(py::str(std::string(1, '\0'))).cast<long>() >= 0) return false;
  try {
    call(cached().fsencode.get(), text);
  } catch (py::error_already_set& e) {
    // Text that the file system encoding cannot express raises UnicodeEncodeError, a kind of
    // ValueError, and counts as not publishable. Other errors are passed on.
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
  return true;
}

// A stored switch counts only when it is a JSON boolean.
py::object stored_switch(py::handle data, py::handle key) {
  py::object value = get_or(data, key, py::bool_(false));
  // The number 1 or the text "true" is therefore read as false, not as a set switch.
  return PyBool_Check(value.ptr()) ? value : py::bool_(false);
}

// Fills the fields from the stored section, replaces what cannot be published and only then
// publishes. Publishing earlier would let one bad stored value raise out of the constructor. Only
// the text form is tested, so a port stored as 8080 or as "8080" is kept as read and published
// alike.
void server_init(py::handle self, py::handle data) {
  set_field(self, CORE_NAME("enabled"), stored_switch(data, CORE_NAME("enabled")));
  set_field(self, CORE_NAME("_host"), get_or(data, CORE_NAME("host"), py::str("localhost")));
  set_field(self, CORE_NAME("_port"), get_or(data, CORE_NAME("port"), py::int_(8080)));
  set_field(self, CORE_NAME("erase_sent"), stored_switch(data, CORE_NAME("erase_sent")));
  // A stored value that the environment cannot hold is dropped for its default.
  if (!publishable(field(self, CORE_NAME("_host")))) {
    log::warning(std::string_view("Stored Server Host Ignored: it cannot be published"));
    set_field(self, CORE_NAME("_host"), py::str("localhost"));
  }
  if (!publishable(field(self, CORE_NAME("_port")))) {
    log::warning(std::string_view("Stored Server Port Ignored: it cannot be published"));
    set_field(self, CORE_NAME("_port"), py::int_(8080));
  }
  server_set_environment(self);
}

py::object server_host(py::handle self) {
  return field(self, CORE_NAME("_host"));
}
// The environment is updated through the object's own `_set_environment`, so a subclass's version
// takes effect. The field is set first because that method reads it.
void server_set_host(py::handle self, py::handle name) {
  set_field(self, CORE_NAME("_host"), name);
  self.attr(CORE_NAME("_set_environment"))();
}
py::object server_port(py::handle self) {
  return field(self, CORE_NAME("_port"));
}
void server_set_port(py::handle self, py::handle number) {
  set_field(self, CORE_NAME("_port"), number);
  self.attr(CORE_NAME("_set_environment"))();
}

// The keys match those `server_init` reads, so a section written from here loads back with the
// same values.
py::dict server_data(py::handle self) {
  py::dict section;
  section[CORE_NAME("enabled")] = field(self, CORE_NAME("enabled"));
  section[CORE_NAME("host")] = field(self, CORE_NAME("_host"));
  section[CORE_NAME("port")] = field(self, CORE_NAME("_port"));
  section[CORE_NAME("erase_sent")] = field(self, CORE_NAME("erase_sent"));
  return section;
}

// URLs.Path

void path_init(py::handle self, py::handle target, py::handle scope) {
  set_field(self, CORE_NAME("_target"), target);
  set_field(self, CORE_NAME("_scope"), scope);
}

// Cuts a dotted scope to its first two parts: "1.2.3" gives "1.2", "1.2" stays as it is, and "1",
// having no dot, is returned unchanged.
py::object path_format_scope(py::handle scope) {
  py::str dot(".");
  py::object parts = scope.attr(CORE_NAME("split"))(dot);
  if (py::len(parts) < 2) return py::reinterpret_borrow<py::object>(scope);
  py::object first = parts[py::int_(0)];
  py::object second = parts[py::int_(1)];
  return first + dot + second;
}

// One path segment: every character that could end or climb the segment
// ("/", "?", "#", "%", a "." or ".." segment) is percent-encoded.
py::object segment(py::handle value) {
  py::str text = py::str("{}").format(value);
  // The empty second argument is the set of characters to leave alone; by default `quote` would
  // let "/" through.
  py::object quoted = call(cached().quote.get(), text, py::str(""));
  // `quote` never encodes a dot, so these two segments are handled by hand: ".." becomes "%2E%2E",
  // while a dot inside "1.2" stays. This must follow the quoting, which would otherwise encode the
  // new "%" again.
  if (same_or_equal(quoted, py::str(".")) || same_or_equal(quoted, py::str(".."))) {
    quoted = quoted.attr(CORE_NAME("replace"))(py::str("."), py::str("%2E"));
  }
  return quoted;
}

// The scope is shortened before it is encoded, so the split sees the original dots. Target "abc"
// and scope "1.2.3" give "/validator/downloads/abc/1.2/latest/".
py::object path_latest(py::handle self) {
  py::object scope = self.attr(CORE_NAME("format_scope"))(field(self, CORE_NAME("_scope")));
  return py::str("/validator/downloads/{}/{}/latest/")
      .format(segment(field(self, CORE_NAME("_target"))), segment(scope));
}

py::str path_documentation(py::handle) {
  return py::str("/validator");
}
py::str path_feedback(py::handle) {
  return py::str("/feedback");
}

// URLs

void urls_init(py::handle self, py::handle target, py::handle scope) {
  set_field(self, CORE_NAME("_target"), target);
  set_field(self, CORE_NAME("_scope"), scope);
  set_field(self, CORE_NAME("_host"), py::str(kWebHost));
  // 443 is the default port of https, so `urls_home` can leave it out of the address.
  set_field(self, CORE_NAME("_port"), py::int_(443));
}

py::object urls_host(py::handle self) {
  return field(self, CORE_NAME("_host"));
}
py::object urls_port(py::handle self) {
  return field(self, CORE_NAME("_port"));
}
// Each access builds a new `Path` from the current target and scope; nothing is cached.
py::object urls_path(py::handle self) {
  return call(classes().urls_path.get(), field(self, CORE_NAME("_target")),
              field(self, CORE_NAME("_scope")));
}
py::object urls_home(py::handle self) {
  return py::str("https://{}").format(field(self, CORE_NAME("host")));
}
// `path_member` is the name of a `Path` property. `home` has no slash at its end and the paths
// begin with one, so simple joining gives exactly one between them. Both are read through the
// object, so overridden members count.
py::object joined(py::handle self, py::handle path_member) {
  py::object path = field(self, CORE_NAME("path"));
  return py::str("{}{}").format(field(self, CORE_NAME("home")), field(path, path_member));
}
py::object urls_latest(py::handle self) {
  return joined(self, CORE_NAME("latest"));
}
py::object urls_documentation(py::handle self) {
  return joined(self, CORE_NAME("documentation"));
}
// Extends the documentation address, whose path is "/validator", to one ending in
// "/validator/#project-editor".
py::object urls_documentation_editor(py::handle self) {
  return py::str("{}/#project-editor").format(field(self, CORE_NAME("documentation")));
}
py::object urls_feedback(py::handle self) {
  return joined(self, CORE_NAME("feedback"));
}

}  // namespace

void declare_urls(rt::Class& settings) {
  rt::Class c(settings, "URLs");
  c.method("__init__", {"self", "target", "scope"}, urls_init);
  c.property("host", urls_host);
  c.property("port", urls_port);
  c.property("path", urls_path);
  {
    // `Path` is declared and closed while `URLs` is still open, which makes it a member.
    // `urls_path` looks the class up only when the property is read.
    rt::Class p(c, "Path");
    p.method("__init__", {"self", "target", "scope"}, path_init);
    p.static_method("format_scope", {"scope"}, path_format_scope);
    p.property("latest", path_latest);
    p.property("documentation", path_documentation);
    p.property("feedback", path_feedback);
    classes().urls_path.set(p.end());
  }
  c.property("home", urls_home);
  c.property("latest", urls_latest);
  c.property("documentation", urls_documentation);
  c.property("documentation_editor", urls_documentation_editor);
  c.property("feedback", urls_feedback);
  classes().urls.set(c.end());
}

// `enabled` and `erase_sent` are not declared here: they are plain attributes set by the
// constructor, and changing them does not touch the environment. `host` and `port` are properties
// because a change must be published.
void declare_server(rt::Class& settings) {
  rt::Class c(settings, "Server");
  c.method("__init__", {"self", "data"}, server_init);
  c.property("host", server_host, "name", server_set_host);
  c.property("port", server_port, "number", server_set_port);
  c.method("_set_environment", {"self"}, server_set_environment);
  c.property("data", server_data);
  classes().server.set(c.end());
}

}  // namespace core::settings::detail
