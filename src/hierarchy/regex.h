// Rule expressions: the interpreter's regular-expression dialect, evaluated by
// PCRE2 in Unicode mode with match, depth and heap limits. Patterns are
// translated where the two dialects differ and compiled once per text.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

namespace core::hierarchy::regex {

namespace py = pybind11;

// The pattern in PCRE2's dialect; raises `re.error` for what the interpreter
// would refuse at compile time.
std::string translate(std::string_view pattern);
// The same; `ascii` is set when the pattern asks for ASCII classes ("(?a)").
std::string translate(std::string_view pattern, bool& ascii);

// Whether `pattern` matches at the start of `subject` (need not reach its end).
bool prefix_match(std::string_view pattern, std::string_view subject);

// A compiled pattern that a caller may keep across many matches.
struct Compiled;
std::shared_ptr<Compiled> compiled(std::string_view pattern);
bool prefix_match(Compiled& pattern, std::string_view subject);

// `re.sub(pattern, "", subject)`.
std::string remove_all(std::string_view pattern, std::string_view subject);

// UTF-8 of a text value; TypeError for anything else, as `re` raises.
std::string_view utf8(py::handle text, const char* what = "string");

// Drops every compiled pattern (tests and long sessions).
void clear_cache();

}  // namespace core::hierarchy::regex
