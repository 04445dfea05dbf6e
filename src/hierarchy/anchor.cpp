/*
 * Resolves name patterns that carry anchors: a definition such as "<n:[a-z]+>" captures part of a
 * matched name, and a use such as "<n>" stands for a captured value near the path at hand. A Table
 * is loaded from a Python state, then match replaces the uses, turns the definitions into a
 * regular expression, tests the name and stores what each definition captured. New captures go
 * into a journal, so truncate can take back a failed branch and to_state can write out just what
 * the run added. The free functions do the text work, with the results and errors of their Python
 * counterparts.
 */
#include "hierarchy/anchor.h"

#include <algorithm>
#include <unordered_set>

#include "core/runtime/declare.h"
#include "core/runtime/library.h"
#include "hierarchy/regex.h"
#include "scene/common.h"

namespace core::hierarchy::anchor {

using scene::detail::Cursor;

namespace {

[[noreturn]] void value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  throw py::error_already_set();
}

// Counts without overlap, going on after the end of each hit: "aa" is found once in "aaa". An
// empty part counts one more than the bytes of the text.
std::size_t occurrences(std::string_view text, std::string_view part) {
  if (part.empty()) return text.size() + 1;
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// `source.split(anchor)` into exactly two parts.
std::pair<std::string_view, std::string_view> split_two(std::string_view source,
                                                        std::string_view anchor) {
  // The three errors carry the messages Python gives for an empty separator and for unpacking a
  // split of the wrong length. Callers rely on the throw: an anchor that stands twice in an
  // expression has no single text before and after it.
  if (anchor.empty()) value_error("empty separator");
  std::size_t n = occurrences(source, anchor);
  if (n != 1) {
    value_error(n == 0 ? "not enough values to unpack (expected 2, got 1)"
                       : "too many values to unpack (expected 2)");
  }
  std::size_t at = source.find(anchor);
  return {source.substr(0, at), source.substr(at + anchor.size())};
}

std::string join_components(const std::vector<std::string>& parts, std::size_t count) {
  std::string key;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) key += '/';
    key += parts[i];
  }
  return key;
}

}  // namespace

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {  // as str.replace: `to` between every character
    out.append(to);
    for (std::size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // The lead byte tells the length of a UTF-8 character, so `to` never lands inside one: "ab"
      // with "-" gives "-a-b-".
      std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      out.append(text.substr(i, len));
      out.append(to);
      i += len;
    }
    return out;
  }
  std::size_t kept = 0;
  // The search runs over the original text, not over `out`, so a replacement that contains `from`
  // is not replaced again.
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, kept)) {
    out.append(text.substr(kept, at - kept));
    out.append(to);
    kept = at + from.size();
  }
  out.append(text.substr(kept));
  return out;
}

// Takes each stretch from a '<' to the next '>' on the same line, with the brackets or, when
// `unpacked`, without them. A '<' that meets a line break or the end first is skipped and the
// search resumes right behind it, so "<a\n<b>" still yields "<b>".
std::vector<std::string> findall(std::string_view text, bool unpacked) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find('<', i);
    if (open == std::string_view::npos) break;
    std::size_t close = open + 1;
    while (close < text.size() && text[close] != '>' && text[close] != '\n') ++close;
    if (close >= text.size() || text[close] == '\n') {
      i = open + 1;
      continue;
    }
    if (unpacked) {
      out.emplace_back(text.substr(open + 1, close - open - 1));
    } else {
      out.emplace_back(text.substr(open, close - open + 1));
    }
    i = close + 1;
  }
  return out;
}

// Exactly one colon makes a definition: "<n:x>" is one, while "<n>" and "<n:x:y>" are not.
bool has_definition(std::string_view text) {
  return std::count(text.begin(), text.end(), ':') == 1;
}

std::vector<std::string> find(std::string_view text) {
  std::vector<std::string> out;
  for (auto& t : findall(text, false)) {
    if (has_definition(t)) out.push_back(std::move(t));
  }
  return out;
}

// Drops every angle bracket before the split, so "<n:[a-z]+>" gives "<n>" and "[a-z]+". The
// expression therefore never holds a '<' itself, and inserting it cannot bring a new anchor into a
// text. Raises ValueError unless the definition has exactly one colon.
std::pair<std::string, std::string> unpack(std::string_view definition) {
  std::string bare;
  for (char c : definition) {
    if (c != '<' && c != '>') bare += c;
  }
  auto [name, expression] = split_two(bare, ":");
  return {"<" + std::string(name) + ">", std::string(expression)};
}

// Runs of separators and those at either end make no empty components, and the last component, the
// object itself, is dropped: "|a|b/c" gives "a", "b". best_capture walks a path by the same rules
// without building this list, so the two must change together.
std::vector<std::string> parent_components(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '\\' || c == '|' || c == '/') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  if (!parts.empty()) parts.pop_back();
  return parts;
}

bool same_scope(std::string_view scope, std::string_view path) {
  auto mine = parent_components(scope);
  auto theirs = parent_components(path);
  // This test must come first: std::equal reads as many components of `theirs` as `mine` has.
  if (mine.size() > theirs.size()) return false;
  return std::equal(mine.begin(), mine.end(), theirs.begin());
}

// Counts the characters, not the bytes, that both texts share from the start. For "aé" and "aè"
// two bytes agree, but the second belongs to the differing character, so the answer is 1.
std::size_t count_shared_symbols(std::string_view source, std::string_view target) {
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::size_t common = 0;
  const std::size_t shorter = std::min(source.size(), target.size());
  while (common < shorter && source[common] == target[common]) ++common;
  // A character counts only when all of its bytes agree: step back to the lead
  // byte of a character that differs after its first byte.
  if (common < shorter) {
    while (common > 0 && continuation(source[common])) --common;
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < common; ++i) n += !continuation(source[i]);
  return n;
}

// Drops a closing '$' from `part` when text follows the anchor in `source`, since the end of the
// name cannot lie in the middle of the pattern. With "<n:a$>_x" the part "a$" becomes "a"; with
// "x_<n:a$>" it stays. The split, and so its ValueError for a repeated anchor, comes only when
// there is a '$' to judge.
std::string merge_begins(std::string_view anchor, std::string_view part, std::string_view source) {
  if (part.empty() || part.back() != '$') return std::string(part);
  auto [before, after] = split_two(source, anchor);
  (void)before;
  if (after.empty()) return std::string(part);
  return std::string(part.substr(0, part.size() - 1));
}

// The mirror of merge_begins: a leading '^' goes when text stands before the anchor.
std::string merge_ends(std::string_view anchor, std::string_view part, std::string_view source) {
  if (part.empty() || part.front() != '^') return std::string(part);
  auto [before, after] = split_two(source, anchor);
  (void)after;
  if (before.empty()) return std::string(part);
  return std::string(part.substr(1));
}

std::string escape(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 2);
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        c == '_') {
      // Bytes from 0x80 up pass as they are, which keeps characters of several bytes whole.
      out += c;
    } else if (c == '<' || c == '>' || c == ':' || u < 0x20 || u == 0x7f) {
      char buf[8];
      // Brackets and colons become hexadecimal escapes so that a captured value cannot look like
      // an anchor to the passes that follow: "a:b" becomes "a\x3ab", which the regular expression
      // still reads as "a:b".
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

// --- Table ---------------------------------------------------------------------------------

void Table::add_definition(std::string text) {
  // A repeated text keeps its first place and its captures.
  if (index_.count(text)) return;
  index_.emplace(text, defs_.size());
  defs_.emplace_back();
  defs_.back().text = std::move(text);
  // An expression remembered as plain may contain the new definition or its use.
  plain_.clear();
}

// Splits a definition on first need and keeps the result. A malformed text is thus accepted by
// add_definition and raises ValueError only here.
Table::Definition& Table::unpacked(std::size_t i) {
  Definition& d = defs_[i];
  if (!d.unpacked) {
    auto [use, expression] = unpack(d.text);
    d.use = std::move(use);
    d.expression = std::move(expression);
    d.unpacked = true;
  }
  return d;
}

// Stores a capture in its definition's set, in the bucket of its path's parents and in the
// journal. The bucket and the journal refer to the stored element itself, so it must leave all
// three together, as truncate does.
bool Table::add_capture(std::size_t definition, std::string value, std::string path) {
  Definition& d = defs_[definition];
  auto [it, added] = d.captures.emplace(std::move(value), std::move(path));
  // A capture held already gets no journal entry; otherwise truncate would remove one that was
  // there before the mark.
  if (!added) return false;
  auto parents = parent_components(it->second);
  d.by_parent[join_components(parents, parents.size())].push_back(&*it);
  journal_.emplace_back(definition, it);
  return true;
}

// Takes back the captures added since the journal had `mark` entries. Going strictly backwards
// makes the capture at hand the last of its bucket, so pop_back removes the right pointer. The
// erase comes last because the bucket's key is computed from the capture's path.
void Table::truncate(std::size_t mark) {
  while (journal_.size() > mark) {
    auto [definition, it] = journal_.back();
    journal_.pop_back();
    Definition& d = defs_[definition];
    auto parents = parent_components(it->second);
    auto bucket = d.by_parent.find(join_components(parents, parents.size()));
    if (bucket != d.by_parent.end() && !bucket->second.empty()) bucket->second.pop_back();
    d.captures.erase(it);
  }
}

// The capture that resolves a use at `path`: in scope, highest shared prefix,
// and among equal scores the last in (value, path) order.
const Capture* Table::best_capture(Definition& d, std::string_view path) {
  if (d.captures.empty()) return nullptr;
  const Capture* best = nullptr;
  std::size_t best_score = 0;
  // The keys of the path's leading parent components, shortest first: "",
  // "a", "a/b", ... (the last component, the object itself, is no parent).
  std::string& key = key_buffer_;
  key.clear();
  std::size_t start = 0;
  bool done = false;
  while (!done) {
    // Looking up one bucket for each leading run of parents finds the captures for which
    // same_scope would hold, without testing the others. For "|a|b|c" the keys are "", "a" and
    // "a/b".
    auto bucket = d.by_parent.find(key);
    if (bucket != d.by_parent.end()) {
      for (const Capture* c : bucket->second) {
        if (c->first.empty()) continue;
        std::size_t score = count_shared_symbols(c->second, path);
        // The comparison of the captures settles equal scores, so the result does not depend on
        // the order in which a bucket was filled.
        if (!best || score > best_score || (score == best_score && *best < *c)) {
          best = c;
          best_score = score;
        }
      }
    }
    // The next component, when one follows it.
    auto separator = [](char c) { return c == '|' || c == '/' || c == '\\'; };
    std::size_t begin = start;
    while (begin < path.size() && separator(path[begin])) ++begin;
    std::size_t end = begin;
    while (end < path.size() && !separator(path[end])) ++end;
    std::size_t after = end;
    while (after < path.size() && separator(path[after])) ++after;
    if (begin >= path.size() || after >= path.size()) {
      done = true;  // no component, or the last one: no deeper parent
    } else {
      if (!key.empty()) key += '/';
      key.append(path.substr(begin, end - begin));
      start = end;
    }
  }
  return best;
}

// Puts the best captured value, escaped, in place of each use; a use without a capture in scope
// becomes empty. Definitions stay as they are, which extract_anchors needs later.
std::string Table::replace_anchors(std::string_view expression, std::string_view path) {
  std::string out(expression);
  for (std::size_t i = 0; i < defs_.size(); ++i) {
    Definition& d = unpacked(i);
    if (!contains(out, d.use)) continue;
    const Capture* c = best_capture(d, path);
    out = replace_all(out, d.use, c ? escape(c->first) : std::string());
  }
  return out;
}

std::string Table::apply_anchors(std::string_view expression) {
  std::string out(expression);
  for (std::size_t i = 0; i < defs_.size(); ++i) {
    Definition& d = unpacked(i);
    // Handles both spellings, since a use that was not replaced by a value stands for its
    // definition's expression. Both merges look at `out` while the anchor is still in it, so they
    // must come before the replacement: "<n:^a$>_x" becomes "^a_x".
    for (const std::string* anchor : {&d.text, &d.use}) {
      if (!contains(out, *anchor)) continue;
      std::string part = merge_begins(*anchor, d.expression, out);
      part = merge_ends(*anchor, part, out);
      out = replace_all(out, *anchor, part);
    }
  }
  return out;
}

// Finds what each definition stood for by cutting the text before and after it off the name. For
// "L_<n:.*>_jnt" and "L_arm_jnt", the pattern "^L_" leaves "arm_jnt" and "_jnt$" leaves "arm". The
// '^' and '$' are added where missing so that only the ends of the name are cut. An empty
// remainder is not captured.
void Table::extract_anchors(std::string_view expression, std::string_view name,
                            std::string_view path) {
  for (std::size_t i = 0; i < defs_.size(); ++i) {
    Definition& d = defs_[i];
    if (!contains(expression, d.text)) continue;
    auto [start, end] = split_two(expression, d.text);
    std::string value(name);
    if (!start.empty()) {
      std::string pattern = apply_anchors(start);
      if (pattern.empty() || pattern.front() != '^') pattern.insert(0, "^");
      value = regex::remove_all(pattern, value);
    }
    if (!end.empty()) {
      std::string pattern = apply_anchors(end);
      if (pattern.empty() || pattern.back() != '$') pattern += '$';
      value = regex::remove_all(pattern, value);
    }
    if (!value.empty()) add_capture(i, std::move(value), std::string(path));
  }
}

// Whether the expression holds no definition and no use of this table, so that match can skip all
// anchor work. Answers are remembered until a definition is added.
bool Table::plain(std::string_view expression) {
  auto found = plain_.find(std::string(expression));
  if (found != plain_.end()) return found->second;
  bool result = true;
  for (std::size_t i = 0; i < defs_.size() && result; ++i) {
    Definition& d = unpacked(i);
    result = !contains(expression, d.text) && !contains(expression, d.use);
  }
  // Keeps the memory bounded; a cleared answer is just computed again.
  if (plain_.size() > 4096) plain_.clear();
  plain_.emplace(std::string(expression), result);
  return result;
}

// The order matters: uses are resolved first, with the captures made so far, and `known` keeps its
// definitions so that extract_anchors can split at them. With "L" captured for "<side>",
// "<side>_<n:[a-z]+>" becomes "L_<n:[a-z]+>" and then "L_[a-z]+". A name that does not match adds
// no capture.
bool Table::match(std::string_view expression, std::string_view name, std::string_view path) {
  if (plain(expression)) return regex::prefix_match(expression, name);
  std::string known = replace_anchors(expression, path);
  std::string pattern = apply_anchors(known);
  // Objects side by side mostly resolve an expression alike.
  if (!last_code_ || pattern != last_pattern_) {
    last_code_ = regex::compiled(pattern);
    last_pattern_ = pattern;
  }
  if (!regex::prefix_match(*last_code_, name)) return false;
  extract_anchors(known, name, path);
  return true;
}

bool Table::has_anchor(std::string_view expression) const {
  for (const Definition& d : defs_) {
    if (contains(expression, d.text)) return true;
  }
  return false;
}

// Needs the uses, so it unpacks the definitions it looks at and, unlike has_anchor, can raise
// ValueError for a malformed one.
bool Table::has_sub_anchor(std::string_view expression) {
  for (std::size_t i = 0; i < defs_.size(); ++i) {
    if (contains(expression, unpacked(i).use)) return true;
  }
  return false;
}

// --- to and from `_State` ------------------------------------------------------------------

namespace {

py::object text_of(std::string_view utf8) {
  // With "surrogatepass", lone surrogates in the bytes decode instead of raising an error.
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), utf8.size(), "surrogatepass");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

py::object capture_tuple(const Capture& c) {
  return py::make_tuple(text_of(c.first), text_of(c.second));
}

py::object items_of(py::handle mapping) {
  return scene::detail::call_method(mapping, CORE_NAME("items"));
}

}  // namespace

// Reads definitions in the mapping's order, which replace_anchors, apply_anchors and the hash of
// to_state then follow.
Table Table::from_state(py::handle state) {
  Table table;
  py::object expressions = scene::detail::get(state, CORE_NAME("expressions"));
  Cursor items(items_of(expressions));
  py::object item;
  while (items.next(item)) {
    py::object key = item[py::int_(0)];
    table.add_definition(std::string(regex::utf8(key, "an anchor definition text")));
    std::size_t index = table.index_.at(std::string(regex::utf8(key)));
    Cursor captures(item[py::int_(1)]);
    py::object capture;
    while (captures.next(capture)) {
      if (!PyTuple_Check(capture.ptr()) || PyTuple_GET_SIZE(capture.ptr()) != 2) {
        PyErr_SetString(PyExc_TypeError, "an anchor capture must be a (value, path) pair");
        throw py::error_already_set();
      }
      std::string value(regex::utf8(PyTuple_GET_ITEM(capture.ptr(), 0), "a captured value"));
      std::string path(regex::utf8(PyTuple_GET_ITEM(capture.ptr(), 1), "a capture path"));
      table.add_capture(index, std::move(value), std::move(path));
    }
  }
  table.journal_.clear();  // what the state held is the floor of this run
  return table;
}

// Without `replace`, adds only the journal's captures to the sets the state already holds. With
// it, the state gets a new dict of all definitions and captures, and a hash that covers the
// captures held when the journal had `hash_mark` entries; later ones are stored but not hashed.
void Table::to_state(py::handle state, bool replace, std::size_t hash_mark) {
  if (!replace) {
    py::object expressions = scene::detail::get(state, CORE_NAME("expressions"));
    for (auto& [definition, it] : journal_) {
      py::object set = expressions[text_of(defs_[definition].text)];
      scene::detail::call_method(set, CORE_NAME("add"), capture_tuple(*it));
    }
    return;
  }
  std::unordered_set<const Capture*> later;
  // Captures are told apart by address, which works because the journal and the sets share the
  // same elements.
  for (std::size_t i = hash_mark; i < journal_.size(); ++i) later.insert(&*journal_[i].second);
  py::dict table;
  py::list hashed;
  for (const Definition& d : defs_) {
    py::object key = text_of(d.text);
    py::set captures;
    py::list covered;
    for (const Capture& c : d.captures) {
      py::object pair = capture_tuple(c);
      captures.add(pair);
      if (!later.count(&c)) covered.append(pair);
    }
    table[key] = captures;
    hashed.append(py::make_tuple(key, py::tuple(covered)));
  }
  scene::detail::set(state, CORE_NAME("expressions"), table);
  Py_hash_t h = PyObject_Hash(py::tuple(hashed).ptr());
  // PyObject_Hash answers -1 only on an error, with the Python exception already set.
  if (h == -1) throw py::error_already_set();
  scene::detail::set(state, CORE_NAME("_hash"), py::int_(static_cast<Py_ssize_t>(h)));
}

// Hashes pairs of a key and its sorted captures, the same shape that to_state hashes. Sorting
// makes the value independent of a set's iteration order, while the order of the keys still
// counts.
py::object content_hash(py::handle expressions) {
  py::list pairs;
  Cursor items(items_of(expressions));
  py::object item;
  while (items.next(item)) {
    py::object key = item[py::int_(0)];
    py::object ordered = rt::library().sorted.get()(item[py::int_(1)]);
    pairs.append(py::make_tuple(key, py::tuple(ordered)));
  }
  Py_hash_t h = PyObject_Hash(py::tuple(pairs).ptr());
  if (h == -1) throw py::error_already_set();
  return py::int_(static_cast<Py_ssize_t>(h));
}

}  // namespace core::hierarchy::anchor
