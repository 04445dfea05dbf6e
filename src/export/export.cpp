// The `_Export` namespace: the export switches, the export queue with its tasks
// and the exporter choice.
#include "export/export.h"

#include "core/surface.h"
#include "export/internal.h"

namespace core {

namespace exporting {

namespace detail {

// Allocated at the first call; the type accessors and the instance tests below all read this one
// object.
Classes& classes() {
  static Classes* const held = new Classes();  // lives for the process
  return *held;
}

py::tuple as_tuple(py::handle iterable) {
  if (iterable.is_none()) return py::tuple();
  // Gives a new reference even for an exact tuple, so the steal below takes over exactly one. A
  // value that cannot be iterated leaves a Python error set, rethrown as a C++ exception.
  PyObject* t = PySequence_Tuple(iterable.ptr());
  if (!t) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

}  // namespace detail

py::handle flags_type() {
  return detail::classes().flags.get();
}
py::handle options_type() {
  return detail::classes().options.get();
}
py::handle queue_type() {
  return detail::classes().queue.get();
}
py::handle task_type() {
  return detail::classes().task.get();
}

bool is_flags(py::handle value) {
  return detail::is_instance(value, detail::classes().flags);
}
bool is_options(py::handle value) {
  return detail::is_instance(value, detail::classes().options);
}

py::object make_flags() {
  return flags_type()();
}

py::object make_flags(py::handle data) {
  py::object flags = make_flags();
  // If loading throws, the new object is released during unwinding and the caller never gets a
  // half-loaded one.
  load(flags, data);
  return flags;
}

py::object make_options(py::handle exporters) {
  return detail::call(options_type(), detail::as_tuple(exporters));
}

py::object selected(py::handle options) {
  return detail::get(options, CORE_NAME("selected"));
}

py::object data(py::handle target) {
  return detail::get(target, CORE_NAME("data"));
}

void load(py::handle target, py::handle data) {
  // Whatever the Python method returns is dropped; an exception from it reaches the caller.
  detail::call_method(target, CORE_NAME("load"), data);
}

}  // namespace exporting

void declare_export(rt::Module& m) {
  rt::Class c(m, "_Export");
  // The three units add to the class body opened above, so they run before c.end() closes it.
  exporting::detail::declare_flags(c);
  exporting::detail::declare_queue(c);
  exporting::detail::declare_options(c);
  c.end();
}

}  // namespace core
