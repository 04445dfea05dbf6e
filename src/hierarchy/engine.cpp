// The layer search of one matching run.
#include <climits>

#include "hierarchy/hierarchy.h"
#include "hierarchy/regex.h"
#include "scene/common.h"
#include "scene/scene.h"

namespace core::hierarchy {

using scene::detail::call_method;
using scene::detail::Cursor;
using scene::detail::exactly;
using scene::detail::get;
using scene::detail::mapping_get;
using scene::detail::truthy;

namespace {

// Goes through `__index__`, so an integer-like object is accepted and a float raises TypeError.
// Values beyond `long long` are clamped to its limits, so a huge maximum still compares as larger
// than any count.
long long whole(py::handle value) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is also a real value, and overflow returns it with no exception set, so only a pending
  // exception marks a failure.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return v;
}

bool contains(py::handle seq, py::handle item) {
  int r = PySequence_Contains(seq.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// What a location without children iterates over.
py::object no_children() {
  // Created once and kept for the life of the process; each caller gets its own reference to the
  // same tuple.
  static PyObject* const empty = PyTuple_New(0);
  return py::reinterpret_borrow<py::object>(empty);
}

bool is_exact_dict(const py::object& o) {
  return o && PyDict_CheckExact(o.ptr());
}

}  // namespace

// All three objects must pass, because the native search does not call Python methods such as
// `scope_match`, and an override in a subclass would be skipped without notice.
bool Engine::own(py::handle search) {
  if (!exactly(search, search_type())) return false;
  py::object logic = get(search, CORE_NAME("logic"));
  if (!exactly(logic, anchor_type())) return false;
  py::object state = get(logic, CORE_NAME("_state"));
  return exactly(state, state_type());
}

// The table is read from the state once, here. Captures found later live only in the table until
// finish() writes them back.
Engine::Engine(py::handle search) : search_(py::reinterpret_borrow<py::object>(search)) {
  own_ = own(search);
  if (own_) {
    state_ = get(get(search, CORE_NAME("logic")), CORE_NAME("_state"));
    table_ = anchor::Table::from_state(state_);
  }
  operator_ = get(search, CORE_NAME("_operator"));
  if (exactly(operator_, scene::virtual_type())) {
    exists_ = get(operator_, CORE_NAME("_exists"));
    name_ = get(operator_, CORE_NAME("_name"));
    type_ = get(operator_, CORE_NAME("_type"));
    children_ = get(operator_, CORE_NAME("_children"));
    // All four or none: locations() tests only `exists_` and then reads the other three without a
    // check.
    if (!is_exact_dict(exists_) || !is_exact_dict(name_) || !is_exact_dict(type_) ||
        !is_exact_dict(children_)) {
      exists_ = name_ = type_ = children_ = py::object();
    }
  }
}

void Engine::finish() {
  if (own_ && (applied_ || table_.mark() > 0)) table_.to_state(state_, applied_, hash_mark_);
}

// The entry is keyed by the scope's address and holds a reference to the scope, so the address
// cannot be reused while cached. The info sits behind a `unique_ptr`, which keeps pointers to it
// valid when the map grows.
const ScopeInfo& Engine::scope(py::handle scope) {
  auto found = scopes_.find(scope.ptr());
  if (found != scopes_.end()) return *found->second;
  auto info = std::make_unique<ScopeInfo>();
  info->scope = py::reinterpret_borrow<py::object>(scope);
  info->rule = get(scope, CORE_NAME("rule"));
  info->children = get(scope, CORE_NAME("children"));
  info->leaf = !truthy(info->children);
  info->types = get(info->rule, CORE_NAME("types"));
  info->typed = truthy(info->types);
  info->regex = get(info->rule, CORE_NAME("regex"));
  py::object range = get(info->rule, CORE_NAME("range"));
  info->minimum = whole(get(range, CORE_NAME("minimum")));
  info->maximum = whole(get(range, CORE_NAME("maximum")));
  // Taken before the move, which leaves `info` empty.
  const ScopeInfo& made = *info;
  scopes_.emplace(scope.ptr(), std::move(info));
  return made;
}

bool Engine::optional(py::handle level) {
  Cursor cursor(level);
  py::object s;
  while (cursor.next(s)) {
    const ScopeInfo& info = scope(s);
    // Zero must lie within the range: 0 to 3 passes, 1 to 3 does not. An empty level has nothing
    // to refuse and is optional.
    if (!(info.minimum <= 0 && info.maximum >= 0)) return false;
  }
  return true;
}

// With the four dicts at hand they are read directly and paths not marked as existing are skipped;
// otherwise the operator's `get_locations` supplies the locations.
std::vector<Loc> Engine::locations(py::handle roots) {
  std::vector<Loc> out;
  if (exists_) {
    Cursor cursor(roots);
    py::object path;
    while (cursor.next(path)) {
      if (!truthy(mapping_get(exists_, path, Py_False))) continue;
      Loc loc;
      loc.name = mapping_get(name_, path, Py_None);
      loc.type = mapping_get(type_, path, Py_None);
      py::object children = mapping_get(children_, path, Py_None);
      loc.has_children = truthy(children);
      loc.children = loc.has_children ? children : no_children();
      // Moved last, since the lookups above still need the path as their key.
      loc.path = std::move(path);
      out.push_back(std::move(loc));
    }
    return out;
  }
  Cursor cursor(call_method(operator_, CORE_NAME("get_locations"), roots));
  py::object location;
  while (cursor.next(location)) {
    Loc loc;
    loc.path = get(location, CORE_NAME("path"));
    loc.name = get(location, CORE_NAME("name"));
    loc.type = get(location, CORE_NAME("type"));
    loc.children = get(location, CORE_NAME("children"));
    loc.has_children = truthy(loc.children);
    out.push_back(std::move(loc));
  }
  return out;
}

// A leaf scope refuses a location with children only after the expression matched, so captures may
// already be in the table on a false result. layer() removes those that come after the last
// location taken.
bool Engine::scope_match(const Loc& loc, const ScopeInfo& s) {
  if (s.typed && !contains(s.types, loc.type)) return false;
  std::string_view regex = regex::utf8(s.regex, "a string pattern");
  // A negative value means not tested yet. The answer is kept per scope, so the compiled pattern
  // can be reused for every location.
  if (s.plain < 0) s.plain = table_.plain(regex) ? 1 : 0;
  if (s.plain) {
    if (!s.code) s.code = regex::compiled(regex);
    if (!regex::prefix_match(*s.code, regex::utf8(loc.name))) return false;
  } else if (!table_.match(regex, regex::utf8(loc.name), regex::utf8(loc.path, "a path text"))) {
    return false;
  }
  return !(s.leaf && loc.has_children);
}

// Greedy: each scope in turn takes free locations in their order up to its maximum, and nothing is
// reconsidered later. The order of the scopes therefore decides the result.
std::vector<Resp> Engine::layer(py::handle roots, py::handle scopes, bool exact) {
  if (!own_) return layer_through_python(roots, scopes, exact);
  std::vector<Loc> locs = locations(roots);
  std::vector<const ScopeInfo*> level;
  {
    Cursor cursor(scopes);
    py::object s;
    while (cursor.next(s)) level.push_back(&scope(s));
  }
  const std::size_t saved = table_.mark();
  std::vector<char> free(locs.size(), 1);
  std::size_t left = locs.size();
  std::vector<std::vector<std::size_t>> taken(level.size());
  bool wrong = false;
  for (std::size_t si = 0; si < level.size() && !wrong; ++si) {
    const ScopeInfo& s = *level[si];
    std::size_t shared = table_.mark();
    long long count = 0;
    for (std::size_t li = 0; li < locs.size(); ++li) {
      if (!free[li] || !scope_match(locs[li], s)) continue;
      // With a maximum of 2 and three matches, the third ends the scan here. It stays free for
      // later scopes, and its captures fall to the truncation below.
      if (count + 1 > s.maximum) break;
      ++count;
      taken[si].push_back(li);
      shared = table_.mark();
    }
    if (count < s.minimum) {
      wrong = true;
      break;
    }
    // The captures stay as they were right after the last location taken.
    table_.truncate(shared);
    // From here finish() has to replace the state's sets, with the hash covering the journal up to
    // this mark.
    applied_ = true;
    hash_mark_ = shared;
    for (std::size_t li : taken[si]) free[li] = 0;
    left -= taken[si].size();
  }
  // An exact layer must use up all locations; otherwise leftovers are allowed.
  if (!wrong && exact && left > 0) wrong = true;
  if (wrong) {
    // A refused layer leaves no captures behind, including those of scopes that had already been
    // satisfied.
    table_.truncate(saved);
    applied_ = true;
    hash_mark_ = saved;
    return {};
  }
  std::vector<Resp> out;
  for (std::size_t si = 0; si < level.size(); ++si) {
    for (std::size_t li : taken[si]) out.push_back(Resp{locs[li], level[si]});
  }
  return out;
}

// The search object's own `layer` does the work here, overrides included, and its state stays on
// the Python side. The table is not used, and finish() has nothing to write.
std::vector<Resp> Engine::layer_through_python(py::handle roots, py::handle scopes, bool exact) {
  py::object result = call_method(search_, CORE_NAME("layer"), roots, scopes, py::bool_(exact));
  std::vector<Resp> out;
  Cursor cursor(result);
  py::object response;
  while (cursor.next(response)) {
    py::object location = get(response, CORE_NAME("location"));
    Loc loc;
    loc.path = get(location, CORE_NAME("path"));
    loc.name = get(location, CORE_NAME("name"));
    loc.type = get(location, CORE_NAME("type"));
    loc.children = get(location, CORE_NAME("children"));
    loc.has_children = truthy(loc.children);
    out.push_back(Resp{std::move(loc), &scope(get(response, CORE_NAME("scope")))});
  }
  return out;
}

bool match(Engine& engine, py::handle roots, py::handle level) {
  rt::RecursionGuard guard(" while matching a hierarchy");
  std::vector<Resp> result = engine.layer(roots, level, true);
  // With nothing taken, the level passes only when each of its scopes admits zero locations.
  if (result.empty()) return engine.optional(level);
  for (const Resp& r : result) {
    // Both sides end here. A location without children under a scope that has some still goes
    // down, so that required child scopes are noticed.
    if (!r.loc.has_children && r.scope->leaf) continue;
    if (!match(engine, r.loc.children, r.scope->children)) return false;
  }
  return true;
}

}  // namespace core::hierarchy
