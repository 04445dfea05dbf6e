// The `Check` namespace: the check base class, discovery, checklists and the
// validation queue; and the helpers its units share.
#include "checks/checks.h"
#include "checks/internal.h"
#include "core/surface.h"
#include "foundation/log.h"
#include "parameters/parameters.h"

namespace core {

namespace checks::detail {

namespace {

// Builds the Check class when declare_check runs, and gives C++ callers functions to reach its
// nested classes and use their objects. declare_check looks up the four status values and the
// categories, opens the class, lets the base, discovery, list and queue parts declare themselves
// inside it, and closes it last. The finished classes are kept in the shared Classes record, which
// the type accessors and the make functions read, so declaration has to come before their use.
rt::Held g_status[4];

// Check.Base

py::object base_parameters() {
  return parameters::make_block();
}

// A subclass that does not override `check` raises NotImplementedError on its first run instead of
// seeming to pass.
void base_check(py::handle, py::handle, py::handle) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

// Does nothing and returns None, so a check without a fix need not define it.
void base_fix_result(py::handle, py::handle, py::handle) {}

void base_select_result(py::handle) {}

py::object base_result_message(py::handle) {
  return py::str("");
}

// A text read from an exception without letting the exception's own code fail us.
py::object safe_text(PyObject* (*convert)(PyObject*), PyObject* value) {
  // Sets a pending error aside so that `convert` starts with none; the restore below puts it back,
  // or leaves none if there was none.
  PyObject *type, *error, *trace;
  PyErr_Fetch(&type, &error, &trace);
  PyObject* text = convert(value);
  // A result that is not a str counts as a failure too, since a metaclass can give `__name__` any
  // value and the %U in describe() needs a str.
  if (!text || !PyUnicode_Check(text)) {
    Py_XDECREF(text);
    PyErr_Clear();
    text = nullptr;
  }
  PyErr_Restore(type, error, trace);
  return text ? py::reinterpret_steal<py::object>(text) : py::object();
}

PyObject* type_name(PyObject* type) {
  return PyObject_GetAttr(type, CORE_NAME("__name__").ptr());
}

}  // namespace

Classes& classes() {
  static Classes* const held = new Classes();  // lives for the process
  return *held;
}

// ValueError("bad size") gives "ValueError: bad size"; if its str() raises, the second half
// becomes the fixed text and the type is still named.
py::object describe(py::handle exception_object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception_object.ptr()));
  py::object name = safe_text(type_name, type);
  if (!name) name = py::str(Py_TYPE(exception_object.ptr())->tp_name);
  py::object text = safe_text(PyObject_Str, exception_object.ptr());
  if (!text) text = py::str("<exception str() failed>");
  PyObject* joined = PyUnicode_FromFormat("%U: %U", name.ptr(), text.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(joined);
}

void log_caught(py::handle exception_object) {
  log::exception(describe(exception_object));
}

// The index must be 0 to 3, in the order of the names in declare_check: status(2) is Fail.
py::handle status(int index) {
  return g_status[index].get();
}

void declare_base(rt::Class& check) {
  rt::Class b(check, "Base", kStub);
  b.attr("class_id", py::str(""));
  b.attr("long_name", py::str(""));
  b.attr("short_name", py::str(""));
  b.attr("description", py::str(""));
  b.attr("category", py::str(""));
  b.attr("sort_index", py::int_(0));
  b.attr("scene_oriented", py::bool_(false));
  b.attr("could_be_fixed", py::bool_(false));
  b.attr("could_be_selected", py::bool_(false));
  // The one default buffer, made through the module-level name as the body runs.
  py::object structure = b.globals()[py::str("Structure")];
  // It is a class attribute, so checks that set no `result` of their own share this buffer.
  // Structure must already be a module global, or the lookup throws.
  b.attr("result", structure.attr("NamedBuffer")());
  // Static because control_init calls it on the check class, without an instance.
  b.static_method("parameters", {}, base_parameters);
  b.method("check", {"self", "path", "parameters"}, base_check);
  b.method("fix_result", {"self", "path", "parameters"}, base_fix_result);
  b.method("select_result", {"self"}, base_select_result);
  b.method("result_message", {"self"}, base_result_message);
  classes().base.set(b.end());
}

}  // namespace checks::detail

namespace checks {

using detail::classes;

py::handle named_buffer_type() {
  return classes().named_buffer.get();
}
py::handle base_type() {
  return classes().base.get();
}
py::handle classes_type() {
  return classes().classes.get();
}
py::handle list_type() {
  return classes().list.get();
}
py::handle control_type() {
  return classes().control.get();
}
py::handle category_type() {
  return classes().category.get();
}
py::handle queue_type() {
  return classes().queue.get();
}
py::handle task_type() {
  return classes().task.get();
}
py::handle result_type() {
  return classes().result.get();
}
py::handle result_list_type() {
  return classes().result_list.get();
}

py::object make_classes(py::handle directories) {
  return classes_type()(directories);
}

py::object make_list(py::handle classes_, py::handle presets, py::handle config) {
  // A null handle stands for an argument left out and becomes None, the default that `__init__`
  // declares.
  return list_type()(classes_, presets ? presets : py::none(), config ? config : py::none());
}

// Both flags are passed explicitly, so the defaults of the Python method play no part here.
py::object list_get(py::handle checklist, bool enabled, bool scene_oriented) {
  return checklist.attr(CORE_NAME("get"))(py::bool_(enabled), py::bool_(scene_oriented));
}

bool list_is_empty(py::handle checklist) {
  return detail::truthy(checklist.attr(CORE_NAME("is_empty"))());
}

void list_load(py::handle checklist, py::handle config) {
  checklist.attr(CORE_NAME("load"))(config);
}

py::object make_task(py::handle path, py::handle check_controls, py::handle name, py::handle icon) {
  return task_type()(path, check_controls, name ? name : py::none(), icon ? icon : py::none());
}

py::object make_result(py::handle path, py::handle check_class, py::handle parameter_task,
                       py::handle statistics, py::handle op, bool single) {
  return result_type()(path, check_class, parameter_task, statistics, op, py::bool_(single));
}

}  // namespace checks

void declare_check(rt::Module& m) {
  namespace d = checks::detail;
  py::object result = m.globals()[py::str("Constants")].attr("Check").attr("Result");
  const char* names[] = {"Pass", "Info", "Fail", "Error"};
  for (int i = 0; i < 4; ++i) d::g_status[i].set(result.attr(names[i]));
  d::classes().categories.set(m.globals()[py::str("Constants")].attr("Check").attr("Category"));
  rt::Class c(m, "Check");
  d::declare_base(c);
  d::declare_classes(c);
  d::declare_list(c);
  d::declare_queue(c);
  // Closed last, because the nested classes are declared against the still open `c`.
  c.end();
}

}  // namespace core
