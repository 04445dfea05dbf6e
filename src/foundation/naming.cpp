// `_Naming`: attribute-name predicates, name filters and transliteration.
#include "foundation/naming.h"

#include <utility>
#include <vector>

#include "core/runtime/access.h"
#include "core/surface.h"
#include "foundation/text.h"

namespace core {

namespace naming {

namespace {

using Range = std::pair<long long, long long>;

// Both ends of a range belong to it. Control characters below 32, such as tab and line feed, fall
// outside these tables and are dropped.
constexpr Range kLatin[] = {{32, 126}};
// 1025 and 1105 lie outside the run from 1040 to 1103, so each needs a range of its own.
constexpr Range kEnRu[] = {{32, 126}, {1025, 1025}, {1040, 1103}, {1105, 1105}};

// A view of a str's code points without copying them.
class CodePoints {
 public:
  // Takes no reference, so the str must outlive the view. The macros do not check their argument:
  // callers must make sure that it is a str first. Indexing has no bounds check either.
  explicit CodePoints(PyObject* s)
      : kind_(PyUnicode_KIND(s)), data_(PyUnicode_DATA(s)), size_(PyUnicode_GET_LENGTH(s)) {}
  Py_ssize_t size() const { return size_; }
  char32_t operator[](Py_ssize_t i) const {
    return static_cast<char32_t>(PyUnicode_READ(kind_, data_, i));
  }

 private:
  int kind_;
  const void* data_;
  Py_ssize_t size_;
};

// The regular-expression facility's refusal of a value that is not text.
void require_pattern_subject(py::handle value) {
  // Must run before a CodePoints is made from the value. Subclasses of str pass; bytes and
  // bytearray get a message of their own.
  if (PyUnicode_Check(value.ptr())) return;
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
    throw py::type_error("cannot use a string pattern on a bytes-like object");
  }
  throw py::type_error("expected string or bytes-like object");
}

// ASCII only, so letters of other scripts fail. force_ascii relies on this when it narrows a code
// point to char.
bool is_word_char(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
         c == U'_';
}

// Serves both a string view and CodePoints; the size comes separately so that it can be shortened
// without a copy. "a1" passes, also with one line feed after it; with two, the remaining one fails
// the character test. "1a" fails on its first digit, and a lone line feed counts as empty.
template <class Text>
bool attribute_test(const Text& name, Py_ssize_t size) {
  // "^[A-Za-z_0-9]+$": the end anchor also matches before one final line feed.
  if (size > 0 && name[size - 1] == U'\n') --size;
  if (size == 0) return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!is_word_char(name[i])) return false;
  }
  // "^\d.*$": the characters are ASCII by now, so a digit is 0 to 9.
  return !(name[0] >= U'0' && name[0] <= U'9');
}

template <class Text>
bool private_test(const Text& name, Py_ssize_t size) {
  // "^__.+": at least one character that is not a line feed after "__".
  return size >= 3 && name[0] == U'_' && name[1] == U'_' && name[2] != U'\n';
}

// The transliteration of one lower-case code point; nullptr when it has none.
const char* transliterate(char32_t c) {
  // Expects text that is already lower-case: a capital letter has no entry here and would come
  // back as nullptr.
  switch (c) {
    case 1092:
      return "f";
    case 1080:
      return "i";
    case 1089:
      return "s";
    case 1074:
      return "b";
    case 1091:
      return "u";
    case 1072:
      return "a";
    case 1087:
      return "p";
    case 1088:
      return "r";
    case 1096:
      return "sh";
    case 1086:
      return "o";
    case 1083:
      return "l";
    case 1076:
      return "d";
    case 1100:
      return "";
    case 1090:
      return "t";
    case 1097:
      return "sh";
    case 1079:
      return "z";
    case 1081:
      return "i";
    case 1082:
      return "k";
    case 1099:
      return "y";
    case 1077:
      return "e";
    case 1075:
      return "g";
    case 1084:
      return "m";
    case 1094:
      return "ts";
    case 1095:
      return "ch";
    case 1085:
      return "n";
    case 1103:
      return "ia";
    case 1105:
      return "io";
    case 95:
      return " ";
    case 45:
      return "_";
    case 46:
      return " ";
    default:
      // nullptr tells force_ascii to keep the code point for now; its last step then drops it
      // unless it is a space or an ASCII word character.
      return nullptr;
  }
}

py::object call_method(py::handle object, py::handle name) {
  PyObject* result = rt::into_python(
      [&] { return PyObject_CallMethodObjArgs(object.ptr(), name.ptr(), nullptr); });
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Without `b` the handle is null, and that null ends the argument list early, so the same call
// passes one argument or two.
py::object call_method(py::handle object, py::handle name, py::handle a, py::handle b = {}) {
  PyObject* result = rt::into_python([&] {
    return PyObject_CallMethodObjArgs(object.ptr(), name.ptr(), a.ptr(), b.ptr(), nullptr);
  });
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Filtering iterates its text: a value that is not text fails as iteration would.
void require_text(py::handle text) {
  if (PyUnicode_Check(text.ptr())) return;
  // A value that cannot be iterated, such as an int, raises the interpreter's own error here. One
  // that can, such as a list, is refused just below even when it is empty. The iterator is a new
  // reference and has to be released.
  PyObject* it = PyObject_GetIter(text.ptr());
  if (!it) throw py::error_already_set();
  Py_DECREF(it);
  throw py::type_error(std::string("expected str, not ") + Py_TYPE(text.ptr())->tp_name);
}

// Keeps the characters that lie in at least one range, in their order. With the range 32 to 126,
// "a", tab, "b" gives "ab". A range whose low end is above its high end matches nothing.
template <class Ranges>
py::object filter_ranges(py::handle text, const Ranges& ranges) {
  require_text(text);
  CodePoints cps(text.ptr());
  std::u32string kept;
  kept.reserve(static_cast<std::size_t>(cps.size()));
  for (Py_ssize_t i = 0; i < cps.size(); ++i) {
    const long long c = cps[i];
    for (const auto& [low, high] : ranges) {
      if (low <= c && c <= high) {
        kept.push_back(cps[i]);
        // Ranges given by a caller may overlap; stopping at the first match keeps a character from
        // being added twice.
        break;
      }
    }
  }
  return text::to_str(from_u32(kept));
}

long long range_end(PyObject* value) {
  long long v = PyLong_AsLongLong(value);
  // -1 is a valid value as well as the error mark, so the error indicator decides. An integer too
  // large for long long raises here.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::vector<Range> to_ranges(py::handle chars) {
  std::vector<Range> ranges;
  for (py::handle pair : py::iter(chars)) {
    PyObject* seq = PySequence_Fast(pair.ptr(), "cannot unpack non-iterable object");
    if (!seq) throw py::error_already_set();
    // Takes over the new reference at once, so the throw below cannot leak it, and keeps the
    // sequence alive while its borrowed items are read. A pair may be any iterable of two
    // integers, not just a tuple.
    py::object owned = py::reinterpret_steal<py::object>(seq);
    if (PySequence_Fast_GET_SIZE(seq) != 2) {
      throw py::value_error("expected 2 values to unpack");
    }
    ranges.emplace_back(range_end(PySequence_Fast_GET_ITEM(seq, 0)),
                        range_end(PySequence_Fast_GET_ITEM(seq, 1)));
  }
  return ranges;
}

using rt::truthy;

}  // namespace

// Makes a copy that can outlive `text`, unlike a CodePoints view.
std::u32string to_u32(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected str");
  CodePoints cps(text.ptr());
  std::u32string out;
  out.reserve(static_cast<std::size_t>(cps.size()));
  for (Py_ssize_t i = 0; i < cps.size(); ++i) out.push_back(cps[i]);
  return out;
}

py::str from_u32(std::u32string_view text) {
  // The characters are copied into the new str, so the view needs to last only for this call.
  PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                          static_cast<Py_ssize_t>(text.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

bool is_attribute(std::u32string_view name) {
  return attribute_test(name, static_cast<Py_ssize_t>(name.size()));
}

bool is_private(std::u32string_view name) {
  return private_test(name, static_cast<Py_ssize_t>(name.size()));
}

// Ends in the same test as the string view overload, so Python and C++ callers get the same answer
// for the same text.
bool is_attribute(py::handle name) {
  require_pattern_subject(name);
  CodePoints cps(name.ptr());
  return attribute_test(cps, cps.size());
}

bool is_private(py::handle name) {
  require_pattern_subject(name);
  CodePoints cps(name.ptr());
  return private_test(cps, cps.size());
}

// " My-Name.1 " is lowered and stripped to "my-name.1", mapped to "my_name 1", titled to "My_Name
// 1" if asked, and returned as "My_Name_1". The result may be empty or start with a digit, so it
// need not pass is_attribute.
py::object force_ascii(py::handle name, bool title) {
  // Case and white space follow the interpreter's Unicode rules.
  py::object lowered = call_method(name, CORE_NAME("lower"));
  // Stripping comes before the mapping, so a space that the mapping puts at an end stays: ".a"
  // becomes " a" and then "_a".
  py::object stripped = call_method(lowered, CORE_NAME("strip"));
  // Other types have lower and strip too: bytes gets this far and is refused here, before the view
  // reads it as a str. `stripped` must stay alive as long as that view.
  if (!PyUnicode_Check(stripped.ptr())) {
    throw py::type_error(std::string("expected str, not ") + Py_TYPE(name.ptr())->tp_name);
  }
  CodePoints cps(stripped.ptr());
  std::u32string mapped;
  mapped.reserve(static_cast<std::size_t>(cps.size()));
  for (Py_ssize_t i = 0; i < cps.size(); ++i) {
    const char* ascii = transliterate(cps[i]);
    if (!ascii) {
      mapped.push_back(cps[i]);
    } else {
      // One code point can become two letters, so `mapped` may outgrow the space reserved for it.
      for (; *ascii; ++ascii) mapped.push_back(static_cast<char32_t>(*ascii));
    }
  }
  if (title) {
    // Letters that the final step removes still decide where words start.
    py::object titled = call_method(from_u32(mapped), CORE_NAME("title"));
    mapped = to_u32(titled);
  }
  std::string out;
  out.reserve(mapped.size());
  for (char32_t c : mapped) {
    // Spaces must change before the test below, which would drop them and join the words.
    if (c == U' ') c = U'_';
    if (is_word_char(c)) out.push_back(static_cast<char>(c));
  }
  return text::make_str(out);
}

py::object latin_filter(py::handle text) {
  return filter_ranges(text, kLatin);
}

py::object en_ru_filter(py::handle text) {
  return filter_ranges(text, kEnRu);
}

py::object char_filter(py::handle text, py::handle chars) {
  // The ranges are read before the text is checked, so when both arguments are bad the error is
  // about `chars`.
  return filter_ranges(text, to_ranges(chars));
}

py::object strip(py::handle name, py::handle chars) {
  // `chars` is a set of characters to take off both ends, not a prefix or suffix: stripping
  // "abcba" of "ab" leaves "c".
  return text::to_str(call_method(name, CORE_NAME("strip"), chars));
}

// Takes spaces off the ends only; inner spaces stay, and a tab at an end stops the stripping.
py::object space_filter(py::handle text) {
  return strip(text, CORE_NAME(" "));
}

py::object ghost_filter(py::handle text) {
  // replace matches case, so "Ghost" stays, and it does not search its own result again.
  return text::to_str(call_method(text, CORE_NAME("replace"), CORE_NAME("ghost"), CORE_NAME("")));
}

}  // namespace naming

void declare_naming(rt::Module& m) {
  rt::Class c(m, "_Naming");
  // The handle parameter selects the overload that first checks for text.
  c.static_method("is_attribute", {"name"},
                  [](py::handle name) { return py::bool_(naming::is_attribute(name)); });
  c.static_method("is_private", {"name"},
                  [](py::handle name) { return py::bool_(naming::is_private(name)); });
  c.static_method("force_ascii", {"name", {"title", py::bool_(false)}},
                  [](py::handle name, py::handle title) {
                    // `title` is judged by its truth value, so a caller may pass something other
                    // than a bool.
                    return naming::force_ascii(name, naming::truthy(title));
                  });
  c.static_method("latin_filter", {"text"}, naming::latin_filter);
  c.static_method("en_ru_filter", {"text"}, naming::en_ru_filter);
  c.static_method("_char_filter", {"text", "chars"}, naming::char_filter);
  c.static_method("space_filter", {"text"}, naming::space_filter);
  c.static_method("ghost_filter", {"text"}, naming::ghost_filter);
  c.static_method("strip", {"name", "chars"}, naming::strip);
  c.end();
}

}  // namespace core
