// The copy of a parameter task for the system's own kinds, made natively.
//
// Every result hands its check a copy of its parameter task, made by the task's
// `clone()`: a new task over a clone of every input (each through its kind's
// constructor and its tests), built, loaded with the task's state, with the
// task's load errors after its own. When the task and all its inputs are of our
// own classes (not subclasses) and nobody has changed those classes, the outcome
// is known field by field: every input copied with the same values and fresh
// objects for the items it holds, as loading its own stored form leaves it. This
// unit makes that outcome directly. It skips the tests that the values passed
// when they were set and tests only what may have changed since (a field
// assigned or loaded afterwards). Wherever a value would fail a constructor's
// test, or an object is not exactly as our classes make it, it gives up before
// it has changed anything, and `clone()` takes the ordinary path, which then
// meets the fault as the members would.
#include <array>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "core/runtime/unchanged.h"
#include "foundation/naming.h"
#include "parameters/internal.h"

namespace core::parameters::detail {

namespace {

// What a field must hold for the copy to be made here. Apart from `any` (a
// field the ordinary path does not read), a value that passes the constructor's
// test and cannot change in place, so that the copy may share it.
enum class Test { any, name, text, integer, floating, boolean };

// Whether a text passes the input base's attribute-name test. A text cannot
// change, so each one that passed is kept (with a reference, so that its address
// is not reused) and known at once the next time.
bool valid_name(PyObject* name) {
  static auto* const passed = new std::unordered_set<PyObject*>();  // lives for the process
  if (passed->count(name)) return true;
  py::handle h(name);
  if (!naming::is_attribute(h) || naming::is_private(h)) return false;
  if (passed->size() >= 4096) {
    for (PyObject* kept : *passed) Py_DECREF(kept);
    passed->clear();
  }
  Py_INCREF(name);
  passed->insert(name);
  return true;
}

bool passes(PyObject* v, Test test) {
  switch (test) {
    case Test::any:
      return true;
    case Test::name:
      return PyUnicode_CheckExact(v) && valid_name(v);
    case Test::text:
      return PyUnicode_CheckExact(v);
    case Test::integer:
      return PyLong_CheckExact(v) || PyBool_Check(v);
    case Test::floating:
      return PyFloat_CheckExact(v);
    case Test::boolean:
      return PyBool_Check(v);
  }
  return false;
}

constexpr std::size_t kMostFields = 10;
using Values = std::array<py::object, kMostFields>;
using Tests = std::vector<Test>;

// One of our classes: whether it is unchanged, and the own fields of its
// instances in the order its constructor sets them (interned names), with the
// tests its clone applies to them.
struct Kind {
  mutable rt::Unchanged cls;  // keeps its last verdict
  std::vector<PyObject*> names;
  Tests tests;

  void remember(const rt::Held& type, std::initializer_list<std::pair<const char*, Test>> fields) {
    cls.remember(type.get());
    for (const auto& [name, test] : fields) {
      names.push_back(rt::intern_leaked(name));
      tests.push_back(test);
    }
    if (names.size() > kMostFields) throw std::logic_error("Kind: too many fields");
  }
  PyTypeObject* type() const { return cls.type(); }
};

struct Kinds {
  rt::Unchanged task;
  Kind int_range, float_range, regex, switch_input, combo_box, combo_item, text_input_list,
      text_input, text_match_list, text_match, int_slice_list, int_slice, input_spec;
};

Kinds& kinds() {
  static Kinds* const held = new Kinds();  // lives for the process
  return *held;
}

// The instance dict of `obj`, when it is a plain dict.
py::object own_dict(py::handle obj) {
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!dict) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(dict);
  return PyDict_CheckExact(dict) ? held : py::object();
}

// Reads the first `count` own fields of `dict` into `values`: true when they
// are the kind's first `count` fields, in its order, each passing `tests`.
// `pos` is left after them.
bool read_first(const py::object& dict, const Kind& kind, const Tests& tests, std::size_t count,
                Values& values, Py_ssize_t& pos) {
  PyObject *key, *value;
  for (std::size_t i = 0; i < count; ++i) {
    if (!PyDict_Next(dict.ptr(), &pos, &key, &value) || key != kind.names[i]) return false;
    values[i] = py::reinterpret_borrow<py::object>(value);
    if (!passes(value, tests[i])) return false;
  }
  return true;
}

// Reads the own fields of `obj`, an instance of exactly the kind's unchanged
// class: true when they are exactly the kind's fields, in its order, each
// passing `tests`. (So no member is replaced on the instance either.)
bool read_fields(py::handle obj, const Kind& kind, const Tests& tests, Values& values) {
  if (!kind.cls.holds(obj)) return false;
  py::object dict = own_dict(obj);
  const std::size_t count = kind.names.size();
  if (!dict || PyDict_GET_SIZE(dict.ptr()) != static_cast<Py_ssize_t>(count)) return false;
  Py_ssize_t pos = 0;
  return read_first(dict, kind, tests, count, values, pos);
}

bool read_fields(py::handle obj, const Kind& kind, Values& values) {
  return read_fields(obj, kind, kind.tests, values);
}

py::object new_dict(std::size_t count) {
  PyObject* made = _PyDict_NewPresized(static_cast<Py_ssize_t>(count));
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

void put_item(const py::object& dict, PyObject* name, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// A new instance of `type` with no field yet; its constructor does not run.
py::object blank(PyTypeObject* type) {
  PyObject* made = type->tp_new(type, empty_tuple().ptr(), nullptr);
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// Sets a field of a new instance of one of our unchanged classes through the
// class's own slot (the generic one), as the constructor's assignment does.
void put(py::handle obj, PyObject* name, py::handle value) {
  if (Py_TYPE(obj.ptr())->tp_setattro(obj.ptr(), name, value.ptr()) < 0) {
    throw py::error_already_set();
  }
}

// A new instance of `kind` with the kind's first `count` fields set to `values`,
// as its constructor sets them (so the instance keeps them in its own slots).
// Sets the kind's first `count` fields of `out`, a blank instance of the kind.
void fill(py::handle out, const Kind& kind, const Values& values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) put(out, kind.names[i], values[i]);
}

py::object make(const Kind& kind, const Values& values, std::size_t count) {
  py::object out = blank(kind.type());
  fill(out, kind, values, count);
  return out;
}

py::object make(const Kind& kind, const Values& values) {
  return make(kind, values, kind.names.size());
}

py::list list_of(PyObject* made) {
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(made);
}

// The items of a source list, held while they are read; null unless a list.
py::object items_in(const py::object& array) {
  if (!PyList_CheckExact(array.ptr())) return py::object();
  return list_of(PyList_GetSlice(array.ptr(), 0, PY_SSIZE_T_MAX));
}

// Changes to the source that the ordinary path makes while it reads the
// source's state, applied only once the copy is sure to be made here.
struct SourceChanges {
  // Choice inputs with no item selected: reading their state selects the first.
  std::vector<py::object> select_first;
};

// IntRange, FloatRange, RegEx, Switch: a clone, loaded with its own stored
// form, holds the same values.
py::object copy_values(const Kind& kind, py::handle src) {
  Values values;
  if (!read_fields(src, kind, values)) return py::object();
  return make(kind, values);
}

// The same for an input, whose name comes back in `name`.
py::object copy_values(const Kind& kind, py::handle src, py::object& name) {
  Values values;
  if (!read_fields(src, kind, values)) return py::object();
  name = values[0];
  return make(kind, values);
}

// TextInputList and TextMatchList: the clone passes the name, the help text and
// clones of the items, the label stays empty; loading the stored form makes new
// items with the same values.
py::object copy_text_list(const Kind& kind, const Kind& item_kind, py::handle src,
                          py::object& name) {
  Values values;  // _attr, _label, _help_text, _array
  if (!read_fields(src, kind, values) || !item_kind.cls.unchanged()) return py::object();
  py::object items = items_in(values[3]);
  if (!items) return py::object();
  // Made ahead of what it holds, as its constructor is (see copy_task).
  py::object out = blank(kind.type());
  py::list copies;
  for (py::handle item : items) {
    py::object copy = copy_values(item_kind, item);
    if (!copy) return py::object();
    copies.append(copy);
  }
  values[1] = py::reinterpret_borrow<py::object>(CORE_NAME(""));
  values[3] = copies;
  name = values[0];
  fill(out, kind, values, kind.names.size());
  return out;
}

// ComboBox: clones of the items with their flags, the first selected item of
// the source selected in the copy (the first item when none is, which reading
// the source's state selects in the source too); each item also under its
// name where the name is free.
py::object copy_combo_box(py::handle src, SourceChanges& changes, py::object& name) {
  Kinds& k = kinds();
  const Kind& kind = k.combo_box;
  if (!kind.cls.holds(src) || !k.combo_item.cls.unchanged()) return py::object();
  py::object dict = own_dict(src);
  if (!dict) return py::object();
  Values values;  // _attr, _label, _help_text, _array
  Py_ssize_t pos = 0;
  if (!read_first(dict, kind, kind.tests, 4, values, pos)) return py::object();
  py::object items = items_in(values[3]);
  if (!items) return py::object();
  const Py_ssize_t count = PyList_GET_SIZE(items.ptr());

  // The source's fields after its own four are its items under their names;
  // anything else (a member replaced on the instance, say) is not copied here.
  PyObject *key, *value;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || _PyType_Lookup(kind.type(), key)) return py::object();
    bool bound = false;
    for (Py_ssize_t i = 0; i < count && !bound; ++i)
      bound = PyList_GET_ITEM(items.ptr(), i) == value;
    if (!bound) return py::object();
  }

  std::vector<Values> fields(static_cast<std::size_t>(count));
  py::object names = new_dict(static_cast<std::size_t>(count));
  Py_ssize_t selected = -1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Values& item = fields[static_cast<std::size_t>(i)];  // _attr, _text, _selected
    if (!read_fields(PyList_GET_ITEM(items.ptr(), i), k.combo_item, item)) return py::object();
    // A repeated name makes the clone fail.
    int seen = PyDict_Contains(names.ptr(), item[0].ptr());
    if (seen) {
      if (seen < 0) throw py::error_already_set();
      return py::object();
    }
    put_item(names, item[0].ptr(), Py_None);
    if (selected < 0 && item[2].ptr() == Py_True) selected = i;
  }
  if (selected < 0 && count) {
    changes.select_first.push_back(py::reinterpret_borrow<py::object>(src));
    selected = 0;
  }

  py::list copies;
  values[3] = copies;
  name = values[0];
  py::object out = make(kind, values, 4);
  for (Py_ssize_t i = 0; i < count; ++i) {
    Values& item = fields[static_cast<std::size_t>(i)];
    item[2] = py::bool_(i == selected);
    py::object copy = make(k.combo_item, item);
    copies.append(copy);
    if (free_member_name(out, item[0])) rt::set(out, item[0], copy);
  }
  return out;
}

// Where a field stands among an IntRange's fields.
enum RangeField : std::size_t { kMinimum = 3, kMaximum, kStep, kValue, kPrefix, kUnits };

// The default slice's ranges are read only for their bounds, step, value,
// prefix and units; the other fields only have to be there.
const Tests& default_range_tests() {
  static const Tests tests = {Test::any,     Test::any,     Test::any,
                              Test::integer, Test::integer, Test::integer,
                              Test::integer, Test::text,    Test::text};
  return tests;
}

// A range as loading a slice form makes it: named `name`, with the bounds and
// step of `spec` (a default range's fields), its prefix and units where not
// empty, and `value`.
py::object loaded_range(PyObject* name, const Values& spec, py::handle value) {
  const Kind& range = kinds().int_range;
  py::handle empty = CORE_NAME("");
  Values values;
  values[0] = py::reinterpret_borrow<py::object>(name);
  values[1] = values[2] = py::reinterpret_borrow<py::object>(empty);
  values[kMinimum] = spec[kMinimum];
  values[kMaximum] = spec[kMaximum];
  values[kStep] = spec[kStep];
  values[kValue] = py::reinterpret_borrow<py::object>(value);
  for (std::size_t f : {kPrefix, kUnits}) {
    values[f] = PyUnicode_GET_LENGTH(spec[f].ptr()) ? spec[f] : values[1];
  }
  return make(range, values);
}

// The `_InputSpec` taken from a default range's fields.
py::object make_spec(const Values& range) {
  Values values;  // prefix, units, minimum, maximum, step
  values[0] = range[kPrefix];
  values[1] = range[kUnits];
  values[2] = range[kMinimum];
  values[3] = range[kMaximum];
  values[4] = range[kStep];
  return make(kinds().input_spec, values);
}

// IntSliceList: the clone takes its specs and default values afresh from the
// shared default slice; loading the stored form then makes every slice anew,
// of ranges named "start" and "stop" that take the values and the specs.
py::object copy_int_slice_list(py::handle src, py::object& name) {
  Kinds& k = kinds();
  Values values;  // _attr, _label, _help_text, _spec_start, _spec_stop, _default,
                  // _default_start, _default_stop, _array
  if (!read_fields(src, k.int_slice_list, values) || !k.input_spec.cls.unchanged()) {
    return py::object();
  }
  Values ends, start, stop;
  if (!read_fields(values[5], k.int_slice, ends) ||
      !read_fields(ends[0], k.int_range, default_range_tests(), start) ||
      !read_fields(ends[1], k.int_range, default_range_tests(), stop)) {
    return py::object();
  }
  py::object slices = items_in(values[8]);
  if (!slices) return py::object();
  const Py_ssize_t count = PyList_GET_SIZE(slices.ptr());
  py::object out = blank(k.int_slice_list.type());  // ahead of what it holds
  py::list copies;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Each slice's clone clones its ranges, whose tests apply.
    Values slice, from, to;
    if (!read_fields(PyList_GET_ITEM(slices.ptr(), i), k.int_slice, slice) ||
        !read_fields(slice[0], k.int_range, from) || !read_fields(slice[1], k.int_range, to)) {
      return py::object();
    }
    slice[0] = loaded_range(CORE_NAME("start").ptr(), start, from[kValue]);
    slice[1] = loaded_range(CORE_NAME("stop").ptr(), stop, to[kValue]);
    copies.append(make(k.int_slice, slice));
  }
  values[1] = py::reinterpret_borrow<py::object>(CORE_NAME(""));
  values[3] = make_spec(start);
  values[4] = make_spec(stop);
  values[6] = start[kValue];
  values[7] = stop[kValue];
  values[8] = copies;
  name = values[0];
  fill(out, k.int_slice_list, values, k.int_slice_list.names.size());
  return out;
}

// The copy of one input of a task, its name (`_attr`) in `name`; null to give up.
py::object copy_input(py::handle src, SourceChanges& changes, py::object& name) {
  Kinds& k = kinds();
  PyTypeObject* type = Py_TYPE(src.ptr());
  for (const Kind* kind : {&k.int_range, &k.float_range, &k.regex, &k.switch_input}) {
    if (type == kind->type()) return copy_values(*kind, src, name);
  }
  if (type == k.combo_box.type()) return copy_combo_box(src, changes, name);
  if (type == k.text_match_list.type()) {
    return copy_text_list(k.text_match_list, k.text_match, src, name);
  }
  if (type == k.text_input_list.type()) {
    return copy_text_list(k.text_input_list, k.text_input, src, name);
  }
  if (type == k.int_slice_list.type()) return copy_int_slice_list(src, name);
  return py::object();
}

void apply(const SourceChanges& changes) {
  for (const py::object& combo : changes.select_first) {
    bool first = true;
    for (py::handle item : field(combo, CORE_NAME("_array"))) {
      rt::set(item, CORE_NAME("_selected"), py::bool_(first));
      first = false;
    }
  }
}

// The value of `name` in `dict`, or null.
py::object item_of(const py::object& dict, py::handle name) {
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(value);
}

// Whether an input of this name may be offered on a new task: no member of the
// task class has it, nor one of the fields the task sets before its build.
bool free_task_name(PyObject* name) {
  static rt::Held held;
  PyObject* fields = rt::made_once(held, [] {
                       PyObject* set = PySet_New(nullptr);
                       if (!set) throw py::error_already_set();
                       py::object made = py::reinterpret_steal<py::object>(set);
                       for (const char* field : {"_inputs", "_build_exceptions", "_load_exceptions",
                                                 "as_info", "number", "_table"}) {
                         if (PySet_Add(set, rt::intern_leaked(field)) < 0) {
                           throw py::error_already_set();
                         }
                       }
                       return made;
                     }).ptr();
  if (!PyUnicode_CheckExact(name) || _PyType_Lookup(kinds().task.type(), name)) return false;
  int taken = PySet_Contains(fields, name);
  if (taken < 0) throw py::error_already_set();
  return taken == 0;
}

}  // namespace

void remember_declared_kinds() {
  Kinds& k = kinds();
  Classes& c = classes();
  using T = Test;
  k.task.remember(c.task.get());
  k.int_range.remember(c.int_range, {{"_attr", T::name},
                                     {"_label", T::text},
                                     {"_help_text", T::text},
                                     {"minimum", T::integer},
                                     {"maximum", T::integer},
                                     {"step", T::integer},
                                     {"value", T::integer},
                                     {"_prefix", T::text},
                                     {"_units", T::text}});
  k.float_range.remember(c.float_range, {{"_attr", T::name},
                                         {"_label", T::text},
                                         {"_help_text", T::text},
                                         {"minimum", T::floating},
                                         {"maximum", T::floating},
                                         {"step", T::floating},
                                         {"value", T::floating},
                                         {"precision", T::integer},
                                         {"_prefix", T::text},
                                         {"_units", T::text}});
  k.regex.remember(
      c.regex,
      {{"_attr", T::name}, {"_label", T::text}, {"_help_text", T::text}, {"text", T::text}});
  k.switch_input.remember(
      c.switch_input,
      {{"_attr", T::name}, {"_label", T::text}, {"_help_text", T::text}, {"enabled", T::boolean}});
  k.combo_box.remember(
      c.combo_box,
      {{"_attr", T::name}, {"_label", T::text}, {"_help_text", T::text}, {"_array", T::any}});
  k.combo_item.remember(c.combo_item,
                        {{"_attr", T::name}, {"_text", T::text}, {"_selected", T::boolean}});
  // The lists' clones pass no label.
  k.text_input_list.remember(
      c.text_input_list,
      {{"_attr", T::name}, {"_label", T::any}, {"_help_text", T::text}, {"_array", T::any}});
  k.text_input.remember(c.text_input, {{"text", T::text}, {"enabled", T::boolean}});
  k.text_match_list.remember(
      c.text_match_list,
      {{"_attr", T::name}, {"_label", T::any}, {"_help_text", T::text}, {"_array", T::any}});
  k.text_match.remember(c.text_match, {{"text", T::text}});
  k.int_slice_list.remember(c.int_slice_list, {{"_attr", T::name},
                                               {"_label", T::any},
                                               {"_help_text", T::text},
                                               {"_spec_start", T::any},
                                               {"_spec_stop", T::any},
                                               {"_default", T::any},
                                               {"_default_start", T::any},
                                               {"_default_stop", T::any},
                                               {"_array", T::any}});
  k.int_slice.remember(c.int_slice, {{"start", T::any}, {"stop", T::any}});
  k.input_spec.remember(c.input_spec, {{"prefix", T::any},
                                       {"units", T::any},
                                       {"minimum", T::any},
                                       {"maximum", T::any},
                                       {"step", T::any}});
}

bool own_task(py::handle task) {
  return kinds().task.holds(task);
}

py::object copy_task(py::handle src) {
  Kinds& k = kinds();
  if (!k.task.holds(src)) return py::object();
  py::object dict = own_dict(src);
  if (!dict || item_of(dict, CORE_NAME("clone"))) return py::object();
  py::object inputs = item_of(dict, CORE_NAME("_inputs"));
  py::object table = item_of(dict, CORE_NAME("_table"));
  py::object build_errors = item_of(dict, CORE_NAME("_build_exceptions"));
  py::object load_errors = item_of(dict, CORE_NAME("_load_exceptions"));
  py::object as_info = item_of(dict, CORE_NAME("as_info"));
  // A task whose build failed is copied by the ordinary path, which records
  // the same fault again.
  if (!inputs || !PyList_CheckExact(inputs.ptr()) || !table || !PyDict_CheckExact(table.ptr()) ||
      !build_errors || !PyList_CheckExact(build_errors.ptr()) ||
      PyList_GET_SIZE(build_errors.ptr()) || !load_errors ||
      !PyList_CheckExact(load_errors.ptr()) || !as_info) {
    return py::object();
  }
  // The state that the ordinary path loads into the copy is each input's
  // stored form under the name the task's table holds it: here the table must
  // hold every input, in order, under its present name.
  // The new task is made first, as its constructor is run before anything it
  // holds: the collector then finds it ahead of its fields, which keeps its
  // passes over many results as short as over tasks made the ordinary way.
  py::object out = blank(k.task.type());
  py::list sources = list_of(PyList_GetSlice(inputs.ptr(), 0, PY_SSIZE_T_MAX));
  const Py_ssize_t count = PyList_GET_SIZE(sources.ptr());
  if (PyDict_GET_SIZE(table.ptr()) != count) return py::object();
  SourceChanges changes;
  py::list copies;
  std::vector<py::object> names(static_cast<std::size_t>(count));  // the table's, in order
  Py_ssize_t pos = 0;
  PyObject *name, *held;
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::handle input = PyList_GET_ITEM(sources.ptr(), i);
    if (!PyDict_Next(table.ptr(), &pos, &name, &held) || held != input.ptr()) return py::object();
    names[static_cast<std::size_t>(i)] = py::reinterpret_borrow<py::object>(name);
    py::object attr;
    py::object copy = copy_input(input, changes, attr);
    if (!copy || attr.ptr() != name) return py::object();
    copies.append(copy);
  }

  // The new task, its fields in the order its constructor and build set them.
  // The names are those of the source's table, so none repeats.
  put(out, CORE_NAME("_inputs").ptr(), copies);
  put(out, CORE_NAME("_build_exceptions").ptr(), py::list(0));
  // The copy's load records nothing; the source's load errors follow.
  put(out, CORE_NAME("_load_exceptions").ptr(),
      list_of(PyList_GetSlice(load_errors.ptr(), 0, PY_SSIZE_T_MAX)));
  put(out, CORE_NAME("as_info").ptr(), as_info);
  put(out, CORE_NAME("number").ptr(), py::int_(0));
  py::dict built;  // grown as the build grows it, so it takes the same room
  put(out, CORE_NAME("_table").ptr(), built);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* attr = names[static_cast<std::size_t>(i)].ptr();
    py::handle copy = PyList_GET_ITEM(copies.ptr(), i);
    // Where the build would record a fault, the ordinary path records it.
    if (!free_task_name(attr)) return py::object();
    rt::set(out, attr, copy);
    put_item(built, attr, copy);
  }
  apply(changes);
  return out;
}

}  // namespace core::parameters::detail
