// `Parameters.Options`: one exporter's option set, whose values are stored and
// handed on as the differences from the values it was declared with; and the
// labelled `Parameters.Group`s that arrange its inputs.
#include "foundation/asserts.h"
#include "parameters/internal.h"

namespace core::parameters::detail {

using namespace pybind11::literals;

namespace {

// `self.<test>(node)`: the kind tests are reached through the option set.
bool kind_test(py::handle self, py::handle test, py::handle node) {
  // The test is looked up on `self`, so a subclass that replaces, say, `is_switch` changes how its
  // nodes are sorted; the result may be any object, since only its truth counts.
  return truthy(self.attr(test)(node));
}

// Group

void group_init(py::handle self, py::handle label, py::handle contents,
                py::handle visibility_switch) {
  py::setattr(self, CORE_NAME("label"), label);
  py::setattr(self, CORE_NAME("_contents"), contents);
  py::setattr(self, CORE_NAME("_visibility_switch"), visibility_switch);
}

// Serves both `Group` and `Options`, which keep their nodes under the same field name. That is
// what lets `options_find_parameters` walk an option set and a nested group with one loop.
py::object contents_iter(py::handle self) {
  return py::iter(field(self, CORE_NAME("_contents")));
}

py::object group_clone(py::handle self) {
  // `clones` calls each element's own `clone()`, so a nested group copies its whole subtree. The
  // contents become a tuple even when a list was passed in.
  return classes().group.get()(field(self, CORE_NAME("label")),
                               py::tuple(clones(field(self, CORE_NAME("_contents")))),
                               field(self, CORE_NAME("visibility_switch")));
}

py::object group_visibility_switch(py::handle self) {
  return field(self, CORE_NAME("_visibility_switch"));
}

// Options

py::object options_attr(py::handle self) {
  return field(self, CORE_NAME("_attr"));
}
py::object options_label(py::handle self) {
  return field(self, CORE_NAME("_label"));
}
py::object options_help_text(py::handle self) {
  return field(self, CORE_NAME("_help_text"));
}

void options_init(py::handle self, py::handle attr_name, py::handle label, py::handle help_text,
                  py::handle contents) {
  // The name is tested before a field is set, so a rejected name leaves the instance without
  // fields.
  asserts::input_attribute(attr_name);
  py::setattr(self, CORE_NAME("_attr"), attr_name);
  py::setattr(self, CORE_NAME("_label"), label);
  py::setattr(self, CORE_NAME("_help_text"), help_text);
  py::setattr(self, CORE_NAME("_contents"), contents);
  // The order of the last three assignments matters: `_find_parameters` iterates `self` and so
  // needs `_contents`, and `_get_state` reads `_parameters`. The state taken here becomes the
  // baseline that `data` compares with and `reset` goes back to.
  py::setattr(self, CORE_NAME("_parameters"), self.attr(CORE_NAME("_find_parameters"))());
  py::setattr(self, CORE_NAME("_defaults"), self.attr(CORE_NAME("_get_state"))());
}

py::object options_clone(py::handle self) {
  py::tuple contents(clones(field(self, CORE_NAME("_contents"))));
  py::object copy = classes().options.get()(
      "attr_name"_a = field(self, CORE_NAME("attr")), "label"_a = field(self, CORE_NAME("label")),
      "help_text"_a = field(self, CORE_NAME("help_text")), "contents"_a = contents);
  // The constructor has just recorded the cloned inputs' present values as defaults. Without this
  // line, a switch declared off and now on would count as on by default in the copy, and `data`
  // would leave it out. The deep copy keeps the two option sets from sharing one dict.
  py::setattr(copy, CORE_NAME("_defaults"), deepcopy(field(self, CORE_NAME("_defaults"))));
  return copy;
}

// Flattens the tree into one dict from attribute name to the input object itself, not a copy.
// Contents of a, Group(b, c), d give the keys a, b, c, d. Nodes that are neither input nor group
// are skipped, and when a name repeats the later input replaces the earlier one.
py::dict options_find_parameters(py::handle self, py::handle parent) {
  py::handle walked = parent.is_none() ? self : parent;
  py::dict table;
  for (py::handle node : walked) {
    if (kind_test(self, CORE_NAME("is_input"), node)) {
      table[field(node, CORE_NAME("attr"))] = node;
    } else if (kind_test(self, CORE_NAME("is_group"), node)) {
      // The recursion goes through the Python member, so an override also sees the nested groups.
      // With `node` given as `parent`, the call walks that group instead of the option set.
      py::object nested = self.attr(CORE_NAME("_find_parameters"))(node);
      for (py::handle entry : nested.attr(CORE_NAME("items"))()) {
        auto pair = unpack_pair(entry);
        table[pair.first] = pair.second;
      }
    }
  }
  return table;
}

// Takes a flat snapshot of the present values, for example {"on": True, "level": 5} for a switch
// and an integer range. Inputs of other kinds get no entry, so they appear in neither `_defaults`
// nor `data`.
py::dict options_get_state(py::handle self) {
  py::dict state;
  for (py::handle entry : field(self, CORE_NAME("_parameters")).attr(CORE_NAME("items"))()) {
    auto pair = unpack_pair(entry);
    py::handle attr = pair.first;
    py::handle input = pair.second;
    if (kind_test(self, CORE_NAME("is_switch"), input)) {
      state[attr] = field(input, CORE_NAME("enabled"));
    } else if (kind_test(self, CORE_NAME("is_integer"), input) ||
               kind_test(self, CORE_NAME("is_float"), input)) {
      state[attr] = field(input, CORE_NAME("value"));
    } else if (kind_test(self, CORE_NAME("is_combobox"), input)) {
      py::object item = input.attr(CORE_NAME("get_selected"))();
      // A combo box without a selected item is left out instead of being stored as None. Otherwise
      // the item's name is stored, not its text or position.
      if (!item.is_none()) state[attr] = field(item, CORE_NAME("attr"));
    }
  }
  return state;
}

bool is_group(py::handle node) {
  return is_instance(node, classes().group);
}
bool is_input(py::handle node) {
  // Tests the type of the node against the common input base, so one test covers the kinds derived
  // from it; the other tests here each name a single class.
  return is_subclass_instance(node, classes().input);
}
bool is_switch(py::handle node) {
  return is_instance(node, classes().switch_input);
}
bool is_integer(py::handle node) {
  return is_instance(node, classes().int_range);
}
bool is_float(py::handle node) {
  return is_instance(node, classes().float_range);
}
bool is_combobox(py::handle node) {
  return is_instance(node, classes().combo_box);
}

// Returns only what differs from the defaults by Python's `!=`. With defaults {"a": 1, "b": True}
// and state {"a": 2, "b": True} the result is {"a": 2}.
py::dict options_data(py::handle self) {
  py::object defaults = field(self, CORE_NAME("_defaults"));
  py::dict changed;
  py::object state = self.attr(CORE_NAME("_get_state"))();
  for (py::handle entry : state.attr(CORE_NAME("items"))()) {
    auto pair = unpack_pair(entry);
    // A name without a default is compared with None, so its value is reported unless it equals
    // None.
    if (compare(pair.second, get_or(defaults, pair.first, py::none()), Py_NE))
      changed[pair.first] = pair.second;
  }
  return changed;
}

void options_reset(py::handle self) {
  self.attr(CORE_NAME("_apply"))(field(self, CORE_NAME("_defaults")));
}

void options_load(py::handle self, py::handle data) {
  // The data holds differences only, so the defaults must be put back first. With defaults a=1,
  // b=2, loading {"a": 5} and then {"b": 3} must end at a=1, b=3; without the reset, a would stay
  // 5.
  self.attr(CORE_NAME("reset"))();
  self.attr(CORE_NAME("_apply"))(data);
}

// The stored form that an input of each kind takes back, keyed as its `load` reads it.
py::dict wrapped(py::handle key, py::handle value) {
  py::dict form;
  form[key] = value;
  return form;
}

void options_apply(py::handle self, py::handle data) {
  py::object table = field(self, CORE_NAME("_parameters"));
  for (py::handle entry : data.attr(CORE_NAME("items"))()) {
    auto pair = unpack_pair(entry);
    // A name that the option set does not have gives None here, which passes none of the kind
    // tests below and is skipped. Stored data may therefore name options that are not declared.
    py::object input = get_or(table, pair.first, py::none());
    py::handle key;
    if (kind_test(self, CORE_NAME("is_switch"), input)) {
      key = CORE_NAME("enabled");
    } else if (kind_test(self, CORE_NAME("is_integer"), input) ||
               kind_test(self, CORE_NAME("is_float"), input)) {
      key = CORE_NAME("value");
    } else if (kind_test(self, CORE_NAME("is_combobox"), input)) {
      key = CORE_NAME("selected_attr");
    } else {
      continue;
    }
    // Each value goes in through the input's own `load`, one entry after another. If one raises,
    // the entries before it stay applied and the rest are not reached.
    input.attr(CORE_NAME("load"))(wrapped(key, pair.second));
  }
}

}  // namespace

void declare_group(rt::Class& parameters) {
  rt::Class c(parameters, "Group");
  c.method("__init__",
           {"self",
            {"label", py::str("")},
            {"contents", empty_tuple()},
            {"visibility_switch", py::none()}},
           group_init);
  c.method("__iter__", {"self"}, contents_iter);
  c.method("clone", {"self"}, group_clone);
  c.property("visibility_switch", group_visibility_switch);
  // `is_group` and `group_clone` read the class from here, so this must be set before either is
  // called.
  classes().group.set(c.end());
}

void declare_options(rt::Class& parameters) {
  py::str empty("");
  rt::Class c(parameters, "Options");
  c.property("attr", options_attr);
  c.property("label", options_label);
  c.property("help_text", options_help_text);
  c.method("__init__",
           {"self",
            {"attr_name", empty},
            {"label", empty},
            {"help_text", empty},
            {"contents", empty_tuple()}},
           options_init);
  c.method("__iter__", {"self"}, contents_iter);
  c.method("clone", {"self"}, options_clone);
  c.method("_find_parameters", {"self", {"parent", py::none()}}, options_find_parameters);
  c.method("_get_state", {"self"}, options_get_state);
  // The kind tests are registered as members because `kind_test` finds them by name on the
  // instance; renaming one here means renaming it in the functions above too.
  c.static_method("is_group", {"node"}, is_group);
  c.static_method("is_input", {"node"}, is_input);
  c.static_method("is_switch", {"node"}, is_switch);
  c.static_method("is_integer", {"node"}, is_integer);
  c.static_method("is_float", {"node"}, is_float);
  c.static_method("is_combobox", {"node"}, is_combobox);
  c.property("data", options_data);
  c.method("reset", {"self"}, options_reset);
  c.method("load", {"self", "data"}, options_load);
  c.method("_apply", {"self", "data"}, options_apply);
  // `options_clone` constructs its copy from the class stored here.
  classes().options.set(c.end());
}

}  // namespace core::parameters::detail
