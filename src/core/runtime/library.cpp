/*
 * Keeps one process-wide table of Python callables, which load_library() fills through held() and
 * library() hands out read-only, beside a handle to the bound module.
 */
#include "core/runtime/library.h"

namespace core::rt {

namespace {

Held g_module;

Library& held() {
  static Library* const lib = new Library();  // lives for the process
  return *lib;
}

}  // namespace

py::handle module() {
  return g_module.get();
}

void bind_module(py::handle module) {
  g_module.set(module);
}

const Library& library() {
  return held();
}

void load_library() {
  Library& l = held();
  // An import or attribute lookup that fails throws, leaving this entry and the ones after it
  // unfilled.
  l.deepcopy.set(py::module_::import("copy").attr("deepcopy"));
  l.dumps.set(py::module_::import("json").attr("dumps"));
  l.time.set(py::module_::import("time"));
  l.uuid4.set(py::module_::import("uuid").attr("uuid4"));
  l.sorted.set(py::module_::import("builtins").attr("sorted"));
  // attrgetter is called once here, so the ready getter is kept: name_getter(x) gives x.name.
  l.name_getter.set(py::module_::import("operator").attr("attrgetter")("name"));
  py::module_ path = py::module_::import("os.path");
  l.exists.set(path.attr("exists"));
  l.join.set(path.attr("join"));
  l.split.set(path.attr("split"));
  l.splitext.set(path.attr("splitext"));
  l.dirname.set(path.attr("dirname"));
  l.normpath.set(path.attr("normpath"));
}

}  // namespace core::rt
