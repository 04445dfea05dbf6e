// The text list inputs: `TextInputList` of switchable `TextInput`s and
// `TextMatchList` of `TextMatch`es.
#include "parameters/internal.h"

namespace core::parameters::detail {

using namespace pybind11::literals;

namespace {

// Implements two list-shaped inputs for Python and their item classes as free functions taking
// `self`, which the declare functions at the end bind as methods. Each list keeps its items in one
// Python list under `_array`, and iteration, length, indexing, `data`, `values`, `add` and `pop`
// work on that list. Construction and `load` both end in `_build`, which replaces it after
// checking the kind of the items. The classes are looked up in `classes()` when a method runs, so
// the declare functions must have filled it before items are made, loaded or cloned.
py::object items_of(py::handle self) {
  return field(self, CORE_NAME("_array"));
}

// `_build(items)` of both lists: the very items, each of the kind `item_type`.
void build_items(py::handle self, py::handle items, const rt::Held& item_type) {
  // A fresh list, so that a later `add` or `pop` does not reach into the sequence the caller
  // passed.
  py::list array;
  py::setattr(self, CORE_NAME("_array"), array);
  for (py::handle item : items) {
    require(is_instance(item, item_type));
    array.append(item);
  }
}

py::object list_iter(py::handle self) {
  // Iterates the live list, not a copy: adding or popping items inside a loop shifts what the loop
  // meets next.
  return py::iter(items_of(self));
}
py::object list_len(py::handle self) {
  return length_of(items_of(self));
}
py::object list_getitem(py::handle self, py::handle index) {
  // The index goes to the Python list as it is: -1 gives the last item, a slice gives a plain
  // list, and an index out of range raises IndexError.
  return items_of(self)[index];
}
py::list list_data(py::handle self) {
  return each_attr(items_of(self), CORE_NAME("data"));
}

// The index is required and the removed item is not returned, unlike the `pop` of a Python list.
void list_pop(py::handle self, py::handle index) {
  items_of(self).attr(CORE_NAME("pop"))(index);
}

// Appends and returns a new item made without arguments.
py::object add_item(py::handle self, const rt::Held& item_type) {
  // Relies on the defaults in the item's `__init__`. A new `TextInput` starts with an empty text
  // and disabled, so `values()` passes over it until it is enabled.
  py::object item = item_type.get()();
  items_of(self).attr(CORE_NAME("append"))(item);
  return item;
}

// TextInput

void text_input_init(py::handle self, py::handle text, py::handle enabled) {
  require(is_text(text));
  // Takes only True or False; 1 or None does not pass, though either could be read as a truth
  // value.
  require(PyBool_Check(enabled.ptr()));
  py::setattr(self, CORE_NAME("text"), text);
  py::setattr(self, CORE_NAME("enabled"), enabled);
}

py::object text_input_str(py::handle self) {
  return py::str("<class TextInput> enabled={} text=\"{}\"")
      .format(field(self, CORE_NAME("enabled")), field(self, CORE_NAME("text")));
}

py::dict text_input_data(py::handle self) {
  py::dict data;
  data[CORE_NAME("text")] = field(self, CORE_NAME("text"));
  data[CORE_NAME("enabled")] = field(self, CORE_NAME("enabled"));
  return data;
}

// Calls the registered class, not the type of `self`, so an instance of a subclass gives a plain
// `TextInput`.
py::object text_input_clone(py::handle self) {
  return classes().text_input.get()(field(self, CORE_NAME("text")),
                                    field(self, CORE_NAME("enabled")));
}

// TextInputList

void text_input_list_init(py::handle self, py::handle attr_name, py::handle items,
                          py::handle help_text) {
  input_init(self, attr_name, py::str(""), help_text);
  // Called through the instance, so a subclass that overrides `_build` has its own version run
  // here and in `load`.
  self.attr(CORE_NAME("_build"))(items);
}

// One header line, then a line per item indented by two spaces, with no newline at the end;
// without items the header stands alone.
py::object text_input_list_str(py::handle self) {
  py::list lines;
  lines.append(py::str("<class TextInputList> ") + input_str(self));
  for (py::handle item : items_of(self)) lines.append(py::str("  {}").format(item));
  return py::str("\n").attr(CORE_NAME("join"))(lines);
}

void text_input_list_build(py::handle self, py::handle items) {
  build_items(self, items, classes().text_input);
}

py::tuple text_input_list_values(py::handle self, py::handle enabled) {
  bool only_enabled = truthy(enabled);
  py::list texts;
  for (py::handle item : items_of(self)) {
    // A false argument lifts the filter, it does not select the disabled items. With "a" enabled
    // and "b" disabled, `values()` gives ("a",) and `values(False)` gives ("a", "b").
    if (!only_enabled || truthy(field(item, CORE_NAME("enabled")))) {
      texts.append(field(item, CORE_NAME("text")));
    }
  }
  return py::tuple(texts);
}

void text_input_list_load(py::handle self, py::handle data) {
  // The items are all made before `_build` is called, so an entry that fails leaves the present
  // items in place.
  py::list made;
  py::str no_text("");
  for (py::handle entry : data) {
    py::object text = get_or(entry, CORE_NAME("text"), no_text);
    // An entry without this key loads as disabled: {"text": "a"} becomes a disabled "a".
    py::object enabled = get_or(entry, CORE_NAME("enabled"), py::bool_(false));
    made.append(classes().text_input.get()(text, enabled));
  }
  self.attr(CORE_NAME("_build"))(made);
}

// The items are cloned because `_build` keeps the very objects it is given; otherwise an edit in
// one list would show in the other.
py::object text_input_list_clone(py::handle self) {
  return classes().text_input_list.get()("attr_name"_a = field(self, CORE_NAME("attr")),
                                         "items"_a = clones(items_of(self)),
                                         "help_text"_a = field(self, CORE_NAME("help_text")));
}

py::object text_input_list_add(py::handle self) {
  return add_item(self, classes().text_input);
}

// TextMatch

void text_match_init(py::handle self, py::handle text) {
  require(is_text(text));
  py::setattr(self, CORE_NAME("text"), text);
}

py::dict text_match_data(py::handle self) {
  py::dict data;
  data[CORE_NAME("text")] = field(self, CORE_NAME("text"));
  return data;
}

py::object text_match_clone(py::handle self) {
  return classes().text_match.get()(field(self, CORE_NAME("text")));
}

// TextMatchList

void text_match_list_init(py::handle self, py::handle attr_name, py::handle items,
                          py::handle help_text) {
  input_init(self, attr_name, py::str(""), help_text);
  self.attr(CORE_NAME("_build"))(items);
}

void text_match_list_build(py::handle self, py::handle items) {
  build_items(self, items, classes().text_match);
}

// A `TextMatch` has no switch, so there is no filter: the texts come in list order, as a tuple
// that later edits do not change.
py::tuple text_match_list_values(py::handle self) {
  return py::tuple(each_attr(items_of(self), CORE_NAME("text")));
}

void text_match_list_load(py::handle self, py::handle data) {
  py::list made;
  py::str no_text("");
  for (py::handle entry : data) {
    // Only `text` is read from an entry, so the `data` of a `TextInputList` loads too, losing its
    // `enabled` values.
    made.append(classes().text_match.get()(get_or(entry, CORE_NAME("text"), no_text)));
  }
  self.attr(CORE_NAME("_build"))(made);
}

py::object text_match_list_clone(py::handle self) {
  return classes().text_match_list.get()("attr_name"_a = field(self, CORE_NAME("attr")),
                                         "items"_a = clones(items_of(self)),
                                         "help_text"_a = field(self, CORE_NAME("help_text")));
}

py::object text_match_list_add(py::handle self) {
  return add_item(self, classes().text_match);
}

}  // namespace

void declare_text_input_list(rt::Class& parameters) {
  // The base class is read at this point, so `classes().input` must be set before this runs.
  rt::Class c(parameters, "TextInputList", kStub, classes().input.get());
  c.method("__init__", {"self", "attr_name", {"items", empty_tuple()}, {"help_text", py::str("")}},
           text_input_list_init);
  c.method("__str__", {"self"}, text_input_list_str);
  c.method("__iter__", {"self"}, list_iter);
  c.method("__len__", {"self"}, list_len);
  c.method("__getitem__", {"self", "index"}, list_getitem);
  c.method("_build", {"self", "items"}, text_input_list_build);
  c.property("data", list_data);
  c.method("values", {"self", {"enabled", py::bool_(true)}}, text_input_list_values);
  c.method("load", {"self", "data"}, text_input_list_load);
  c.method("clone", {"self"}, text_input_list_clone);
  c.method("add", {"self"}, text_input_list_add);
  c.method("pop", {"self", "index"}, list_pop);
  classes().text_input_list.set(c.end());
}

void declare_text_input(rt::Class& parameters) {
  rt::Class c(parameters, "TextInput", kStub);
  // Both arguments need a default, since `add` makes its item without arguments.
  c.method("__init__", {"self", {"text", py::str("")}, {"enabled", py::bool_(false)}},
           text_input_init);
  c.method("__str__", {"self"}, text_input_str);
  c.property("data", text_input_data);
  c.method("clone", {"self"}, text_input_clone);
  classes().text_input.set(c.end());
}

void declare_text_match_list(rt::Class& parameters) {
  // No `__str__` is declared for this class, so printing a `TextMatchList` uses the one it
  // inherits.
  rt::Class c(parameters, "TextMatchList", kStub, classes().input.get());
  c.method("__init__", {"self", "attr_name", {"items", empty_tuple()}, {"help_text", py::str("")}},
           text_match_list_init);
  c.method("__iter__", {"self"}, list_iter);
  c.method("__len__", {"self"}, list_len);
  c.method("__getitem__", {"self", "index"}, list_getitem);
  c.method("_build", {"self", "items"}, text_match_list_build);
  c.property("data", list_data);
  c.method("values", {"self"}, text_match_list_values);
  c.method("load", {"self", "data"}, text_match_list_load);
  c.method("clone", {"self"}, text_match_list_clone);
  c.method("add", {"self"}, text_match_list_add);
  c.method("pop", {"self", "index"}, list_pop);
  classes().text_match_list.set(c.end());
}

void declare_text_match(rt::Class& parameters) {
  rt::Class c(parameters, "TextMatch", kStub);
  c.method("__init__", {"self", {"text", py::str("")}}, text_match_init);
  c.property("data", text_match_data);
  c.method("clone", {"self"}, text_match_clone);
  // `_build`, `load`, `add` and `clone` find the item class through this entry.
  classes().text_match.set(c.end());
}

}  // namespace core::parameters::detail
