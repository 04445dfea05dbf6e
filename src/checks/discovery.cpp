// `Check._Classes`: finds the check classes in the enabled check directories,
// keeps the first class of each class id and orders them by category group
// and sort index.
#include "checks/internal.h"
#include "foundation/asserts.h"
#include "foundation/log.h"

namespace core::checks::detail {

namespace {

struct Imports {
  rt::Held iter_modules, getmembers, isclass, join, realpath, normcase, module_from_spec, find_spec,
      sort_key, registered;
};

// Made at the first use. The imports run Python code, which may ask for them too
// (a finalizer, or another thread switched in): each asker then makes its own,
// and the first one made is kept.
Imports& imports() {
  static Imports* held = nullptr;  // under the GIL
  if (held) return *held;
  Imports* made = [] {
    auto* i = new Imports();  // lives for the process
    i->iter_modules.set(py::module_::import("pkgutil").attr("iter_modules"));
    py::object inspect = py::module_::import("inspect");
    i->getmembers.set(inspect.attr("getmembers"));
    i->isclass.set(inspect.attr("isclass"));
    py::object path = py::module_::import("os").attr("path");
    i->join.set(path.attr("join"));
    i->realpath.set(path.attr("realpath"));
    i->normcase.set(path.attr("normcase"));
    py::object util = py::module_::import("importlib.util");
    i->module_from_spec.set(util.attr("module_from_spec"));
    i->find_spec.set(util.attr("find_spec"));
    i->sort_key.set(py::module_::import("operator").attr("attrgetter")("sort_index"));
    // The modules that discovery itself registered, by name.
    i->registered.set(py::dict());
    return i;
  }();
  if (!held) held = made;  // a second one made meanwhile lives on unused
  return *held;
}

py::dict registered() {
  return py::reinterpret_borrow<py::dict>(imports().registered.get());
}

void empty_from_end(py::handle list) {
  while (length(list) > 0) list.attr(CORE_NAME("pop"))();
}

// The comparable form of a file path: resolved and case-folded as the system does.
py::object real(py::handle path) {
  return imports().normcase.get()(imports().realpath.get()(path));
}

bool same_file(py::handle a, py::handle b) {
  if (!is_text(a) || !is_text(b)) return false;
  return real(a).equal(real(b));
}

[[noreturn]] void refuse(const char* why, py::handle name) {
  PyErr_Format(PyExc_ImportError, "%s: %R", why, name.ptr());
  throw py::error_already_set();
}

// Sets what the interpreter's loaders set on a module before they run its file.
void adopt_spec(py::handle module, py::handle spec) {
  set_field(module, CORE_NAME("__spec__"), spec);
  set_field(module, CORE_NAME("__loader__"), field(spec, CORE_NAME("loader")));
  set_field(module, CORE_NAME("__file__"), field(spec, CORE_NAME("origin")));
}

// Loads the module `name` that `importer` finds, registering it under its bare
// name. A file runs again only inside a module that discovery registered
// itself; a name that the interpreter already knows, or could import from
// outside the check directories, is refused.
py::object load(py::handle importer, py::handle name) {
  py::object modules = py::reinterpret_borrow<py::object>(PyImport_GetModuleDict());
  py::object existing = modules.attr(CORE_NAME("get"))(name);
  py::object ours = registered().attr(CORE_NAME("get"))(name);
  py::object spec = importer.attr(CORE_NAME("find_spec"))(name);
  if (spec.is_none() || field(spec, CORE_NAME("loader")).is_none()) {
    refuse("No loader for check module", name);
  }
  py::object loader = field(spec, CORE_NAME("loader"));
  if (!existing.is_none()) {
    // A check module that another one imported through the interpreter's path
    // (a check directory listed there) is the same file, and so is ours too.
    if (!existing.is(ours)) {
      PyObject* file = PyObject_GetAttr(existing.ptr(), CORE_NAME("__file__").ptr());
      if (!file) PyErr_Clear();
      py::object origin = file ? py::reinterpret_steal<py::object>(file) : py::none();
      if (!same_file(origin, field(spec, CORE_NAME("origin")))) {
        refuse("Module name taken outside the check directories", name);
      }
      registered()[name] = existing;
    }
    adopt_spec(existing, spec);
    loader.attr(CORE_NAME("exec_module"))(existing);
    return existing;
  }
  py::object library = imports().find_spec.get()(name);
  if (!library.is_none() &&
      !same_file(field(library, CORE_NAME("origin")), field(spec, CORE_NAME("origin")))) {
    refuse("Module name taken outside the check directories", name);
  }
  py::object module = imports().module_from_spec.get()(spec);
  modules[name] = module;
  registered()[name] = module;
  try {
    loader.attr(CORE_NAME("exec_module"))(module);
  } catch (py::error_already_set&) {
    // As the interpreter's own import does: a module that failed to run is forgotten.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (modules.attr(CORE_NAME("get"))(name).is(module)) modules.attr(CORE_NAME("pop"))(name);
    if (registered().attr(CORE_NAME("get"))(name).is(module))
      registered().attr(CORE_NAME("pop"))(name);
    PyErr_Restore(type, value, trace);
    throw;
  }
  return module;
}

void warn_import_failed(py::handle name, const py::error_already_set& e) {
  py::object kind =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())));
  log::warning(py::str("Import Failed: {} - {}").format(name, kind.attr(CORE_NAME("__name__"))));
}

// _Classes

void classes_init(py::handle self, py::handle directories) {
  set_field(self, CORE_NAME("_directories"), directories);
  set_field(self, CORE_NAME("_denied"), py::list());
  set_field(self, CORE_NAME("_array"), py::list());
  set_field(self, CORE_NAME("_table"), py::dict());
  py::list order;
  for (const char* name :
       {"Scene", "Object", "Mesh", "MeshNonManifold", "Mapping", "Material", "Lod", "Project"}) {
    order.append(classes().categories.get().attr(name));
  }
  set_field(self, CORE_NAME("_group_order"), order);
  self.attr(CORE_NAME("reload"))();
}

py::object classes_iter(py::handle self) {
  return py::iter(field(self, CORE_NAME("_array")));
}

py::object classes_get(py::handle self, py::handle class_id) {
  return field(self, CORE_NAME("_table")).attr(CORE_NAME("get"))(class_id);
}

py::object classes_get_denied(py::handle self) {
  return field(self, CORE_NAME("_denied"));
}

void classes_reload(py::handle self) {
  py::object array = field(self, CORE_NAME("_array"));
  empty_from_end(field(self, CORE_NAME("_denied")));
  empty_from_end(array);
  field(self, CORE_NAME("_table")).attr(CORE_NAME("clear"))();
  py::list candidates;
  py::set taken;
  for (py::handle entry : field(self, CORE_NAME("_directories"))) {
    if (!truthy(field(entry, CORE_NAME("enabled")))) continue;
    for (py::handle cls : self.attr(CORE_NAME("_search"))(entry)) {
      py::object class_id = field(cls, CORE_NAME("class_id"));
      if (taken.contains(class_id)) continue;
      candidates.append(cls);
      taken.add(class_id);
    }
  }
  array.attr(CORE_NAME("extend"))(self.attr(CORE_NAME("_sort"))(candidates));
  py::dict table;
  for (py::handle cls : array) table[field(cls, CORE_NAME("class_id"))] = cls;
  field(self, CORE_NAME("_table")).attr(CORE_NAME("update"))(table);
}

// A sub-directory that resolves to the directory being searched or to one of
// its parents would make the walk endless.
bool loops_back(py::handle directory, py::handle sub) {
  py::object inner = real(sub), outer = real(directory);
  if (!is_text(inner) || !is_text(outer)) return false;
  py::object sep = py::module_::import("os").attr("sep");
  return inner.equal(outer) ||
         truthy(outer.attr(CORE_NAME("startswith"))(inner.attr(CORE_NAME("rstrip"))(sep) + sep));
}

py::object classes_search(py::handle self, py::handle directory, py::handle container,
                          py::handle scope) {
  py::object found =
      container.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(container);
  py::list where;
  where.append(directory);
  py::handle base = classes().base.get();
  for (py::handle listed : imports().iter_modules.get()(where)) {
    py::tuple entry = py::tuple(py::reinterpret_borrow<py::object>(listed));
    if (length(entry) != 3) continue;
    py::object importer = entry[0], name = entry[1];
    if (truthy(entry[2])) {
      py::object sub = imports().join.get()(field(importer, CORE_NAME("path")), name);
      if (loops_back(directory, sub)) continue;
      py::object inner_scope = py::str("{}{}.").format(scope, name);
      self.attr(CORE_NAME("_search"))(sub, found, inner_scope);
      continue;
    }
    py::object module = self.attr(CORE_NAME("_load_module"))(importer, name, scope);
    if (!truthy(module)) continue;
    py::object members;
    try {
      members = imports().getmembers.get()(module);
    } catch (py::error_already_set& e) {
      // A module whose members cannot be listed is skipped like one that failed to import.
      if (!e.matches(PyExc_Exception)) throw;
      warn_import_failed(name, e);
      continue;
    }
    for (py::handle member : members) {
      py::object value = py::reinterpret_borrow<py::object>(member)[py::int_(1)];
      if (!PyType_Check(value.ptr())) continue;
      int derived = PyObject_IsSubclass(value.ptr(), base.ptr());
      if (derived < 0) throw py::error_already_set();
      if (!derived) continue;
      PyObject* mro = reinterpret_cast<PyTypeObject*>(value.ptr())->tp_mro;
      if (!mro || !PyTuple_Check(mro) || PyTuple_GET_SIZE(mro) < 4) continue;
      if (asserts::check_is_valid(value)) {
        found.attr(CORE_NAME("append"))(value);
      } else {
        field(self, CORE_NAME("_denied")).attr(CORE_NAME("append"))(value);
      }
    }
  }
  return found;
}

py::object classes_load_module(py::handle, py::handle importer, py::handle name, py::handle) {
  try {
    return load(importer, name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    warn_import_failed(name, e);
  }
  return py::none();
}

py::object classes_sort(py::handle self, py::handle array) {
  py::dict groups;
  while (length(array) > 0) {
    py::object cls = array.attr(CORE_NAME("pop"))(py::int_(0));
    py::object key = field(cls, CORE_NAME("category")).attr(CORE_NAME("lower"))();
    groups.attr(CORE_NAME("setdefault"))(key, py::list()).attr(CORE_NAME("append"))(cls);
  }
  py::list keys = py::module_::import("builtins").attr("sorted")(groups);
  py::object order = field(self, CORE_NAME("_group_order"));
  py::list reversed = py::module_::import("builtins").attr("list")(order);
  reversed.attr(CORE_NAME("reverse"))();
  for (py::handle group : reversed) {
    if (!keys.contains(group)) continue;
    keys.attr(CORE_NAME("remove"))(group);
    keys.insert(0, group);
  }
  for (py::handle key : keys) {
    py::object group = groups[key];
    group.attr(CORE_NAME("sort"))(py::arg("key") = imports().sort_key.get());
    array.attr(CORE_NAME("extend"))(group);
  }
  return py::reinterpret_borrow<py::object>(array);
}

}  // namespace

void declare_classes(rt::Class& check) {
  imports();  // made while the module loads, before any other thread can ask
  rt::Class c(check, "_Classes");
  c.method("__init__", {"self", "directories"}, classes_init);
  c.method("__iter__", {"self"}, classes_iter);
  c.method("get", {"self", "class_id"}, classes_get);
  c.method("get_denied", {"self"}, classes_get_denied);
  c.method("reload", {"self"}, classes_reload);
  c.method("_search", {"self", "directory", {"container", py::none()}, {"scope", py::str("")}},
           classes_search);
  c.method("_load_module", {"self", "importer", "name", "scope"}, classes_load_module);
  c.method("_sort", {"self", "array"}, classes_sort);
  classes().classes.set(c.end());
}

}  // namespace core::checks::detail
