// Runs regular expressions written in Python's `re` dialect on PCRE2. A pattern is first rewritten
// by `translate`, which raises `re.error` for constructs it refuses; `compile` then builds the
// PCRE2 code and keeps it in a table keyed by the original text. Matching and removal both go
// through `run`, which applies shared limits and turns an engine failure into a RuntimeError. A
// compiled pattern owns one match data block, so the spans of a match must be read before the same
// pattern runs again.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "hierarchy/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/runtime/declare.h"

namespace core::hierarchy::regex {

namespace {

// A catastrophic pattern ends with an error instead of holding the host.
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 100'000;
// PCRE2 counts this limit in KiB, so 64 * 1024 is 64 MiB.
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kCacheSize = 4096;

// Sets the interpreter's error and throws, so the lines after a call may rely on the check having
// passed.
[[noreturn]] void raise_re_error(const std::string& message) {
  static rt::Held error;
  if (!error) error.set(py::module_::import("re").attr("error"));
  PyErr_SetString(error.ptr(), message.c_str());
  throw py::error_already_set();
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads `count` hex digits after position `i` (the escape letter) or fails
// with the interpreter's text.
std::string hex_digits(std::string_view p, std::size_t i, std::size_t count) {
  std::string digits;
  for (std::size_t k = 1; k <= count; ++k) {
    if (i + k >= p.size() || !is_hex(p[i + k])) {
      // For "\x4" the second digit is missing at k = 2, and substr(i, 2) puts "x4" into the
      // message.
      raise_re_error("incomplete escape \\" + std::string(p.substr(i, k)));
    }
    digits += p[i + k];
  }
  return digits;
}

// A named character, through the interpreter's own table of names.
std::string named_char(std::string_view name) {
  std::string escape = "\\N{" + std::string(name) + "}";
  PyObject* decoded = PyUnicode_DecodeUnicodeEscape(escape.data(), escape.size(), nullptr);
  if (!decoded) {
    // The decoder's own exception is dropped so that the caller sees `re.error`, as for other
    // pattern errors.
    PyErr_Clear();
    raise_re_error("undefined character name '" + std::string(name) + "'");
  }
  Py_UCS4 c = PyUnicode_ReadChar(decoded, 0);
  Py_DECREF(decoded);
  char buf[24];
  // The hex form keeps a character literal even when it has a meaning in patterns: a named "["
  // becomes "\x{5b}" and opens no class.
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
  return buf;
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads "{,n}" / "{,}" at `i` (the "{"): the index of the "}" or npos.
std::size_t open_lower_bound(std::string_view p, std::size_t i) {
  // For "{,3}" at 0 the scan starts at 2, passes the digit and returns 3.
  if (i + 1 >= p.size() || p[i + 1] != ',') return std::string_view::npos;
  std::size_t k = i + 2;
  while (k < p.size() && p[k] >= '0' && p[k] <= '9') ++k;
  if (k < p.size() && p[k] == '}') return k;
  return std::string_view::npos;
}

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

std::string char_escape(unsigned value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "\\x{%x}", value);
  return buf;
}

// An octal escape of up to three digits from `i` (the first digit); the
// number of digits read goes to `used`.
std::string octal(std::string_view p, std::size_t i, std::size_t& used) {
  unsigned value = 0;
  used = 0;
  // "\101" gives 1 * 64 + 0 * 8 + 1 = 65, written as "\x{41}".
  while (used < 3 && i + used < p.size() && is_octal(p[i + used])) {
    value = value * 8 + (p[i + used] - '0');
    ++used;
  }
  // Three digits can reach 0777, so "\400" (256) is refused here.
  if (value > 0377) {
    raise_re_error("octal escape value \\" + std::string(p.substr(i, used)) +
                   " outside of range 0-0o377");
  }
  return char_escape(value);
}

}  // namespace

std::string translate(std::string_view p) {
  bool ascii = false;
  return translate(p, ascii);
}

// One pass over the bytes of the pattern. `ascii` is only ever set to true here, so the caller
// must initialise it to false.
std::string translate(std::string_view p, bool& ascii) {
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  std::size_t class_start = 0;  // index just after "[" or "[^"
  int groups = 0;               // capturing groups opened so far
  std::vector<int> open;        // the groups not closed yet (0: not capturing)
  // Each branch leaves `i` on the last byte it consumed, because the loop adds one more.
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) raise_re_error("bad escape (end of pattern)");
      char e = p[i + 1];
      if (e >= '0' && e <= '9') {
        std::size_t used = 0;
        if (in_class) {
          // A class cannot refer to a group, so digits in it are octal or an error.
          if (!is_octal(e)) raise_re_error(std::string("bad escape \\") + e);
          out += octal(p, i + 1, used);
          i += used;
          continue;
        }
        // "\0..." and three octal digits are a character; other digits refer to a group.
        if (e == '0' ||
            (i + 3 < p.size() && is_octal(e) && is_octal(p[i + 2]) && is_octal(p[i + 3]))) {
          out += octal(p, i + 1, used);
          i += used;
          continue;
        }
        int number = e - '0';
        std::size_t digits = 1;
        if (i + 2 < p.size() && p[i + 2] >= '0' && p[i + 2] <= '9') {
          number = number * 10 + (p[i + 2] - '0');
          digits = 2;
        }
        // Only groups opened earlier count: "(a)\2" has seen one group and raises.
        if (number > groups) raise_re_error("invalid group reference " + std::to_string(number));
        // "(a\1)" raises, since group 1 is still in `open`. The 0 entries never match, as `number`
        // is at least 1 here.
        if (std::find(open.begin(), open.end(), number) != open.end()) {
          raise_re_error("cannot refer to an open group");
        }
        // The braces keep a following digit apart: with twelve groups, "\129" becomes "\g{12}9",
        // group 12 and then a literal 9.
        out += "\\g{" + std::to_string(number) + "}";
        i += digits;
        continue;
      }
      if (e == 'x') {
        out += "\\x{" + hex_digits(p, i + 1, 2) + "}";
        i += 3;
        continue;
      }
      if (e == 'u' || e == 'U') {
        std::string digits = hex_digits(p, i + 1, e == 'u' ? 4 : 8);
        // Eight digits can express values up to FFFFFFFF, past the last Unicode code point.
        if (std::stoul(digits, nullptr, 16) > 0x10FFFF) {
          raise_re_error("bad escape \\" + std::string(p.substr(i + 1, digits.size() + 1)));
        }
        out += "\\x{" + digits + "}";
        i += 1 + digits.size();
        continue;
      }
      if (e == 'N') {
        std::size_t close = p.find('}', i + 2);
        if (i + 2 >= p.size() || p[i + 2] != '{' || close == std::string_view::npos) {
          raise_re_error("missing {");
        }
        // In "\N{DASH}" at 0 the "}" is at 7, so the name starts at 3 and has 7 - 0 - 3 = 4 bytes.
        out += named_char(p.substr(i + 3, close - i - 3));
        i = close;
        continue;
      }
      if (e == 'v') {  // vertical tab here; a class of line breaks in PCRE2
        out += "\\x{0b}";
        ++i;
        continue;
      }
      if (e == 'Z' && !in_class) {  // end of text only
        // PCRE2's own "\Z" would also match before a final line break.
        out += "\\z";
        ++i;
        continue;
      }
      if (is_letter(e)) {
        // Letters that need rewriting were handled above. Refusing the rest keeps out escapes that
        // only PCRE2 knows, such as "\K", which `remove_all` counts on.
        static const std::string_view outside = "abfnrtAbBdDsSwWZ";
        static const std::string_view inside = "abfnrtdDsSwW";
        if ((in_class ? inside : outside).find(e) == std::string_view::npos) {
          raise_re_error(std::string("bad escape \\") + e);
        }
      }
      // Both bytes are copied together, so an escaped "[" or "(" never reaches the class and group
      // handling below.
      out += c;
      out += e;
      ++i;
      continue;
    }
    if (in_class) {
      // A "]" in first place is a literal member: "[]a]" is one class holding "]" and "a".
      if (c == ']' && i != class_start) {
        in_class = false;
      } else if (c == '[') {  // literal here; PCRE2 would read "[:...:]" as a class name
        out += "\\[";
        continue;
      }
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      class_start = i + 1;
      if (i + 1 < p.size() && p[i + 1] == '^') {
        out += '^';
        ++i;
        class_start = i + 1;
      }
      continue;
    }
    if (c == '{') {
      std::size_t close = open_lower_bound(p, i);
      if (close != std::string_view::npos) {  // "{,n}" counts from 0
        // "{,3}" becomes "{0" followed by ",3}".
        out += "{0";
        out += p.substr(i + 1, close - i);
        i = close;
        continue;
      }
    }
    if (c == '(' && i + 2 < p.size() && p[i + 1] == '?' && p[i + 2] == '#') {
      std::size_t close = p.find(')', i);
      if (close == std::string_view::npos) raise_re_error("missing ), unterminated comment");
      i = close;  // a comment matches nothing
      continue;
    }
    if (c == '(' && i + 2 < p.size() && p[i + 1] == '?' &&
        std::string_view("aiLmsux").find(p[i + 2]) != std::string_view::npos) {
      // Inline flags: "a" (ASCII classes) compiles without Unicode properties,
      // "u" is the default of a text pattern; the others PCRE2 reads alike.
      std::size_t k = i + 2;
      std::string kept;
      while (k < p.size() && std::string_view("aiLmsux").find(p[k]) != std::string_view::npos) {
        if (p[k] == 'L') raise_re_error("bad inline flags: cannot use 'L' flag with a str pattern");
        if (p[k] == 'a') {
          ascii = true;
        } else if (p[k] != 'u') {
          kept += p[k];
        }
        ++k;
      }
      // Only a bare flag group is replaced: "(?ai)" becomes "(?i)". For "(?i:x)" `i` has not
      // moved, and the code below copies it as a group that does not capture.
      if (k < p.size() && p[k] == ')') {
        if (!kept.empty()) out += "(?" + kept + ")";
        i = k;
        continue;
      }
    }
    if (c == '(') {
      const bool extension = i + 1 < p.size() && p[i + 1] == '?';
      const bool named = extension && i + 3 < p.size() && p[i + 2] == 'P' && p[i + 3] == '<';
      // PCRE2 would accept "(?<name>...)" as a named group; the lookbehinds "(?<=" and "(?<!"
      // pass.
      if (extension && i + 3 < p.size() && p[i + 2] == '<' && p[i + 3] != '=' && p[i + 3] != '!') {
        raise_re_error("unknown extension ?<" + std::string(1, p[i + 3]));
      }
      if (!extension || named) {
        // Capturing groups are numbered by their opening parenthesis. After "(a)(?:(b" the list
        // holds 0 and 2.
        open.push_back(++groups);
      } else {
        open.push_back(0);
      }
    } else if (c == ')' && !open.empty()) {
      open.pop_back();
    }
    // PCRE2 reads "(*" as the start of a control verb.
    if (c == '(' && i + 1 < p.size() && p[i + 1] == '*') raise_re_error("nothing to repeat");
    if (c == '(' && i + 2 < p.size() && p[i + 1] == '?') {
      char k = p[i + 2];
      // These open PCRE2 features such as recursion, subroutine calls, branch reset and callouts,
      // which must not be reachable from a pattern.
      if (k == 'R' || k == '|' || k == '&' || k == '+' || k == 'C' || (k >= '0' && k <= '9') ||
          (k == 'P' && i + 3 < p.size() && p[i + 3] == '>')) {
        raise_re_error("unknown extension ?" + std::string(1, k));
      }
    }
    out += c;
  }
  // Unbalanced parentheses are not checked here; `pcre2_compile` reports them.
  if (in_class) raise_re_error("unterminated character set");
  return out;
}

// Owns both PCRE2 objects. `data` stays null when compiling fails, hence the checks in the
// destructor.
struct Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  ~Compiled() {
    if (data) pcre2_match_data_free(data);
    if (code) pcre2_code_free(code);
  }
};

namespace {

pcre2_match_context* match_context() {
  static pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    pcre2_set_heap_limit(c, kHeapLimitKiB);
    return c;
  }();
  return context;
}

// Compiled patterns by source text. Everything runs under the interpreter's
// lock, so the table needs no lock of its own.
std::unordered_map<std::string, std::shared_ptr<Compiled>>& cache() {
  // Never freed, so no destructor releases the patterns at process exit.
  static auto* table = new std::unordered_map<std::string, std::shared_ptr<Compiled>>();
  return *table;
}

std::shared_ptr<Compiled> compile(std::string_view pattern) {
  auto& table = cache();
  auto found = table.find(std::string(pattern));
  if (found != table.end()) return found->second;
  bool ascii = false;
  std::string translated = translate(pattern, ascii);
  int code = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_shared<Compiled>();
  // PCRE2_UCP makes "\w", "\d" and "\s" follow Unicode properties; a pattern with the "a" flag
  // goes without it, which limits them to ASCII.
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                 PCRE2_UTF | (ascii ? 0 : PCRE2_UCP), &code, &offset, nullptr);
  if (!compiled->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    // The offset counts bytes of the translated text, so it can differ from the position in the
    // pattern as written.
    raise_re_error(std::string(reinterpret_cast<char*>(message)) + " at position " +
                   std::to_string(offset));
  }
  // Sized from the pattern, so there is room for the spans of all its groups.
  compiled->data = pcre2_match_data_create_from_pattern(compiled->code, nullptr);
  if (!compiled->data) throw std::bad_alloc();
  // Drops the whole table at once. Patterns still in use survive through their own shared
  // pointers.
  if (table.size() >= kCacheSize) table.clear();
  table.emplace(std::string(pattern), compiled);
  return compiled;
}

// Runs one match; true on a match, false on none; raises on a limit or error.
bool run(Compiled& c, std::string_view subject, std::size_t start, uint32_t options) {
  int rc = pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       options, c.data, match_context());
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(rc, message, sizeof message);
  PyErr_Format(PyExc_RuntimeError, "regular expression stopped: %s",
               reinterpret_cast<char*>(message));
  throw py::error_already_set();
}

}  // namespace

// The returned view points into the string object's own UTF-8 buffer, so the object must outlive
// it. Text with lone surrogates has no UTF-8 form and raises.
std::string_view utf8(py::handle text, const char* what) {
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected %s, not %.100s", what, Py_TYPE(text.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

bool prefix_match(std::string_view pattern, std::string_view subject) {
  // Anchored at the start only: "ab" matches "abc". The UTF check is skipped, so the subject must
  // be valid UTF-8, as `utf8` returns it.
  return run(*compile(pattern), subject, 0, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK);
}

// Lets a caller keep a pattern across many matches without a table lookup; its share outlasts
// `clear_cache`.
std::shared_ptr<Compiled> compiled(std::string_view pattern) {
  return compile(pattern);
}

bool prefix_match(Compiled& pattern, std::string_view subject) {
  return run(pattern, subject, 0, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK);
}

std::string remove_all(std::string_view pattern, std::string_view subject) {
  // Holds a share for the whole loop, independent of the table.
  std::shared_ptr<Compiled> keep = compile(pattern);
  Compiled& c = *keep;
  std::string out;
  std::size_t kept = 0;  // end of the text copied so far
  std::size_t at = 0;
  uint32_t options = PCRE2_NO_UTF_CHECK;
  // With "x*" on "axb" an empty match at 0 removes nothing; the retry from 0 must not be empty
  // there, so it finds "x" at 1 to 2 and copies "a". The result is "ab". Without that option the
  // loop would stay at 0 forever.
  while (at <= subject.size() && run(c, subject, at, options)) {
    PCRE2_SIZE* span = pcre2_get_ovector_pointer(c.data);
    std::size_t begin = span[0], end = span[1];
    if (begin < kept) break;  // \K-like spans do not occur in this dialect
    out.append(subject.substr(kept, begin - kept));
    kept = end;
    at = end;
    // After an empty match the next one must not be empty at the same place.
    options = PCRE2_NO_UTF_CHECK | (begin == end ? PCRE2_NOTEMPTY_ATSTART : 0);
  }
  // Copies the tail after the last match, or the whole subject when nothing matched.
  out.append(subject.substr(kept));
  return out;
}

void clear_cache() {
  cache().clear();
}

}  // namespace core::hierarchy::regex
