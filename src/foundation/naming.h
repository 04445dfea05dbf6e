// Name filters, attribute-name predicates and the ASCII form of names (`_Naming`).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace core::naming {

namespace py = pybind11;

// A plain attribute identifier: ASCII letters, digits and "_", not starting
// with a digit (one final line feed is tolerated, as the pattern's end anchor
// allows). TypeError for a value that is not text.
bool is_attribute(py::handle name);
// Two underscores followed by at least one character other than a line feed.
bool is_private(py::handle name);

// The same tests on code points.
bool is_attribute(std::u32string_view name);
bool is_private(std::u32string_view name);

// The ASCII identifier made from `name` (lower case; with `title`, title case),
// as a `_Str`: Cyrillic letters transliterated, "_", "." and spaces as "_",
// "-" as "_", everything else outside [A-Za-z0-9_] removed.
py::object force_ascii(py::handle name, bool title = false);

// `_Str` results; each keeps only the characters its ranges allow.
py::object latin_filter(py::handle text);
py::object en_ru_filter(py::handle text);
// `chars`: a sequence of (low, high) code-point pairs, both ends included.
py::object char_filter(py::handle text, py::handle chars);
// Without leading and trailing spaces (U+0020 only).
py::object space_filter(py::handle text);
// Without any occurrence of "ghost" (case-sensitive, one pass).
py::object ghost_filter(py::handle text);
// Without leading and trailing characters that occur in `chars`.
py::object strip(py::handle name, py::handle chars);

// Code-point helpers, for C++ callers.
std::u32string to_u32(py::handle text);  // `text` must be a str
py::str from_u32(std::u32string_view text);

}  // namespace core::naming
