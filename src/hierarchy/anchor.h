// Anchors inside rule expressions: the text operations on definitions and
// uses, and the table of captures that one matching run carries from layer to
// layer. Texts are UTF-8; every split and replacement is on whole substrings.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core::hierarchy::regex {
struct Compiled;
}

namespace core::hierarchy::anchor {

namespace py = pybind11;

// Every text from a "<" to the nearest ">" on the same line; without the
// brackets when `unpacked`.
std::vector<std::string> findall(std::string_view text, bool unpacked);
bool has_definition(std::string_view text);
std::vector<std::string> find(std::string_view text);

// (use text, expression) of a definition; ValueError unless one ":" is left
// after every "<" and ">" is removed.
std::pair<std::string, std::string> unpack(std::string_view definition);

std::vector<std::string> parent_components(std::string_view path);
bool same_scope(std::string_view scope, std::string_view path);
std::size_t count_shared_symbols(std::string_view source, std::string_view target);
std::string merge_begins(std::string_view anchor, std::string_view part, std::string_view source);
std::string merge_ends(std::string_view anchor, std::string_view part, std::string_view source);

std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
bool contains(std::string_view text, std::string_view part);

// A captured value as pattern text that matches itself only and that no
// anchor search reads back as a definition or use.
std::string escape(std::string_view value);

using Capture = std::pair<std::string, std::string>;  // (value, path)

// The known definitions with their captures. Captures added during a run are
// journalled, so a layer can be taken back by truncating the journal.
class Table {
 public:
  // Known definitions in order; duplicates keep their first place.
  void add_definition(std::string text);
  // Adds the capture unless present; true when added.
  bool add_capture(std::size_t definition, std::string value, std::string path);

  std::size_t mark() const { return journal_.size(); }
  void truncate(std::size_t mark);

  std::string replace_anchors(std::string_view expression, std::string_view path);
  std::string apply_anchors(std::string_view expression);
  void extract_anchors(std::string_view expression, std::string_view name, std::string_view path);
  bool match(std::string_view expression, std::string_view name, std::string_view path);
  bool has_anchor(std::string_view expression) const;
  bool has_sub_anchor(std::string_view expression);
  // Whether no definition or use text occurs in `expression` (it then stands as it is).
  bool plain(std::string_view expression);

  struct Definition {
    std::string text;
    std::string use, expression;
    bool unpacked = false;
    std::set<Capture> captures;
    // Captures by the parent components of their path, joined by "/".
    std::unordered_map<std::string, std::vector<const Capture*>> by_parent;
  };
  std::vector<Definition>& definitions() { return defs_; }

  // Python side: the table of an `_Hierarchy.Anchor._State`, and back.
  static Table from_state(py::handle state);
  // Writes the content back: `replace` gives the state new sets (and `hash_mark`
  // the journal length whose content the state's hash covers), otherwise the
  // journalled captures are added to the existing sets in place.
  void to_state(py::handle state, bool replace, std::size_t hash_mark);

 private:
  Definition& unpacked(std::size_t i);
  const Capture* best_capture(Definition& d, std::string_view path);

  std::vector<Definition> defs_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::size_t, std::set<Capture>::iterator>> journal_;
  std::unordered_map<std::string, bool> plain_;
  std::string key_buffer_;
  std::string last_pattern_;
  std::shared_ptr<regex::Compiled> last_code_;
};

// The hash of a state's content: hash of ((text, ((value, path), ...) sorted), ...).
py::object content_hash(py::handle expressions);

}  // namespace core::hierarchy::anchor
