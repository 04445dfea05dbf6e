// Hierarchy patterns: the pattern of rules and scopes, anchors, the layer
// search and the matcher (`_Hierarchy`). The scanner of the scene bridge runs
// its searches through `Engine`, which keeps one run's anchor captures in C++
// and reads the snapshot's tables directly when it is the system's own.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "hierarchy/anchor.h"
#include "hierarchy/regex.h"

namespace core::hierarchy {

namespace py = pybind11;

// The classes, valid once the load has declared `_Hierarchy`.
py::handle hierarchy_type();
py::handle search_type();
py::handle anchor_type();
py::handle state_type();
py::handle pattern_type();
py::handle rule_type();
py::handle scope_type();

// One object of a layer, as the snapshot holds it.
struct Loc {
  py::object path, name, type, children;
  bool has_children = false;
};

// What a run reads of a scope and its rule, read once per run.
struct ScopeInfo {
  py::object scope, rule, regex, types, children;
  bool typed = false;  // the types list is not empty
  bool leaf = true;    // no child scopes
  long long minimum = 0, maximum = 0;
  // The expression when it holds no anchor of the run, compiled once.
  mutable int plain = -1;
  mutable std::shared_ptr<regex::Compiled> code;
};

struct Resp {
  Loc loc;
  const ScopeInfo* scope;
};

// One matching run over a `_Hierarchy.Search`: layer after layer with the
// captures carried between them; `finish()` writes the anchor state back.
class Engine {
 public:
  explicit Engine(py::handle search);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::vector<Resp> layer(py::handle roots, py::handle scopes, bool exact);
  const ScopeInfo& scope(py::handle scope);
  // Whether every scope of the level is optional (true for an empty level).
  bool optional(py::handle level);
  void finish();

  // Whether `search` and its anchor objects are the system's own classes,
  // so that a run may keep the captures in C++.
  static bool own(py::handle search);

 private:
  std::vector<Loc> locations(py::handle roots);
  bool scope_match(const Loc& loc, const ScopeInfo& s);
  std::vector<Resp> layer_through_python(py::handle roots, py::handle scopes, bool exact);

  py::object search_;
  bool own_ = false;
  py::object state_;
  anchor::Table table_;
  bool applied_ = false;
  std::size_t hash_mark_ = 0;
  // The snapshot's tables when it is a `Scene._Virtual` with plain dicts.
  py::object exists_, name_, type_, children_;
  py::object operator_;
  std::unordered_map<PyObject*, std::unique_ptr<ScopeInfo>> scopes_;
};

// `_Hierarchy.match` on an engine: the level and everything below it.
bool match(Engine& engine, py::handle roots, py::handle level);
// `_Hierarchy.find_anchors()` on the hierarchy object.
void find_anchors(py::handle hierarchy);

}  // namespace core::hierarchy
