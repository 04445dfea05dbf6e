// A record's rules: `_Project.Settings.Rule` with its count range, the rule
// list and the pattern tree of scopes.
#include "foundation/log.h"
#include "foundation/names_control.h"
#include "project/internal.h"
#include "settings/settings.h"

namespace core::project::detail {

namespace {

// ---------------------------------------------------------------------------
// Rule

py::object rule_data(py::handle self) {
  // The keys are the ones rule_init reads, so a rule can be made again from this result. The
  // checklist and the range are stored in their own data form, not as objects.
  py::dict d;
  d["stamp"] = field(self, "stamp");
  d["name"] = field(self, "name");
  d["regex"] = field(self, "regex");
  d["types"] = field(self, "types");
  d["checklist"] = field(field(self, "check_config"), "data");
  d["range"] = field(field(self, "range"), "data");
  d["color"] = field(self, "color");
  d["icon"] = field(self, "icon");
  return std::move(d);
}

py::object rule_name(py::handle self) {
  return field(self, "_name");
}
// A value that is not a text is ignored without an error and the old name stays. rule_init relies
// on this when it passes None for a missing key; the stamp and regex setters work the same way.
void rule_set_name(py::handle self, py::handle value) {
  if (is_text(value)) set_field(self, "_name", str_(value));
}
py::object rule_stamp(py::handle self) {
  return field(self, "_stamp");
}
void rule_set_stamp(py::handle self, py::handle value) {
  if (is_text(value)) set_field(self, "_stamp", str_(value));
}
py::object rule_regex(py::handle self) {
  return field(self, "_regex");
}
void rule_set_regex(py::handle self, py::handle value) {
  if (is_text(value)) set_field(self, "_regex", str_(value));
}
py::object rule_types(py::handle self) {
  return field(self, "_types");
}
// Only None is ignored here; unlike the text setters, this one passes every other value through
// str_.
void rule_set_types(py::handle self, py::handle value) {
  if (!value.is_none()) set_field(self, "_types", str_(value));
}
py::object rule_range(py::handle self) {
  return field(self, "_range");
}

// Stored check parameters of the wrong shape (a text, a non-empty object, a
// list holding non-objects) would make the check's parameters fail later,
// when the rule's checklist is bound: such an entry keeps its state but
// loses the parameters, so the check starts from its defaults.
py::object sanitized_checklist(py::handle table) {
  // A table that is not a dict goes on unchanged, and make_check_config deals with it.
  if (!PyDict_Check(table.ptr())) return py::reinterpret_borrow<py::object>(table);
  py::dict copy;
  bool changed = false;
  for (auto item : py::reinterpret_borrow<py::dict>(table)) {
    py::handle state = item.second;
    bool found = false;
    py::object parameters;
    // A state that is not a dict leaves `found` false, so it is copied as it stands.
    if (PyDict_Check(state.ptr())) parameters = lookup(state, "parameters", found);
    if (found && !settings::is_parameters_form(parameters)) {
      // The state is copied member by member, because it belongs to the caller's data, which must
      // not change. For example, {"x": {"on": True, "parameters": "abc"}} gives {"x": {"on": True,
      // "parameters": []}}.
      py::dict fixed;
      for (auto member : py::reinterpret_borrow<py::dict>(state))
        fixed[member.first] = member.second;
      fixed["parameters"] = py::list();
      copy[item.first] = fixed;
      changed = true;
      log::exception(format(
          "{}: {}",
          py::list(py::make_tuple("TypeError", format("Stored Parameters of Wrong Shape: {}",
                                                      py::list(py::make_tuple(item.first)))))));
    } else {
      copy[item.first] = state;
    }
  }
  // With nothing to mend, the caller's own table is returned and the copy is dropped, so the
  // result may be the very object that was passed in.
  return changed ? py::object(copy) : py::reinterpret_borrow<py::object>(table);
}

void rule_init(py::handle self, py::handle data) {
  if (!is_mapping(data)) raise_type_error("Rule Data Must Be a Mapping");
  // The defaults must be in place before the loop below: it sets None for each missing key, the
  // setters ignore None, and so the default survives. A record without a stamp thus gets a random
  // one.
  set_field(self, "_stamp", random_hex(16));
  set_field(self, "_name", text("name"));
  set_field(self, "_regex", text(""));
  set_field(self, "_types", py::list());
  for (const char* key : {"stamp", "name", "regex", "types"}) {
    py::setattr(self, key, get_or(data, key, py::none()));
  }
  py::object pair = get_or(data, "range", py::make_tuple(1, 1));
  // The range is unpacked the way Python unpacks a pair: anything iterable that yields exactly two
  // values will do, such as the list that range_data returns.
  py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(pair.ptr()));
  if (!iterator) throw py::error_already_set();
  py::object parts[3];
  int count = 0;
  // A third item is asked for only to notice that there are too many, so even an endless iterator
  // stops here. (0, 99) ends with count 2 and passes; (1,) ends with 1 and (1, 2, 3) with 3, and
  // both are refused.
  for (; count < 3; ++count) {
    PyObject* next = PyIter_Next(iterator.ptr());
    if (!next) break;
    parts[count] = py::reinterpret_steal<py::object>(next);
  }
  // PyIter_Next returns null both at the end and on an error. This test must come before the count
  // is checked, or the iterator's own exception would be replaced by the ValueError.
  if (PyErr_Occurred()) throw py::error_already_set();
  if (count != 2) {
    PyErr_SetString(PyExc_ValueError, "Rule Range Must Hold Two Values");
    throw py::error_already_set();
  }
  set_field(self, "_range", classes().range.get()(parts[0], parts[1]));
  py::object table = get_or(data, "checklist", py::dict());
  set_field(self, "check_config", make_check_config(sanitized_checklist(table)));
  // Color and icon have no setter that filters values, so whatever the data holds is stored as it
  // is, None included.
  set_field(self, "color", get_or(data, "color", text("#000000")));
  set_field(self, "icon", get_or(data, "icon", text("")));
}

bool rule_is_ghost(py::handle self) {
  // A ghost is known by its name alone, exactly "ghost" in lower case, so renaming a rule can make
  // it a ghost or end that.
  py::object name = field(self, "name");
  return is_text(name) && equal(name, py::str("ghost"));
}

// ---------------------------------------------------------------------------
// Range

void range_init(py::handle self, py::handle minimum, py::handle maximum) {
  set_field(self, "minimum", minimum);
  set_field(self, "maximum", maximum);
}

bool range_eq(py::handle self, py::handle other) {
  // Comparing with anything that is not a Range gives False rather than an error.
  if (!is_instance(other, classes().range)) return false;
  return equal(field(self, "minimum"), field(other, "minimum")) &&
         equal(field(self, "maximum"), field(other, "maximum"));
}

py::object range_data(py::handle self) {
  py::list d;
  d.append(field(self, "minimum"));
  d.append(field(self, "maximum"));
  return std::move(d);
}

// ---------------------------------------------------------------------------
// List

py::list array_of(py::handle self) {
  // The result is the list object held by the rule list, not a copy: list_append, list_remove and
  // list_reorder change the rule list through it.
  py::object a = field(self, "_array");
  if (!PyList_Check(a.ptr())) raise_type_error("The Rule List Lost Its Array");
  return py::reinterpret_borrow<py::list>(a);
}

// Rebuilds the name control from the rules' present names, in list order. list_append, list_rename
// and list_remove keep it up to date step by step; names set on a rule directly reach it only
// through this call.
void list_sync_names(py::handle self) {
  py::object control = field(self, "_control");
  names_control::clear(control);
  for (py::handle rule : array_of(self)) names_control::append(control, field(rule, "name"));
}

void list_init(py::handle self, py::handle array) {
  py::list rules;
  // Each item is a stored record, not a rule. A record that rule_init refuses raises here, before
  // either field of the list is set.
  for (py::handle form : array) rules.append(classes().rule.get()(form));
  set_field(self, "_array", rules);
  set_field(self, "_control", names_control::make());
  // Both fields must be set by now, since syncing reads the array and fills the control.
  self.attr("sync_names")();
}

// The record has no stamp, so rule_init keeps its random one: the predefined rules get new stamps
// each time they are made.
py::object form_of(const char* name, const char* regex, py::list types, int minimum, int maximum,
                   const char* color, const char* icon) {
  py::dict d;
  d["name"] = text(name);
  d["regex"] = text(regex);
  d["types"] = types;
  d["range"] = py::make_tuple(minimum, maximum);
  d["checklist"] = py::dict();
  d["color"] = text(color);
  d["icon"] = text(icon);
  return std::move(d);
}

py::object list_predefined() {
  py::list forms;
  forms.append(form_of("empty", ".+", py::list(), 1, 1, "#000000", "Something"));
  py::list mesh;
  mesh.append(text("mesh"));
  forms.append(form_of("render", ".+", mesh, 1, 1, "#4390ea", "Render"));
  // The name makes this the ghost rule, as rule_is_ghost tests for it; its range runs from 0 to
  // 99, while the other two need exactly 1.
  forms.append(form_of("ghost", "", py::list(), 0, 99, "#262626", "Ghost"));
  return classes().list.get()(forms);
}

py::object list_data(py::handle self) {
  py::list d;
  for (py::handle rule : array_of(self)) d.append(field(rule, "data"));
  return std::move(d);
}

py::object list_names(py::handle self) {
  py::list names;
  for (py::handle rule : array_of(self)) names.append(field(rule, "name"));
  // The names come sorted, with repeats kept, while list_data keeps the order of the list.
  return rt::library().sorted.get()(names);
}

bool list_is_empty(py::handle self) {
  return PyList_GET_SIZE(array_of(self).ptr()) == 0;
}

bool list_has_unique_name(py::handle self, py::handle rule) {
  py::object name = field(rule, "name");
  for (py::handle other : array_of(self)) {
    // The rule itself is skipped by identity, so the test works both for a rule in the list and
    // for one not yet added.
    if (other.is(rule)) continue;
    py::object other_name = field(other, "name");
    if (is_text(name) && is_text(other_name)) {
      // Two texts are compared by their characters, without calling a comparison that a text
      // subclass may define.
      if (PyUnicode_Compare(name.ptr(), other_name.ptr()) == 0) return false;
      // PyUnicode_Compare returns -1 both for "less" and for a failure; only the error indicator
      // tells them apart.
      if (PyErr_Occurred()) throw py::error_already_set();
    } else if (equal(name, other_name)) {
      return false;
    }
  }
  return true;
}

void list_rename(py::handle self, py::handle rule, py::handle name) {
  // The control is told first, while the rule still has its old name to look up. Uniqueness is not
  // tested here; list_has_unique_name does that.
  names_control::rename(field(self, "_control"), field(rule, "name"), name);
  py::setattr(rule, "name", name);
}

py::object list_iter(py::handle self) {
  // This walks the live list: a caller that removes the current rule during the loop skips the one
  // after it, so it should loop over a copy instead.
  return py::iter(array_of(self));
}

// The named rules come first, in the order given, then the others in the reverse of their former
// order, because they were taken out from the end. With [A, B, C, D], reorder(C) takes out D, C,
// B, A and leaves [C, D, B, A].
void list_reorder(py::handle self, py::handle rules) {
  py::list named;
  for (py::handle r : rules) {
    if (is_instance(r, classes().rule)) named.append(r);
  }
  // Items that are not rules were passed over above. Without this return, a call that names no
  // rule would go on and reverse the whole list.
  if (PyList_GET_SIZE(named.ptr()) == 0) return;
  py::list array = array_of(self);
  py::list old;
  while (PyList_GET_SIZE(array.ptr()) > 0) old.append(array.attr("pop")());  // from the end
  py::dict known;  // stamp -> position while taken out (0 for the last rule)
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(old.ptr()); ++i) {
    known[field(old[i], "stamp")] = py::int_(i);
  }
  py::set placed;
  for (py::handle r : named) {
    py::object stamp = field(r, "stamp");
    // A stamp the list does not hold cannot bring in a new rule, and a rule named twice is placed
    // once, at its first mention.
    if (!known.contains(stamp) || placed.contains(stamp)) continue;
    // Rules are matched by stamp, but the object passed in is the one placed: another rule object
    // with the same stamp takes the place of the one held before.
    array.append(r);
    placed.add(stamp);
  }
  for (py::handle r : old) {
    if (!placed.contains(field(r, "stamp"))) array.append(r);
  }
}

py::object list_get(py::handle self, py::handle stamp) {
  for (py::handle rule : array_of(self)) {
    if (equal(field(rule, "stamp"), stamp)) return py::reinterpret_borrow<py::object>(rule);
  }
  // An unknown stamp gives None rather than an error, and load_element depends on that.
  return py::none();
}

bool list_has_ghost(py::handle self) {
  for (py::handle rule : array_of(self)) {
    if (truthy(rule.attr("is_ghost")())) return true;
  }
  return false;
}

py::object list_append(py::handle self, py::handle rule) {
  // A list takes one ghost through this method. A second is refused before anything changes, so
  // neither its name nor the control is touched.
  if (truthy(rule.attr("is_ghost")()) && truthy(self.attr("has_ghost")())) return status(false);
  py::object control = field(self, "_control");
  // The name is settled while the rule is in neither the list nor the control. The caller's rule
  // object itself is renamed.
  py::setattr(rule, "name", names_control::get_init(control, field(rule, "name")));
  array_of(self).append(rule);
  // The name is read again from the rule, so the control records what the setter really kept.
  names_control::append(control, field(rule, "name"));
  return status(true);
}

py::object list_remove(py::handle self, py::handle rule) {
  py::list array = array_of(self);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(array.ptr()); ++i) {
    // The match is by identity, so another rule with the same name or stamp stays. The loop
    // returns right after the deletion, so the shifted indexes are never used.
    if (PyList_GET_ITEM(array.ptr(), i) == rule.ptr()) {
      if (PySequence_DelItem(array.ptr(), i) < 0) throw py::error_already_set();
      names_control::remove(field(self, "_control"), field(rule, "name"));
      return status(true);
    }
  }
  return status(false);
}

// ---------------------------------------------------------------------------
// Tree

void node_base_init(py::handle self) {
  set_field(self, "children", py::list());
}

py::object node_base_str(py::handle self) {
  py::list parts;
  for (py::handle child : field(self, "children")) parts.append(py::str(child));
  return py::str("\n").attr("join")(parts);
}

// Clears the whole subtree, deepest nodes first, and empties each list in place, so anyone who
// holds a children list sees it become empty.
void node_clear(py::handle self) {
  py::object children = field(self, "children");
  for (py::handle child : children) child.attr("clear")();
  while (truthy(children)) children.attr("pop")();
}

void node_append(py::handle self, py::handle node) {
  py::object children = field(self, "children");
  for (py::handle child : children) {
    // A node already among the direct children is not added again; another node for the same rule
    // still is.
    if (child.is(node)) return;
  }
  children.attr("append")(node);
}

void node_remove(py::handle self, py::handle node) {
  py::object children = field(self, "children");
  Py_ssize_t i = 0;
  for (py::handle child : children) {
    if (child.is(node)) {
      children.attr("pop")(i);
      // The list has just changed under the running loop, so the loop must end here. A node that
      // is not a direct child is left alone without an error.
      return;
    }
    ++i;
  }
}

py::object node_create(py::handle rule) {
  return classes().node.get()(rule);
}

void node_init(py::handle self, py::handle rule, py::handle children) {
  set_field(self, "rule", rule);
  // A list with items is kept as it is, not copied, so the node shares it with the caller. None or
  // an empty list gives a new list for each node.
  set_field(
      self, "children",
      truthy(children) ? py::reinterpret_borrow<py::object>(children) : py::object(py::list()));
}

// The rule's name is followed by the children's lines, indented by two spaces. Each level indents
// the lines below it again: rule a over b over c gives "a", then "  b", then "    c".
py::object node_str(py::handle self) {
  py::list lines;
  py::str empty("");
  for (py::handle child : field(self, "children")) {
    py::object pieces = py::str(child).attr("split")("\n");
    for (py::handle piece : pieces) {
      // A leaf's text ends in a newline, so splitting it yields an empty last piece; kept, it
      // would add a line of mere spaces.
      if (equal(piece, empty)) continue;
      lines.append(py::str("  ") + py::str(piece));
    }
  }
  py::object name = py::str(field(field(self, "rule"), "name"));
  return name + py::str("\n") + py::str("\n").attr("join")(lines);
}

bool root_is_empty(py::handle self) {
  return !truthy(field(self, "children"));
}

bool root_is_root(py::handle self, py::handle rule) {
  for (py::handle child : field(self, "children")) {
    // Only the top level is searched, and by identity: a rule used deeper in the tree does not
    // count, nor does a separate copy of a rule.
    if (field(child, "rule").is(rule)) return true;
  }
  return false;
}

py::object node_form(py::handle node) {
  RecursionGuard guard(" while storing a pattern tree");
  py::list children;
  for (py::handle child : field(node, "children")) children.append(node_form(child));
  py::dict d;
  // Only the rule's stamp is stored, so loading the tree again needs a rule list that holds the
  // same stamps.
  d["stamp"] = field(field(node, "rule"), "stamp");
  d["children"] = children;
  return std::move(d);
}

py::object root_data(py::handle self) {
  json_depth::Budget budget;  // a tree as deep as a file holds, whatever the caller's depth
  py::list d;
  for (py::handle child : field(self, "children")) d.append(node_form(child));
  return std::move(d);
}

py::object load_element(py::handle element, py::handle rules) {
  RecursionGuard guard(" while loading a pattern tree");
  if (!is_mapping(element)) raise_type_error("Pattern Node Must Be a Mapping");
  py::object rule = rules.attr("get")(get_or(element, "stamp", py::none()));
  // An unknown stamp drops the element with everything below it, since its children are not read
  // yet. Its siblings still load: if x is unknown, a node a with children x and b comes back as a
  // with b alone.
  if (rule.is_none()) {
    log::warning(text("Incompatible Hierarchy Settings"));
    return py::none();
  }
  py::list kids;
  for (py::handle child : get_or(element, "children", py::list())) {
    py::object node = load_element(child, rules);
    if (!node.is_none()) kids.append(node);
  }
  return classes().node.get()(rule, kids);
}

}  // namespace

void root_load(py::handle self, py::handle data, py::handle rules) {
  json_depth::Budget budget;  // a tree as deep as a file holds, whatever the caller's depth
  py::list children;
  // The old tree is replaced before anything loads, and nodes are added to the list the root
  // already holds. An element that raises therefore leaves the root with those loaded before it.
  set_field(self, "children", children);
  for (py::handle element : data) {
    py::object node = load_element(element, rules);
    if (!node.is_none()) children.append(node);
  }
}

// Works only after declare_rule has filled classes(); the same holds for make_root.
py::object make_rule_list(py::handle array) {
  return classes().list.get()(array);
}

py::object make_root() {
  return classes().root.get()();
}

void declare_rule(rt::Class& settings) {
  rt::Class c(settings, "Rule");
  c.property("data", rule_data);
  c.property("name", rule_name, "text", rule_set_name);
  c.property("stamp", rule_stamp, "text", rule_set_stamp);
  c.property("regex", rule_regex, "text", rule_set_regex);
  c.property("types", rule_types, "types", rule_set_types);
  c.property("range", rule_range);
  c.method("__init__", {"self", "data"}, rule_init);
  c.method("is_ghost", {"self"}, rule_is_ghost);
  {
    rt::Class r(c, "Range");
    r.method("__init__", {"self", "minimum", "maximum"}, range_init);
    r.method("__eq__", {"self", "other"}, range_eq);
    r.property("data", range_data);
    classes().range.set(r.end());
  }
  {
    rt::Class l(c, "List");
    l.static_method("predefined", {}, list_predefined);
    l.property("data", list_data);
    l.property("names", list_names);
    l.method("__init__", {"self", "array"}, list_init);
    l.method("is_empty", {"self"}, list_is_empty);
    l.method("sync_names", {"self"}, list_sync_names);
    l.method("has_unique_name", {"self", "rule"}, list_has_unique_name);
    l.method("rename", {"self", "rule", "name"}, list_rename);
    l.method("__iter__", {"self"}, list_iter);
    // The star gathers all positional arguments into the one iterable that list_reorder receives.
    l.method("reorder", {"self", "*rules"}, list_reorder);
    l.method("get", {"self", "stamp"}, list_get);
    l.method("append", {"self", "rule"}, list_append);
    l.method("has_ghost", {"self"}, list_has_ghost);
    l.method("remove", {"self", "rule"}, list_remove);
    classes().list.set(l.end());
  }
  {
    rt::Class tree(c, "Tree");
    {
      rt::Class n(tree, "_Node");
      n.method("__init__", {"self"}, node_base_init);
      n.method("__str__", {"self"}, node_base_str);
      n.method("clear", {"self"}, node_clear);
      n.method("append", {"self", "node"}, node_append);
      n.method("remove", {"self", "node"}, node_remove);
      n.static_method("create_node", {"rule"}, node_create);
      // The base must be registered before Node and Root are declared, because they fetch it at
      // once. The functions themselves look up classes() only when they are called.
      classes().node_base.set(n.end());
    }
    {
      rt::Class n(tree, "Node", nullptr, classes().node_base.get());
      n.method("__init__", {"self", "rule", {"children", py::none()}}, node_init);
      n.method("__str__", {"self"}, node_str);
      classes().node.set(n.end());
    }
    {
      // Root declares no __init__ of its own, so it starts with the empty children list from the
      // base.
      rt::Class n(tree, "Root", nullptr, classes().node_base.get());
      n.method("is_empty", {"self"}, root_is_empty);
      n.method("is_root", {"self", "rule"}, root_is_root);
      n.property("data", root_data);
      n.method("load", {"self", "data", "rules"}, root_load);
      classes().root.set(n.end());
    }
    tree.end();
  }
  classes().rule.set(c.end());
}

}  // namespace core::project::detail
