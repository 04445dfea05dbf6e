// `_Statistics.Type`: the record kinds the store keeps, each with the category
// (`key`) its records go to and its JSON-ready form (`data`).
#include "statistics/internal.h"
#include "statistics/statistics.h"

namespace core::statistics {

namespace detail {

namespace {

// _Record

py::dict record_data(py::handle) {
  // The time is taken when `data` is read, not when the record is made, so two reads of one record
  // can give two timestamps. Exported and FeedbackSent inherit this; a caller that needs one fixed
  // value must read `data` once and keep the dict.
  py::dict d;
  d[CORE_NAME("timestamp")] = now();
  return d;
}

// Validate

void validate_init(py::handle self, py::handle timestamp, py::handle speed, py::handle project) {
  py::setattr(self, CORE_NAME("timestamp"), timestamp);
  py::setattr(self, CORE_NAME("speed"), speed);
  py::setattr(self, CORE_NAME("project"), project);
}

// Builds a new dict on each read, from the attributes as they are then. The JSON writer walks a
// dict in insertion order, so these assignments set the order of the names in its text, while the
// matching of records ignores that order.
py::dict validate_data(py::handle self) {
  py::dict d;
  d[CORE_NAME("project")] = self.attr(CORE_NAME("project"));
  d[CORE_NAME("timestamp")] = self.attr(CORE_NAME("timestamp"));
  d[CORE_NAME("speed")] = self.attr(CORE_NAME("speed"));
  return d;
}

// Checks

void checks_init(py::handle self, py::handle timestamp, py::handle speed, py::handle name,
                 py::handle result) {
  py::setattr(self, CORE_NAME("timestamp"), timestamp);
  py::setattr(self, CORE_NAME("speed"), speed);
  py::setattr(self, CORE_NAME("name"), name);
  py::setattr(self, CORE_NAME("result"), result);
}

// Replaces the inherited `data`, so the timestamp is the one given to `__init__`, not the time of
// reading.
py::dict checks_data(py::handle self) {
  py::dict d;
  d[CORE_NAME("name")] = self.attr(CORE_NAME("name"));
  d[CORE_NAME("result")] = self.attr(CORE_NAME("result"));
  d[CORE_NAME("timestamp")] = self.attr(CORE_NAME("timestamp"));
  d[CORE_NAME("speed")] = self.attr(CORE_NAME("speed"));
  return d;
}

// Calls the class with positional arguments only, so their order must follow the `__init__`
// declared for it. The tuple takes its own references; a Python exception leaves as
// `error_already_set`.
py::object call(const rt::Held& cls, std::initializer_list<py::handle> args) {
  py::tuple t(args.size());
  std::size_t i = 0;
  for (py::handle a : args) t[i++] = a;
  PyObject* made = PyObject_Call(cls.ptr(), t.ptr(), nullptr);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

}  // namespace

// The table is never deleted, so no destructor drops Python references at process exit, when the
// interpreter may be gone. Its slots are filled as the classes are declared.
Classes& classes() {
  static Classes* c = new Classes();  // lives for the process
  return *c;
}

py::object now() {
  return rt::library().time.get().attr(CORE_NAME("time"))();
}

// `_Record` has to be declared first: the four other kinds take it from the table as their base
// class.
void declare_type(rt::Class& statistics) {
  rt::Class type(statistics, "Type");
  {
    rt::Class c(type, "_Record");
    c.property("data", record_data);
    c.attr("key", py::str(""));
    classes().record.set(c.end());
  }
  {
    rt::Class c(type, "Validate", nullptr, classes().record.get());
    // Python callers may leave out `project`, which is then None; `make_validate` passes all
    // three.
    c.method("__init__", {"self", "timestamp", "speed", {"project", py::none()}}, validate_init);
    c.attr("key", py::str("validate"));
    c.property("data", validate_data);
    classes().validate.set(c.end());
  }
  {
    rt::Class c(type, "Checks", nullptr, classes().record.get());
    c.method("__init__", {"self", "timestamp", "speed", "name", "result"}, checks_init);
    c.attr("key", py::str("checks"));
    c.property("data", checks_data);
    classes().checks.set(c.end());
  }
  {
    // With no `__init__` or `data` of its own, this kind is made without arguments, and its data
    // holds just a timestamp.
    rt::Class c(type, "Exported", nullptr, classes().record.get());
    c.attr("key", py::str("exported"));
    classes().exported.set(c.end());
  }
  {
    rt::Class c(type, "FeedbackSent", nullptr, classes().record.get());
    c.attr("key", py::str("feedback_sent"));
    classes().feedback_sent.set(c.end());
  }
  classes().type.set(type.end());
}

}  // namespace detail

using detail::classes;

// These getters return borrowed handles: the reference belongs to the class table.
py::handle store_type() {
  return classes().store.get();
}
py::handle record_type() {
  return classes().record.get();
}
py::handle validate_type() {
  return classes().validate.get();
}
py::handle checks_type() {
  return classes().checks.get();
}
py::handle exported_type() {
  return classes().exported.get();
}
py::handle request_type() {
  return classes().request.get();
}
py::handle response_type() {
  return classes().response.get();
}

py::object make_validate(py::handle timestamp, py::handle speed, py::handle project) {
  return detail::call(classes().validate, {timestamp, speed, project});
}
py::object make_checks(py::handle timestamp, py::handle speed, py::handle name, py::handle result) {
  return detail::call(classes().checks, {timestamp, speed, name, result});
}
py::object make_exported() {
  return detail::call(classes().exported, {});
}

py::object make_store(py::handle environment) {
  return detail::call(classes().store, {environment});
}
// The method is looked up on the Python object, so a subclass's override is honoured; its result
// is dropped, but its exception reaches the caller.
void add(py::handle store, py::handle record) {
  store.attr(CORE_NAME("add"))(record);
}
void write(py::handle store) {
  store.attr(CORE_NAME("write"))();
}
py::object create_http_request(py::handle store, py::handle username) {
  return store.attr(CORE_NAME("create_http_request"))(username);
}
void accept_http_response(py::handle store, py::handle response, bool clear) {
  store.attr(CORE_NAME("accept_http_response"))(response, py::bool_(clear));
}

}  // namespace core::statistics
