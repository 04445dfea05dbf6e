// `Parameters.ComboBox`: one choice among a fixed list of named items, stored
// by the selected item's name.
#include "foundation/asserts.h"
#include "foundation/error.h"
#include "parameters/internal.h"

namespace core::parameters::detail {

using namespace pybind11::literals;

namespace {

// Writes the underscored field, because `selected` is declared as a property with a getter only.
void set_flag(py::handle item, bool selected) {
  py::setattr(item, CORE_NAME("_selected"), py::bool_(selected));
}

bool is_selected(py::handle item) {
  return truthy(field(item, CORE_NAME("selected")));
}

// ComboBox.Item

void item_init(py::handle self, py::handle attr_name, py::handle text, py::handle selected) {
  asserts::input_attribute(attr_name);
  py::setattr(self, CORE_NAME("_attr"), attr_name);
  require(is_text(text));
  // Only True and False pass; 1 or 0 is refused.
  require(PyBool_Check(selected.ptr()));
  py::setattr(self, CORE_NAME("_text"), text);
  py::setattr(self, CORE_NAME("_selected"), selected);
}

py::object item_attr(py::handle self) {
  return field(self, CORE_NAME("_attr"));
}

// Returns the stored value itself when its type is exactly str; a value of another type, such as a
// str subclass, goes through `str()` first.
py::object item_text(py::handle self) {
  py::object text = field(self, CORE_NAME("_text"));
  if (PyUnicode_CheckExact(text.ptr())) return text;
  PyObject* plain = PyObject_Str(text.ptr());
  if (!plain) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(plain);
}

py::object item_selected(py::handle self) {
  return field(self, CORE_NAME("_selected"));
}

// The selected flag is copied too, which is what lets a cloned box keep its choice.
py::object item_clone(py::handle self) {
  return classes().combo_item.get()(field(self, CORE_NAME("attr")), field(self, CORE_NAME("text")),
                                    field(self, CORE_NAME("selected")));
}

// ComboBox

py::object items_of(py::handle self) {
  return field(self, CORE_NAME("_array"));
}

void combo_init(py::handle self, py::handle attr_name, py::handle items, py::handle label,
                py::handle help_text) {
  input_init(self, attr_name, label, help_text);
  // The items must be in `_array` before `_ensure_selection` looks through them. Afterwards
  // exactly one item is selected, unless the list is empty.
  self.attr(CORE_NAME("_build"))(items);
  self.attr(CORE_NAME("_ensure_selection"))();
}

py::object combo_iter(py::handle self) {
  return py::iter(items_of(self));
}

// Takes the caller's item objects as they are, without cloning, so selecting in this box changes
// the flags of those objects. The order given is the order of iteration and of `current_index`.
void combo_build(py::handle self, py::handle items) {
  py::list array;
  py::setattr(self, CORE_NAME("_array"), array);
  py::set seen;
  for (py::handle item : items) {
    require(is_instance(item, classes().combo_item));
    py::object attr = field(item, CORE_NAME("attr"));
    // Items named a, b, a fail at the third.
    if (seen.contains(attr)) error::raise(error::Kind::attribute_name_repeat);
    array.append(item);
    seen.add(attr);
    // Every member of the choice input keeps its meaning: an item whose name
    // is taken by one is reached through iteration only.
    if (free_member_name(self, attr)) py::setattr(self, attr, item);
  }
}

// Selects the first item, clears the rest and returns the first, or None for an empty list.
py::object combo_select_first(py::handle self) {
  py::object first = py::none();
  for (py::handle item : items_of(self)) {
    // The flag is set before `first` is filled, so the test holds on the first pass only: three
    // items get True, False, False.
    set_flag(item, first.is_none());
    if (first.is_none()) first = py::reinterpret_borrow<py::object>(item);
  }
  return first;
}

// Brings the flags back to a single selection. The first selected item wins and later ones are
// cleared, so False, True, True becomes False, True, False. With no item selected the first one is
// taken; an empty list gives None.
py::object combo_ensure_selection(py::handle self) {
  py::object found = py::none();
  for (py::handle item : items_of(self)) {
    if (!found.is_none()) {
      set_flag(item, false);
    } else if (is_selected(item)) {
      found = py::reinterpret_borrow<py::object>(item);
    }
  }
  if (found.is_none()) found = self.attr(CORE_NAME("_select_first"))();
  return found;
}

void combo_set_selected(py::handle self, py::handle item) {
  set_flag(item, true);
  for (py::handle other : items_of(self)) {
    // The other items are told apart by identity, so one that compares equal to the chosen item is
    // still cleared.
    if (other.ptr() != item.ptr()) set_flag(other, false);
  }
}

// Returns the selected item, or its text when `text` is true. If no item is selected, the
// selection is first repaired, so this getter may change flags. An empty list gives None, or ""
// when the text was asked for.
py::object combo_get_selected(py::handle self, py::handle text) {
  bool as_text = truthy(text);
  for (py::handle item : items_of(self)) {
    if (is_selected(item)) {
      return as_text ? field(item, CORE_NAME("text")) : py::reinterpret_borrow<py::object>(item);
    }
  }
  py::object found = self.attr(CORE_NAME("_ensure_selection"))();
  if (!as_text) return found;
  return found.is_none() ? py::str("") : field(found, CORE_NAME("text"));
}

// Zero-based position of the first selected item. The result is also 0 when nothing is selected or
// the list is empty, so 0 alone does not prove a selection; unlike `get_selected`, this changes no
// flag.
py::int_ combo_current_index(py::handle self) {
  long index = 0;
  for (py::handle item : items_of(self)) {
    if (is_selected(item)) return py::int_(index);
    ++index;
  }
  return py::int_(0);
}

py::dict combo_data(py::handle self) {
  // Goes through `get_selected`, so reading the data of a box without a selection selects its
  // first item. The result looks like {"selected_attr": "b"}, or {} for an empty list.
  py::object item = self.attr(CORE_NAME("get_selected"))(py::bool_(false));
  py::dict data;
  if (!item.is_none()) data[CORE_NAME("selected_attr")] = field(item, CORE_NAME("attr"));
  return data;
}

// Selects the item whose name was stored. When the key is missing or no item has that name, the
// loop ends without a match and the current selection stays.
void combo_load(py::handle self, py::handle data) {
  py::object wanted = get_or(data, CORE_NAME("selected_attr"), py::none());
  for (py::handle item : items_of(self)) {
    py::object attr = field(item, CORE_NAME("attr"));
    if (compare(attr, wanted, Py_EQ)) {
      self.attr(CORE_NAME("set_selected"))(item);
      return;
    }
  }
}

py::object combo_clone(py::handle self) {
  return classes().combo_box.get()("attr_name"_a = field(self, CORE_NAME("attr")),
                                   "items"_a = clones(items_of(self)),
                                   "label"_a = field(self, CORE_NAME("label")),
                                   "help_text"_a = field(self, CORE_NAME("help_text")));
}

}  // namespace

void declare_combo_box(rt::Class& parameters) {
  py::str empty("");
  rt::Class c(parameters, "ComboBox", kStub, classes().input.get());
  {
    rt::Class item(c, "Item", kStub);
    item.method("__init__", {"self", "attr_name", {"text", empty}, {"selected", py::bool_(false)}},
                item_init);
    item.property("attr", item_attr);
    item.property("text", item_text);
    item.property("selected", item_selected);
    item.method("clone", {"self"}, item_clone);
    // `combo_build` tests every item against this class, so it must be registered before a box is
    // constructed.
    classes().combo_item.set(item.end());
  }
  c.method("__init__", {"self", "attr_name", "items", {"label", empty}, {"help_text", empty}},
           combo_init);
  c.method("__iter__", {"self"}, combo_iter);
  c.method("_build", {"self", "items"}, combo_build);
  c.method("_ensure_selection", {"self"}, combo_ensure_selection);
  c.method("_select_first", {"self"}, combo_select_first);
  c.method("set_selected", {"self", "item"}, combo_set_selected);
  c.method("get_selected", {"self", {"text", py::bool_(false)}}, combo_get_selected);
  c.property("current_index", combo_current_index);
  c.property("data", combo_data);
  c.method("load", {"self", "data"}, combo_load);
  c.method("clone", {"self"}, combo_clone);
  classes().combo_box.set(c.end());
}

}  // namespace core::parameters::detail
