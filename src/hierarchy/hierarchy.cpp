// The `_Hierarchy` namespace: the matcher, the pattern with its rules, scopes
// and sorter, the anchors with their state, and the layer search.
#include "hierarchy/hierarchy.h"

#include <algorithm>
#include <unordered_set>

#include "checks/checks.h"
#include "core/surface.h"
#include "foundation/text.h"
#include "hierarchy/regex.h"
#include "scene/common.h"
#include "scene/scene.h"

namespace core {

namespace hierarchy {

using scene::detail::call_method;
using scene::detail::compare;
using scene::detail::Cursor;
using scene::detail::equal;
using scene::detail::exactly;
using scene::detail::get;
using scene::detail::is_instance;
using scene::detail::set;
using scene::detail::truthy;

namespace {

// A new reference from the C API, or the pending exception raised as such.
py::object owned(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Filled by the declare functions at the end of this file. Code that builds or tests instances of
// these classes relies on that having run.
rt::Held g_hierarchy, g_pattern, g_rule, g_scope, g_order, g_unit, g_anchor, g_state, g_search,
    g_result, g_response;

py::object text_of(std::string_view utf8) {
  // `surrogatepass` lets lone surrogates encoded in the bytes come back as the same characters
  // instead of raising a decode error.
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), utf8.size(), "surrogatepass");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

py::list texts(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& item : items) out.append(text_of(item));
  return out;
}

// The result is only a view, so the Python object behind it must stay alive as long as the view is
// used.
std::string_view text_arg(py::handle value) {
  return regex::utf8(value, "string or bytes-like object");
}

py::object make(const rt::Held& cls) {
  PyObject* made = rt::into_python([&] { return PyObject_CallNoArgs(cls.ptr()); });
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

template <class... A>
py::object make(const rt::Held& cls, A... args) {
  return cls.get()(args...);
}

py::object status(bool ok) {
  return py::bool_(ok);
}

using rt::RecursionGuard;

// Raised by both tree walks when a node turns up again on the path from the root to itself. This
// gives a clear ValueError before the recursion guard has to step in.
[[noreturn]] void cycle() {
  PyErr_SetString(PyExc_ValueError, "the hierarchy pattern holds a scope below itself");
  throw py::error_already_set();
}

// --- _Hierarchy.Anchor._State ------------------------------------------------------------

void state_init(py::handle self) {
  set(self, CORE_NAME("expressions"), py::dict());
  set(self, CORE_NAME("_hash"), py::int_(0));
}

// Each key gets a new set, so captures added to this state later do not show up in the structure
// it was filled from. The stored hash is left as it was; a caller that needs it current runs
// state_make_hash() afterwards.
void state_set_expressions(py::handle self, py::handle structure) {
  py::dict table;
  Cursor items(call_method(structure, CORE_NAME("items")));
  py::object item;
  while (items.next(item)) {
    PyObject* captures = PySet_New(py::object(item[py::int_(1)]).ptr());
    if (!captures) throw py::error_already_set();
    table[item[py::int_(0)]] = py::reinterpret_steal<py::object>(captures);
  }
  set(self, CORE_NAME("expressions"), table);
}

// The hash is a stored value, not computed on demand. Comparisons use it as it stands, so it
// describes the content at the time of this call.
void state_make_hash(py::handle self) {
  set(self, CORE_NAME("_hash"), anchor::content_hash(get(self, CORE_NAME("expressions"))));
}

// The hash is computed from the expressions just stored, so the two steps cannot be swapped.
void state_set(py::handle self, py::handle expressions) {
  state_set_expressions(self, expressions);
  state_make_hash(self);
}

// The copy has its own dict and its own sets, so matching against one state does not add captures
// to the other.
py::object state_clone(py::handle self) {
  py::object copy = make(g_state);
  state_set(copy, get(self, CORE_NAME("expressions")));
  return copy;
}

// Copies the content instead of sharing it, so `other` can serve as a backup that is applied more
// than once.
void state_apply(py::handle self, py::handle other) {
  state_set(self, get(other, CORE_NAME("expressions")));
}

// The union of both states, key by key, with neither operand changed: {a: {1}} plus {a: {2}, b:
// {3}} gives {a: {1, 2}, b: {3}}.
py::object state_add(py::handle self, py::handle other) {
  // NotImplemented lets Python try the other operand and raise its usual TypeError if that fails
  // too.
  if (!is_instance(other, g_state)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  py::object result = make(g_state);
  py::dict table;
  for (py::handle operand : {self, other}) {
    Cursor items(call_method(get(operand, CORE_NAME("expressions")), CORE_NAME("items")));
    py::object item;
    while (items.next(item)) {
      py::object key = item[py::int_(0)];
      // Starting from a new set matters: storing an operand's own set would make the `update`
      // below change that operand.
      if (!table.contains(key)) table[key] = py::set();
      call_method(table[key], CORE_NAME("update"), item[py::int_(1)]);
    }
  }
  set(result, CORE_NAME("expressions"), table);
  state_make_hash(result);
  return result;
}

py::object state_get_hash(py::handle self) {
  return get(self, CORE_NAME("_hash"));
}

// Only the stored hashes are compared, not the captures themselves. Anything that is not a state
// is unequal rather than an error.
py::object state_eq(py::handle self, py::handle other) {
  if (!is_instance(other, g_state)) return py::bool_(false);
  return py::bool_(equal(state_get_hash(self), call_method(other, CORE_NAME("get_hash"))));
}

// --- _Hierarchy.Anchor ---------------------------------------------------------------------

py::object anchor_state(py::handle self) {
  return get(self, CORE_NAME("_state"));
}

// Reads the whole state into a new table on each call. Captures the table gathers are lost unless
// it is written back with to_state(), so this suits callers that only need an answer.
anchor::Table table_of(py::handle self) {
  return anchor::Table::from_state(anchor_state(self));
}

py::object anchor_find(py::handle text) {
  return texts(anchor::find(text_arg(text)));
}

py::object anchor_findall(py::handle text, py::handle unpacked) {
  return texts(anchor::findall(text_arg(text), truthy(unpacked)));
}

bool anchor_has_definition(py::handle text) {
  return anchor::has_definition(text_arg(text));
}

py::object anchor_unpack(py::handle expression) {
  auto [use, expr] = anchor::unpack(text_arg(expression));
  return py::make_tuple(text_of(use), text_of(expr));
}

bool anchor_same_scope(py::handle scope, py::handle path) {
  return anchor::same_scope(text_arg(scope), text_arg(path));
}

py::object anchor_count_shared(py::handle source, py::handle target) {
  return py::int_(anchor::count_shared_symbols(text_arg(source), text_arg(target)));
}

// Orders captures by how many symbols their path shares with `path`, highest first. Each capture
// is a (value, path) pair, and only its second item is scored.
py::object anchor_get_scope_sorted(py::handle path, py::handle array) {
  std::string_view at = text_arg(path);
  std::vector<std::pair<std::size_t, py::object>> scored;
  Cursor cursor(array);
  py::object capture;
  while (cursor.next(capture)) {
    py::object capture_path = capture[py::int_(1)];
    scored.emplace_back(anchor::count_shared_symbols(text_arg(capture_path), at), capture);
  }
  // Sorted ascending and then read backwards, so captures with equal scores come out in reverse of
  // their input order. Scores A=2, B=5, C=2 sort to A, C, B and are returned as B, C, A.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  py::list out;
  for (auto it = scored.rbegin(); it != scored.rend(); ++it) out.append(it->second);
  return out;
}

py::object anchor_merge_begins(py::handle anchor, py::handle part, py::handle source) {
  return text_of(anchor::merge_begins(text_arg(anchor), text_arg(part), text_arg(source)));
}

py::object anchor_merge_ends(py::handle anchor, py::handle part, py::handle source) {
  return text_of(anchor::merge_ends(text_arg(anchor), text_arg(part), text_arg(source)));
}

py::object anchor_replace(py::handle self, py::handle expression, py::handle path) {
  anchor::Table table = table_of(self);
  return text_of(table.replace_anchors(text_arg(expression), text_arg(path)));
}

py::object anchor_apply(py::handle self, py::handle expression) {
  anchor::Table table = table_of(self);
  return text_of(table.apply_anchors(text_arg(expression)));
}

// A match can add captures to the state, so the same expression may give a different answer on a
// later call.
bool anchor_match(py::handle self, py::handle expression, py::handle name, py::handle path) {
  py::object state = anchor_state(self);
  anchor::Table table = anchor::Table::from_state(state);
  bool matched = table.match(text_arg(expression), text_arg(name), text_arg(path));
  // Skipped when no capture was added. Without replacement the new captures go into the sets the
  // state already holds, so whoever shares those sets sees them.
  if (table.mark() > 0) table.to_state(state, false, 0);
  return matched;
}

// Records the captures of a name without reporting whether it matched; like anchor_match() it
// writes to the state only when something was added.
void anchor_extract(py::handle self, py::handle expression, py::handle name, py::handle path) {
  py::object state = anchor_state(self);
  anchor::Table table = anchor::Table::from_state(state);
  table.extract_anchors(text_arg(expression), text_arg(name), text_arg(path));
  if (table.mark() > 0) table.to_state(state, false, 0);
}

bool anchor_has_anchor(py::handle self, py::handle expression) {
  return table_of(self).has_anchor(text_arg(expression));
}

bool anchor_has_sub_anchor(py::handle self, py::handle expression) {
  return table_of(self).has_sub_anchor(text_arg(expression));
}

// --- _Hierarchy.Pattern.Rule and Scope -------------------------------------------------------

void rule_init(py::handle self, py::handle config, py::handle checklist) {
  // The attributes are read once, and a missing one raises. Assigning a new value on the config
  // later does not reach the rule, though a mutable value such as a list is shared with it.
  for (py::handle name :
       {CORE_NAME("stamp"), CORE_NAME("name"), CORE_NAME("icon"), CORE_NAME("color"),
        CORE_NAME("regex"), CORE_NAME("types"), CORE_NAME("range")}) {
    set(self, name, get(config, name));
  }
  set(self, CORE_NAME("checklist"), checklist);
}

// Uses a subset of the fields rule_eq() compares, so equal rules have equal hashes. Rules that
// differ only in types or range share a hash and are told apart by the comparison.
py::object rule_hash(py::handle self) {
  return scene::detail::tuple_hash(
      {get(self, CORE_NAME("stamp")), get(self, CORE_NAME("name")), get(self, CORE_NAME("regex"))});
}

// Icon, color and checklist do not take part: rules that differ only in those are equal.
bool rule_eq(py::handle self, py::handle other) {
  if (!is_instance(other, g_rule)) return false;
  for (py::handle name : {CORE_NAME("stamp"), CORE_NAME("name"), CORE_NAME("regex"),
                          CORE_NAME("types"), CORE_NAME("range")}) {
    if (!equal(get(self, name), get(other, name))) return false;
  }
  return true;
}

// The bounds stay Python objects, so comparisons on them work for integers of any size, unlike the
// clamped copies the engine keeps.
std::pair<py::object, py::object> bounds(py::handle rule) {
  py::object range = get(rule, CORE_NAME("range"));
  return {get(range, CORE_NAME("minimum")), get(range, CORE_NAME("maximum"))};
}

// The set of location counts the rule accepts, both ends included: minimum 1 and maximum 3 give
// range(1, 4) and so {1, 2, 3}. A maximum below the minimum gives an empty set.
py::object rule_get_range(py::handle self) {
  auto [low, high] = bounds(self);
  py::object stop = py::reinterpret_steal<py::object>(PyNumber_Add(high.ptr(), py::int_(1).ptr()));
  if (!stop) throw py::error_already_set();
  py::object counts = py::module_::import("builtins").attr("range")(low, stop);
  // A range no pattern needs would fill the host's memory.
  if (py::len(counts) > (1u << 24)) {
    // Reached above 16,777,216 counts, before the set is built; listing the length of a range
    // costs no memory by itself.
    PyErr_SetString(PyExc_MemoryError, "the rule's range is too large to list");
    throw py::error_already_set();
  }
  PyObject* result = PySet_New(counts.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// True when zero lies within the bounds: 0 to 5 is optional, 1 to 5 is not.
bool rule_is_optional(py::handle self) {
  auto [low, high] = bounds(self);
  py::int_ zero(0);
  return compare(low, zero, Py_LE) && compare(high, zero, Py_GE);
}

// --- _Hierarchy.Pattern._Sorter --------------------------------------------------------------

void order_init(py::handle self) {
  set(self, CORE_NAME("array"), py::list());
}

// `index` is the scope's place in the pattern before sorting. shuffle_scopes() needs it to find
// the scope again once the units have been moved.
void unit_init(py::handle self, py::handle index) {
  set(self, CORE_NAME("index"), index);
  set(self, CORE_NAME("definition"), py::list());
  set(self, CORE_NAME("usage"), py::list());
}

// True as soon as one use occurs in one definition. For strings the test is for a substring, so
// the use "x" is found in the definition "x:abc" and also in "max:abc".
bool has_dependency(py::handle definition, py::handle usage) {
  Cursor uses(usage);
  py::object use;
  while (uses.next(use)) {
    Cursor defs(definition);
    py::object def;
    while (defs.next(def)) {
      int r = PySequence_Contains(def.ptr(), use.ptr());
      if (r < 0) throw py::error_already_set();
      if (r) return true;
    }
  }
  return false;
}

// Makes one unit per scope, in pattern order, and sorts the anchors of its expression into
// definitions and usages. A scope without anchors still gets a unit, since each scope needs a
// place in the final order.
py::object create_order(py::handle pattern) {
  py::object order = make(g_order);
  Cursor cursor(pattern);
  py::object scope;
  std::size_t k = 0;
  while (cursor.next(scope)) {
    py::object unit = make(g_unit, py::int_(k++));
    call_method(order, CORE_NAME("append"), unit);
    py::object regex = get(get(scope, CORE_NAME("rule")), CORE_NAME("regex"));
    for (const auto& text : anchor::findall(text_arg(regex), true)) {
      call_method(
          unit, anchor::has_definition(text) ? CORE_NAME("add_definition") : CORE_NAME("add_usage"),
          text_of(text));
    }
  }
  return order;
}

// Arranges the units so that scopes defining an anchor are searched before those using it, as a
// use can only be filled from a capture already made. The list is built back to front and reversed
// at the end. With unit 0 plain, unit 1 using an anchor and unit 2 defining it, `right` grows to
// 0, 1, 2 and the result is 2, 1, 0.
py::object change_order(py::handle order) {
  py::object right = make(g_order);
  Cursor units(order);
  py::object x;
  while (units.next(x)) {
    py::object definition = get(x, CORE_NAME("definition"));
    const bool defining = truthy(definition);
    // A unit that both defines and uses anchors is placed by its definitions.
    const bool using_ = !defining && truthy(get(x, CORE_NAME("usage")));
    // Plain units keep this position: they go to the front of `right`, which the reversal turns
    // into the end of the search order.
    std::size_t p = 0;
    if (defining || using_) {
      Cursor placed(right);
      py::object y;
      std::size_t i = 0;
      while (placed.next(y)) {
        // A defining unit goes before the first defining unit already placed, a using unit before
        // the first that defines or uses. Because of the final reversal, units of the same kind
        // keep their original order when no dependency moves them.
        bool stop = truthy(get(y, CORE_NAME("definition")));
        if (using_) stop = stop || truthy(get(y, CORE_NAME("usage")));
        if (stop) break;
        // Counts the units passed so far, which is the index to insert at when the scan stops or
        // runs out.
        p = ++i;
      }
      if (defining) {
        Cursor again(right);
        i = 0;
        while (again.next(y)) {
          // Overrides the position found above with the one right behind the last unit that uses
          // this definition. After the reversal the definition then comes ahead of that use, even
          // if other using units end up before it.
          if (has_dependency(definition, get(y, CORE_NAME("usage")))) p = i + 1;
          ++i;
        }
      }
    }
    // Inserting while walking `units` is fine because `right` is a separate order; the input order
    // is not changed.
    call_method(right, CORE_NAME("insert"), py::int_(p), x);
  }
  call_method(right, CORE_NAME("reverse"));
  return right;
}

// Rewrites the pattern in place, so scopes that hold this list as their children see the new
// order. Unit indexes 2, 1, 0 turn [A, B, C] into [C, B, A].
void shuffle_scopes(py::handle pattern, py::handle order) {
  // The indexes refer to the old positions, so the scopes are read from a copy while the pattern
  // itself is being overwritten.
  py::object clone = py::reinterpret_steal<py::object>(PySequence_List(pattern.ptr()));
  if (!clone) throw py::error_already_set();
  Cursor units(order);
  py::object unit;
  Py_ssize_t k = 0;
  while (units.next(unit)) {
    py::object item = clone[get(unit, CORE_NAME("index"))];
    if (PyObject_SetItem(pattern.ptr(), py::int_(k++).ptr(), item.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
}

void sort_scopes(py::handle pattern) {
  shuffle_scopes(pattern, change_order(create_order(pattern)));
}

// Sorts this level first and then each scope's children, so the whole tree is reordered in place.
void sort_level(py::handle pattern, std::unordered_set<PyObject*>& ancestors) {
  RecursionGuard guard(" while sorting a hierarchy pattern");
  // The set holds only the lists on the current path. A list that contains itself further down is
  // refused, while the same list under two sibling scopes is accepted and sorted twice.
  if (!ancestors.insert(pattern.ptr()).second) cycle();
  sort_scopes(pattern);
  Cursor cursor(pattern);
  py::object scope;
  while (cursor.next(scope)) sort_level(get(scope, CORE_NAME("children")), ancestors);
  // Leaving the level takes it off the path. Without this, a children list shared by siblings
  // would be reported as a cycle.
  ancestors.erase(pattern.ptr());
}

void sorter_sort(py::handle pattern) {
  std::unordered_set<PyObject*> ancestors;
  sort_level(pattern, ancestors);
}

// --- _Hierarchy.Pattern -------------------------------------------------------------------

void pattern_init(py::handle self, py::handle check_classes) {
  set(self, CORE_NAME("check_classes"), check_classes);
  set(self, CORE_NAME("_rules"), py::dict());
  set(self, CORE_NAME("_hierarchy"), py::list());
}

// Turns each rule config into a rule with its own checklist, keyed by stamp; a repeated stamp
// keeps the last rule. The new table is installed before it is filled, so an error midway leaves
// the rules converted up to then.
void pattern_set_rules(py::handle self, py::handle rules) {
  py::dict table;
  set(self, CORE_NAME("_rules"), table);
  py::handle list_class = checks::list_type();
  py::object classes = get(self, CORE_NAME("check_classes"));
  Cursor cursor(rules);
  py::object rule;
  while (cursor.next(rule)) {
    py::object checklist = list_class(classes);
    // The checks are configured before the rule is created, so a rule in the table has a checklist
    // that was loaded without an error.
    call_method(checklist, CORE_NAME("load"), get(rule, CORE_NAME("check_config")));
    table[get(rule, CORE_NAME("stamp"))] = make(g_rule, rule, checklist);
  }
}

// Builds the scopes of the children of `node` into `root`, depth first; a
// node whose stamp names no rule is left out with everything below it.
void build_scopes(py::handle rules, py::handle node, py::handle root,
                  std::unordered_set<PyObject*>& ancestors) {
  RecursionGuard guard(" while building a hierarchy pattern");
  // Keyed by node and not by stamp: two different nodes may name the same rule, even one below the
  // other, and only a node that is its own ancestor is an error.
  if (!ancestors.insert(node.ptr()).second) cycle();
  Cursor cursor(get(node, CORE_NAME("children")));
  py::object child;
  while (cursor.next(child)) {
    py::list below;
    // The children come first because the scope is created with its finished list. A cycle is
    // therefore reported even below a node whose stamp names no rule.
    build_scopes(rules, child, below, ancestors);
    py::object stamp = get(get(child, CORE_NAME("rule")), CORE_NAME("stamp"));
    py::object rule = scene::detail::mapping_get(rules, stamp, Py_None);
    if (rule.is_none()) continue;
    scene::detail::append(root, make(g_scope, rule, below));
  }
  ancestors.erase(node.ptr());
}

// With `root` given, the scopes are appended to it and the pattern's own hierarchy is not touched.
// Otherwise the hierarchy's content is replaced. Either way the stamps are looked up in `_rules`,
// which must have been set before.
void pattern_set_hierarchy(py::handle self, py::handle pattern, py::handle root) {
  std::unordered_set<PyObject*> ancestors;
  py::object rules = get(self, CORE_NAME("_rules"));
  if (root && !root.is_none()) {
    build_scopes(rules, pattern, root, ancestors);
    return;
  }
  // Built aside first, so a refused tree leaves the pattern as it was.
  py::list built;
  build_scopes(rules, pattern, built, ancestors);
  py::object top = get(self, CORE_NAME("_hierarchy"));
  if (PyList_CheckExact(top.ptr())) {
    // Replaces the content in one step and keeps the list object, so a holder of the list sees the
    // new scopes.
    if (PyList_SetSlice(top.ptr(), 0, PyList_GET_SIZE(top.ptr()), built.ptr()) < 0) {
      throw py::error_already_set();
    }
    return;
  }
  while (truthy(top)) call_method(top, CORE_NAME("pop"));
  // A list of another type is emptied and refilled through its own methods, which keeps the object
  // and lets overrides of `pop` and `extend` run.
  call_method(top, CORE_NAME("extend"), built);
}

// Returns the first scope of the top level whose rule name reads "ghost", or None. Deeper scopes
// with that name are not considered.
py::object pattern_get_ghost(py::handle self) {
  static PyObject* const ghost = rt::intern_leaked("ghost");
  Cursor cursor(get(self, CORE_NAME("_hierarchy")));
  py::object scope;
  while (cursor.next(scope)) {
    py::object name = text::to_str(get(get(scope, CORE_NAME("rule")), CORE_NAME("name")));
    if (equal(name, ghost)) return scope;
  }
  return py::none();
}

// With a ghost scope the pattern proper begins at its children, and the other scopes of the top
// level are not part of the result. The ghost itself describes the parent of the roots, which
// hierarchy_is_ghost_root() checks.
py::object pattern_get(py::handle self) {
  py::object ghost = pattern_get_ghost(self);
  if (!ghost.is_none()) return get(ghost, CORE_NAME("children"));
  return get(self, CORE_NAME("_hierarchy"));
}

// The order matters: the hierarchy looks up its stamps among the rules, and sorting needs the
// finished scopes. Because the sort starts from `get`, a pattern with a ghost has only the ghost's
// children sorted. The steps are method calls, so a subclass can override them.
void pattern_set(py::handle self, py::handle record) {
  call_method(self, CORE_NAME("_set_rules"), get(record, CORE_NAME("rules")));
  call_method(self, CORE_NAME("_set_hierarchy"), get(record, CORE_NAME("pattern")));
  sorter_sort(call_method(self, CORE_NAME("get")));
}

// None stands for a stamp that has no rule, which pattern_is_verifiable() takes as nothing to
// verify.
py::object pattern_get_checklist(py::handle self, py::handle stamp) {
  py::object rule = scene::detail::mapping_get(get(self, CORE_NAME("_rules")), stamp, Py_None);
  if (rule.is_none()) return rule;
  return get(rule, CORE_NAME("checklist"));
}

bool pattern_is_verifiable(py::handle self, py::handle stamp) {
  py::object checklist = call_method(self, CORE_NAME("get_checklist"), stamp);
  if (checklist.is_none()) return false;
  return !truthy(call_method(checklist, CORE_NAME("is_empty")));
}

// --- _Hierarchy.Search ---------------------------------------------------------------------

void result_init(py::handle self, py::handle array) {
  set(self, CORE_NAME("_array"),
      array && !array.is_none() && truthy(array) ? py::reinterpret_borrow<py::object>(array)
                                                 : py::list());
}

void response_init(py::handle self, py::handle location, py::handle scope) {
  set(self, CORE_NAME("location"), location);
  set(self, CORE_NAME("scope"), scope);
}

// The backup state starts as a clone of the logic's state, so a reset before the first backup
// brings back the state as it was at creation.
void search_init(py::handle self, py::handle query_operator) {
  set(self, CORE_NAME("_operator"), query_operator);
  py::object logic = make(g_anchor);
  set(self, CORE_NAME("logic"), logic);
  set(self, CORE_NAME("_state"), call_method(get(logic, CORE_NAME("state")), CORE_NAME("clone")));
  set(self, CORE_NAME("_locations"), py::list());
  set(self, CORE_NAME("_scopes"), py::list());
  set(self, CORE_NAME("_exact"), py::bool_(true));
  set(self, CORE_NAME("_guess"), py::dict());
}

py::object logic_state(py::handle self) {
  return get(get(self, CORE_NAME("logic")), CORE_NAME("state"));
}

// Prepares one layer for make_guess() and wrong_guess(). make_guess() removes the locations it
// hands out, so what is left in `_locations` afterwards is the part no scope took.
void search_load_variables(py::handle self, py::handle roots, py::handle scopes, py::handle exact) {
  set(self, CORE_NAME("_locations"),
      call_method(get(self, CORE_NAME("_operator")), CORE_NAME("get_locations"), roots));
  set(self, CORE_NAME("_scopes"), scopes);
  set(self, CORE_NAME("_exact"), exact);
  set(self, CORE_NAME("_guess"), py::dict());
}

// A clone is needed because matching adds captures to the live sets, and a shared state would
// change along with them.
void search_backup_state(py::handle self) {
  set(self, CORE_NAME("_state"), call_method(logic_state(self), CORE_NAME("clone")));
}

// Writes the backup's content into the live state object instead of swapping objects, so
// references to that state stay valid. The backup is only copied from and can be used again.
void search_reset_state(py::handle self) {
  call_method(logic_state(self), CORE_NAME("apply"), get(self, CORE_NAME("_state")));
}

// The same tests as Engine::scope_match(), made through Python calls so that a replaced `logic`
// takes part. The type is checked first, which spares a location of the wrong type the expression
// and its captures.
bool search_scope_match(py::handle self, py::handle location, py::handle scope) {
  py::object rule = get(scope, CORE_NAME("rule"));
  py::object types = get(rule, CORE_NAME("types"));
  // A rule without types accepts a location of any type.
  if (truthy(types)) {
    int r = PySequence_Contains(types.ptr(), get(location, CORE_NAME("type")).ptr());
    if (r < 0) throw py::error_already_set();
    if (!r) return false;
  }
  if (!truthy(call_method(get(self, CORE_NAME("logic")), CORE_NAME("match"),
                          get(rule, CORE_NAME("regex")), get(location, CORE_NAME("name")),
                          get(location, CORE_NAME("path"))))) {
    return false;
  }
  // A scope with children accepts any location at this point, since the next layer compares the
  // children. A scope without children accepts only a location that has none.
  return truthy(get(scope, CORE_NAME("children"))) || !truthy(get(location, CORE_NAME("children")));
}

// Lets each scope take free locations in order up to its maximum and records them in `_guess`.
// Meanwhile `shared` collects the captures to be kept for the following scopes.
void search_make_guess(py::handle self) {
  py::object logic = get(self, CORE_NAME("logic"));
  py::object shared = call_method(get(logic, CORE_NAME("state")), CORE_NAME("clone"));
  py::object guess = get(self, CORE_NAME("_guess"));
  py::object locations = get(self, CORE_NAME("_locations"));
  Cursor scopes(get(self, CORE_NAME("_scopes")));
  py::object scope;
  while (scopes.next(scope)) {
    auto [low, high] = bounds(get(scope, CORE_NAME("rule")));
    py::int_ count(0);
    py::list taken;
    // Walks a copy, so the loop does not depend on what the methods called in it do to the list.
    Cursor cursor(owned(PySequence_List(locations.ptr())));
    py::object location;
    while (cursor.next(location)) {
      if (!truthy(call_method(self, CORE_NAME("scope_match"), location, scope))) continue;
      py::int_ next(owned(PyNumber_Add(count.ptr(), py::int_(1).ptr())));
      // One match too many ends the scan: with a maximum of 2, the third matching location is
      // neither counted nor taken and stays available to later scopes.
      if (compare(next, high, Py_GT)) break;
      count = next;
      taken.append(location);
      py::object now = call_method(get(logic, CORE_NAME("state")), CORE_NAME("clone"));
      // Only taken locations get here, so `shared` holds the captures up to the last one taken.
      // Adding builds a new state and leaves the logic's own state alone.
      PyObject* sum = PyNumber_Add(shared.ptr(), now.ptr());
      if (!sum) throw py::error_already_set();
      shared = py::reinterpret_steal<py::object>(sum);
    }
    // Returns without recording this scope. wrong_guess() then counts zero for it, which is below
    // the minimum since even `count` was, and so the layer is refused.
    if (compare(count, low, Py_LT)) {
      call_method(self, CORE_NAME("reset_state"));
      return;
    }
    scene::detail::set_item(guess, scope, taken);
    // Puts the live state back to the collected captures, dropping what was added by matches after
    // the last location taken.
    call_method(get(logic, CORE_NAME("state")), CORE_NAME("apply"), shared);
    // Done after the scan, so that later scopes see only locations still free. `remove` finds the
    // entry by equality, not by position.
    for (py::handle location : taken) call_method(locations, CORE_NAME("remove"), location);
  }
}

// Must run after make_guess(), as it judges what that left behind: the counts in `_guess` and the
// locations not taken.
bool search_wrong_guess(py::handle self) {
  py::object guess = get(self, CORE_NAME("_guess"));
  Cursor scopes(get(self, CORE_NAME("_scopes")));
  py::object scope;
  while (scopes.next(scope)) {
    py::object taken = scene::detail::mapping_get(guess, scope, Py_None);
    // A scope missing from the guess counts as zero, so it is wrong with a minimum of 1 and fine
    // with a minimum of 0.
    py::int_ count(taken.is_none() ? 0 : py::len(taken));
    auto [low, high] = bounds(get(scope, CORE_NAME("rule")));
    if (compare(count, low, Py_LT) || compare(count, high, Py_GT)) return true;
  }
  // Leftover locations are an error only when the layer was asked to be exact.
  return truthy(get(self, CORE_NAME("_exact"))) && truthy(get(self, CORE_NAME("_locations")));
}

// Pairs each taken location with its scope, in the order of the scopes and then in the order of
// taking. A refused layer asks for the empty result instead.
py::object search_create_response(py::handle self, py::handle empty) {
  if (truthy(empty)) return make(g_result);
  py::list array;
  py::object guess = get(self, CORE_NAME("_guess"));
  Cursor scopes(get(self, CORE_NAME("_scopes")));
  py::object scope;
  while (scopes.next(scope)) {
    py::object taken = scene::detail::mapping_get(guess, scope, Py_None);
    if (taken.is_none()) continue;
    Cursor cursor(taken);
    py::object location;
    while (cursor.next(location)) array.append(make(g_response, location, scope));
  }
  return make(g_result, array);
}

py::object search_layer(py::handle self, py::handle roots, py::handle scopes, py::handle exact) {
  // The native engine is used only when the search, its logic and its state are of the exact
  // classes. It leaves `_locations`, `_guess` and the backup state untouched.
  if (Engine::own(self)) {
    Engine engine(self);
    std::vector<Resp> found = engine.layer(roots, scopes, truthy(exact));
    // Must follow the search, since the captures reach the logic's state only here. An exception
    // in layer() skips it, and the state stays as it was.
    engine.finish();
    py::list array;
    for (const Resp& r : found) {
      py::object location =
          scene::make_location(r.loc.name, r.loc.path, r.loc.type, r.loc.children);
      array.append(make(g_response, location, r.scope->scope));
    }
    return make(g_result, array);
  }
  // Each step goes through a method of the object, so overrides take effect.
  // Engine::layer_through_python() also ends up here for such a search and does not loop, because
  // the own() test above fails again.
  call_method(self, CORE_NAME("load_variables"), roots, scopes, exact);
  call_method(self, CORE_NAME("backup_state"));
  call_method(self, CORE_NAME("make_guess"));
  if (truthy(call_method(self, CORE_NAME("wrong_guess")))) {
    call_method(self, CORE_NAME("reset_state"));
    return call_method(self, CORE_NAME("create_response"), py::bool_(true));
  }
  return call_method(self, CORE_NAME("create_response"), py::bool_(false));
}

// --- _Hierarchy --------------------------------------------------------------------------

void hierarchy_init(py::handle self, py::handle query_operator, py::handle check_classes) {
  set(self, CORE_NAME("_query_op"), query_operator);
  set(self, CORE_NAME("_pattern"), make(g_pattern, check_classes));
  set(self, CORE_NAME("_search"), make(g_search, query_operator));
}

py::object pattern_of(py::handle self) {
  return get(self, CORE_NAME("_pattern"));
}

py::object search_of(py::handle self) {
  return get(self, CORE_NAME("_search"));
}

py::object top_level(py::handle self) {
  return call_method(pattern_of(self), CORE_NAME("get"));
}

// Calls `visit(rule)` for the rules of `level` and below, in pre-order.
template <class Visit>
void each_rule(py::handle level, Visit&& visit) {
  // Yields the rule before handing over the scope's children, which is what makes the walk
  // pre-order.
  scene::detail::walk_tree(
      level, py::handle(),
      [&](py::handle scope) -> scene::detail::Next {
        visit(get(scope, CORE_NAME("rule")));
        return {get(scope, CORE_NAME("children"))};
      },
      scene::detail::no_leave);
}

void hierarchy_runner(py::handle, py::handle function, py::handle pattern) {
  each_rule(pattern, [&](py::handle rule) { function(rule); });
}

// One engine serves the whole tree, so captures from upper layers are known further down. They are
// written back even when the match fails. The definitions are those already in the state; this
// function does not look for them.
py::object hierarchy_match(py::handle self, py::handle roots, py::handle pattern) {
  Engine engine(search_of(self));
  bool ok = match(engine, roots, pattern);
  engine.finish();
  return status(ok);
}

py::object hierarchy_is_valid(py::handle self, py::handle roots) {
  // Renews the definitions with empty captures, so an earlier run on other roots cannot influence
  // this one.
  find_anchors(self);
  return hierarchy_match(self, roots, top_level(self));
}

// Returns the paths of the roots that fit the top level of the pattern, without looking at their
// children. They are grouped by scope, so their order can differ from that of `roots`.
py::object hierarchy_mask(py::handle self, py::handle roots) {
  find_anchors(self);
  Engine engine(search_of(self));
  // Not exact, so roots that fit no scope are left out instead of refusing the layer. A scope
  // short of its minimum still gives an empty list.
  std::vector<Resp> found = engine.layer(roots, top_level(self), false);
  engine.finish();
  py::list out;
  for (const Resp& r : found) out.append(r.loc.path);
  return out;
}

// An empty pattern is optional. The rules are asked through their `is_optional` method, while the
// engine reads the bounds directly.
bool hierarchy_is_optional(py::handle pattern) {
  Cursor cursor(pattern);
  py::object scope;
  while (cursor.next(scope)) {
    if (!truthy(call_method(get(scope, CORE_NAME("rule")), CORE_NAME("is_optional")))) return false;
  }
  return true;
}

// True when neither the location nor the scope has children, which is the case where match() has
// nothing further to compare.
bool hierarchy_is_deadlock(py::handle response) {
  if (truthy(get(get(response, CORE_NAME("location")), CORE_NAME("children")))) return false;
  return !truthy(get(get(response, CORE_NAME("scope")), CORE_NAME("children")));
}

// The exact virtual scene type is queried directly; any other query object is asked through its
// own `get_parent`.
py::object parent_in_snapshot(py::handle self, py::handle path) {
  py::object query = get(self, CORE_NAME("_query_op"));
  if (exactly(query, scene::virtual_type())) return scene::get_parent(query, path);
  return call_method(query, CORE_NAME("get_parent"), path);
}

// Checks the parent of `path` against the ghost's rule. Without types, or with "sceneRoot" among
// them, the path must have no parent. With other types only, it needs a parent whose name matches
// the rule's expression and whose type is listed.
bool hierarchy_is_ghost_root(py::handle self, py::handle ghost, py::handle path) {
  static PyObject* const scene_root = rt::intern_leaked("sceneRoot");
  py::object rule = get(ghost, CORE_NAME("rule"));
  py::object parent = parent_in_snapshot(self, path);
  // Both None and an empty string count as having no parent.
  const bool no_parent = parent.is_none() ||
                         (PyUnicode_Check(parent.ptr()) && PyUnicode_GET_LENGTH(parent.ptr()) == 0);
  py::object types = get(rule, CORE_NAME("types"));
  if (!truthy(types)) return no_parent;
  int has_root = PySequence_Contains(types.ptr(), scene_root);
  if (has_root < 0) throw py::error_already_set();
  // "sceneRoot" outweighs other types in the same rule: with it listed, a path that has a parent
  // is refused whatever that parent's type is.
  if (has_root) return no_parent;
  if (no_parent) return false;
  py::object name = scene::name_from_path(parent);
  // The expression is used as it stands here, without the anchor table, and only has to match from
  // the start of the name.
  if (!regex::prefix_match(regex::utf8(get(rule, CORE_NAME("regex")), "a string pattern"),
                           text_arg(name))) {
    return false;
  }
  py::object query = get(self, CORE_NAME("_query_op"));
  // Converted to text, so that a type given as another kind of object can be found among the
  // rule's types by its string form.
  py::object type = text::to_str(exactly(query, scene::virtual_type())
                                     ? scene::get_type(query, parent)
                                     : call_method(query, CORE_NAME("get_type"), parent));
  int r = PySequence_Contains(types.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Splits the roots into groups that are matched as one set of siblings each. Without a ghost all
// roots form a single group, even when there are none. With one, roots that fail the ghost test
// are dropped and the others are grouped by parent: /a/x, /b/z, /a/y give [/a/x, /a/y] and [/b/z].
py::object hierarchy_root_scopes(py::handle self, py::handle roots) {
  py::object ghost = call_method(pattern_of(self), CORE_NAME("get_ghost"));
  py::list groups;
  if (ghost.is_none()) {
    // The host's answer, maybe: its own iteration runs as a call of it.
    groups.append(rt::called(rt::into_python([&] { return PySequence_List(roots.ptr()); })));
    return groups;
  }
  py::dict by_parent;
  Cursor cursor(roots);
  py::object path;
  while (cursor.next(path)) {
    if (!hierarchy_is_ghost_root(self, ghost, path)) continue;
    py::object parent = parent_in_snapshot(self, path);
    py::object group = scene::detail::mapping_get(by_parent, parent, Py_None);
    if (group.is_none()) {
      group = py::list();
      // The dict and the result hold the same list, so paths appended later through the dict
      // appear in the result. Groups keep the order in which their parents were first met.
      by_parent[parent] = group;
      groups.append(group);
    }
    scene::detail::append(group, path);
  }
  return groups;
}

// True only if each root passes the ghost test. A pattern without a ghost sets no such condition,
// and an empty set of roots passes as well.
bool hierarchy_ghost_scope_match(py::handle self, py::handle roots) {
  py::object ghost = call_method(pattern_of(self), CORE_NAME("get_ghost"));
  if (ghost.is_none()) return true;
  Cursor cursor(roots);
  py::object path;
  while (cursor.next(path)) {
    if (!hierarchy_is_ghost_root(self, ghost, path)) return false;
  }
  return true;
}

}  // namespace

py::handle hierarchy_type() {
  return g_hierarchy.get();
}
py::handle search_type() {
  return g_search.get();
}
py::handle anchor_type() {
  return g_anchor.get();
}
py::handle state_type() {
  return g_state.get();
}
py::handle pattern_type() {
  return g_pattern.get();
}
py::handle rule_type() {
  return g_rule.get();
}
py::handle scope_type() {
  return g_scope.get();
}

// Collects the anchor texts of all rules under the current top level and makes them the keys of
// the logic's state, each with an empty set. A text that occurs in several rules is stored once,
// and captures from earlier runs are gone. The stored hash is not renewed here.
void find_anchors(py::handle self) {
  py::dict table;
  each_rule(top_level(self), [&](py::handle rule) {
    for (const auto& text : anchor::find(text_arg(get(rule, CORE_NAME("regex"))))) {
      table[text_of(text)] = py::set();
    }
  });
  py::object state = get(get(search_of(self), CORE_NAME("logic")), CORE_NAME("state"));
  call_method(state, CORE_NAME("set_expressions"), table);
}

}  // namespace hierarchy

namespace {

using namespace hierarchy;

constexpr const char* kHierarchyDoc =
    "Compare algorithm of a single hierarchy with the specific pattern.";
constexpr const char* kPatternDoc = "A class to describe hierarchy pattern.";
constexpr const char* kRuleDoc = "A class to describe an item of the hierarchy pattern.";
constexpr const char* kScopeDoc = "Connection between a pattern item and its children.";
constexpr const char* kSorterDoc =
    "A sort algorithm for hierarchy pattern items for more effective search.";
constexpr const char* kAnchorDoc = "An extended logic for regular expression.";
constexpr const char* kSearchDoc =
    "Compare algorithm of a single hierarchy layer with the pattern layer.";

// Nested classes are declared before the enclosing one is ended. The ended classes are kept in the
// holders above, from which make() creates rules, scopes, orders and units.
void declare_pattern(rt::Class& outer) {
  rt::Class p(outer, "Pattern", kPatternDoc);
  p.method("__init__", {"self", "check_classes"}, pattern_init);
  p.method("set", {"self", "project_settings_record"}, pattern_set);
  p.method("_set_rules", {"self", "rules"}, pattern_set_rules);
  p.method("_set_hierarchy", {"self", "pattern", {"root", py::none()}}, pattern_set_hierarchy);
  p.method("get", {"self"}, pattern_get);
  p.method("get_checklist", {"self", "stamp"}, pattern_get_checklist);
  p.method("get_ghost", {"self"}, pattern_get_ghost);
  p.method("has_ghost", {"self"},
           [](py::handle self) { return !pattern_get_ghost(self).is_none(); });
  p.method("is_verifiable", {"self", "stamp"}, pattern_is_verifiable);
  {
    rt::Class r(p, "Rule", kRuleDoc);
    r.method("__init__", {"self", "config", "checklist"}, rule_init);
    r.method("__hash__", {"self"}, rule_hash);
    r.method("__eq__", {"self", "other"}, rule_eq);
    r.method("get_range", {"self"}, rule_get_range);
    r.method("is_optional", {"self"}, rule_is_optional);
    g_rule.set(r.end());
  }
  {
    rt::Class s(p, "Scope", kScopeDoc);
    s.method("__init__", {"self", "rule", "children"},
             [](py::handle self, py::handle rule, py::handle children) {
               set(self, CORE_NAME("rule"), rule);
               set(self, CORE_NAME("children"), children);
             });
    g_scope.set(s.end());
  }
  {
    rt::Class s(p, "_Sorter", kSorterDoc);
    s.static_method("sort", {"pattern"}, sorter_sort);
    s.static_method("sort_scopes", {"pattern"}, sort_scopes);
    s.static_method("create_order", {"pattern"}, create_order);
    s.static_method("change_order", {"order"}, change_order);
    s.static_method("has_dependency", {"definition", "usage"}, has_dependency);
    s.static_method("shuffle_scopes", {"pattern", "order"}, shuffle_scopes);
    {
      rt::Class o(s, "Order");
      o.method("__init__", {"self"}, order_init);
      // The sorter works on an order only through these methods, so their names and arguments have
      // to agree with the calls in create_order() and change_order().
      o.method("append", {"self", "unit"}, [](py::handle self, py::handle unit) {
        call_method(get(self, CORE_NAME("array")), CORE_NAME("append"), unit);
      });
      o.method("insert", {"self", "index", "unit"},
               [](py::handle self, py::handle index, py::handle unit) {
                 call_method(get(self, CORE_NAME("array")), CORE_NAME("insert"), index, unit);
               });
      o.method("reverse", {"self"}, [](py::handle self) {
        call_method(get(self, CORE_NAME("array")), CORE_NAME("reverse"));
      });
      // Walking an order with a Cursor, as change_order() and shuffle_scopes() do, depends on this
      // method.
      o.method("__iter__", {"self"}, [](py::handle self) {
        PyObject* it = PyObject_GetIter(get(self, CORE_NAME("array")).ptr());
        if (!it) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(it);
      });
      {
        rt::Class u(o, "Unit");
        u.method("__init__", {"self", "index"}, unit_init);
        u.method("add_definition", {"self", "text"}, [](py::handle self, py::handle text) {
          call_method(get(self, CORE_NAME("definition")), CORE_NAME("append"), text);
        });
        u.method("add_usage", {"self", "text"}, [](py::handle self, py::handle text) {
          call_method(get(self, CORE_NAME("usage")), CORE_NAME("append"), text);
        });
        g_unit.set(u.end());
      }
      g_order.set(o.end());
    }
    // The result is not kept, because the native code calls the sorter's functions directly and
    // creates no sorter.
    s.end();
  }
  g_pattern.set(p.end());
}

void declare_anchor(rt::Class& outer) {
  rt::Class a(outer, "Anchor", kAnchorDoc);
  a.static_method("find", {"text"}, anchor_find);
  a.static_method("findall", {"text", {"unpacked", py::bool_(false)}}, anchor_findall);
  a.static_method("has_definition", {"text"}, anchor_has_definition);
  // Hands out the live state, not a copy: the search clones it for a backup and later applies that
  // backup to the same object.
  a.property("state", anchor_state);
  a.method("__init__", {"self"},
           [](py::handle self) { set(self, CORE_NAME("_state"), make(g_state)); });
  a.method("replace_anchors", {"self", "expression", "path"}, anchor_replace);
  a.static_method("same_scope", {"scope", "path"}, anchor_same_scope);
  a.method("match", {"self", "expression", "name", "path"}, anchor_match);
  a.method("apply_anchors", {"self", "expression"}, anchor_apply);
  a.static_method("unpack_anchor", {"expression"}, anchor_unpack);
  a.static_method("merge_begins", {"anchor", "expr_part", "expr_source"}, anchor_merge_begins);
  a.static_method("merge_ends", {"anchor", "expr_part", "expr_source"}, anchor_merge_ends);
  a.method("has_anchor", {"self", "expression"}, anchor_has_anchor);
  a.method("has_sub_anchor", {"self", "expression"}, anchor_has_sub_anchor);
  a.method("extract_anchors", {"self", "expression", "name", "path"}, anchor_extract);
  a.static_method("get_scope_sorted", {"path", "array"}, anchor_get_scope_sorted);
  a.static_method("count_shared_symbols", {"source", "target"}, anchor_count_shared);
  {
    rt::Class s(a, "_State");
    s.method("__init__", {"self"}, state_init);
    // Hash and equality both rest on the stored value, so equal states hash alike. The value
    // changes when the state is set again, so a state used as a dict key must not be modified.
    s.method("__hash__", {"self"}, state_get_hash);
    s.method("__eq__", {"self", "other"}, state_eq);
    s.method("get_hash", {"self"}, state_get_hash);
    s.method("__add__", {"self", "other"}, state_add);
    s.method("apply", {"self", "clone"}, state_apply);
    s.method("clone", {"self"}, state_clone);
    s.method("set", {"self", "expressions"}, state_set);
    s.method("set_expressions", {"self", "structure"}, state_set_expressions);
    s.method("make_hash", {"self"}, state_make_hash);
    g_state.set(s.end());
  }
  g_anchor.set(a.end());
}

// The step methods are exposed beside `layer` because the Python route calls them by name;
// renaming one here would break search_layer().
void declare_search(rt::Class& outer) {
  rt::Class s(outer, "Search", kSearchDoc);
  s.method("__init__", {"self", "query_operator"}, search_init);
  s.method("layer", {"self", "roots", "scopes", {"exact", py::bool_(true)}}, search_layer);
  s.method("load_variables", {"self", "roots", "scopes", "exact"}, search_load_variables);
  s.method("backup_state", {"self"}, search_backup_state);
  s.method("reset_state", {"self"}, search_reset_state);
  s.method("make_guess", {"self"}, search_make_guess);
  s.method("scope_match", {"self", "location", "scope"}, search_scope_match);
  s.method("wrong_guess", {"self"}, search_wrong_guess);
  s.method("create_response", {"self", {"empty", py::bool_(false)}}, search_create_response);
  {
    rt::Class r(s, "Result");
    r.method("__init__", {"self", {"array", py::none()}}, result_init);
    r.method("is_empty", {"self"},
             [](py::handle self) { return !truthy(get(self, CORE_NAME("_array"))); });
    // Both callers of `layer` in Python and Engine::layer_through_python() read the responses by
    // iterating over the result.
    r.method("__iter__", {"self"}, [](py::handle self) {
      PyObject* it = PyObject_GetIter(get(self, CORE_NAME("_array")).ptr());
      if (!it) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(it);
    });
    g_result.set(r.end());
  }
  {
    rt::Class r(s, "Response");
    r.method("__init__", {"self", "location", "scope"}, response_init);
    g_response.set(r.end());
  }
  g_search.set(s.end());
}

}  // namespace

// Declares the outer class with the three nested ones inside it. The outer class is ended last,
// after its members are complete.
void declare_hierarchy(rt::Module& m) {
  rt::Class h(m, "_Hierarchy", kHierarchyDoc);
  h.property("pattern", pattern_of);
  h.property("search", search_of);
  h.method("__init__", {"self", "query_operator", "check_classes"}, hierarchy_init);
  h.method("root_scopes", {"self", "roots"}, hierarchy_root_scopes);
  h.method("ghost_scope_match", {"self", "roots"}, hierarchy_ghost_scope_match);
  h.method("is_ghost_root", {"self", "ghost", "path"}, hierarchy_is_ghost_root);
  h.method("mask", {"self", "roots"}, hierarchy_mask);
  h.method("is_valid", {"self", "roots"}, hierarchy_is_valid);
  h.method("find_anchors", {"self"}, find_anchors);
  h.method("_hierarchy_runner", {"self", "function", "pattern"}, hierarchy_runner);
  h.method("match", {"self", "roots", "pattern"}, hierarchy_match);
  h.static_method("_is_optional", {"pattern"}, hierarchy_is_optional);
  h.static_method("_is_deadlock", {"response"}, hierarchy_is_deadlock);
  declare_pattern(h);
  declare_anchor(h);
  declare_search(h);
  g_hierarchy.set(h.end());
}

}  // namespace core
