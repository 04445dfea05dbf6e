// Names of exported files: the task's name made one safe path component, an
// optional version part one above the highest number already in the folder
// (the names that running exports keep taken with their markers included), and
// the format key in lower case as the extension.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "export/export.h"
#include "export/file_name.h"
#include "export/internal.h"
#include "export/target.h"

namespace core::exporting {

namespace naming {

namespace {

std::string without_leading_zeros(const std::string& digits) {
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : digits.substr(first);
}

bool less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string plus_one(std::string digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

}  // namespace

std::string next_version(const std::vector<std::string>& digit_runs) {
  std::string highest;  // none yet
  for (const std::string& run : digit_runs) {
    std::string n = without_leading_zeros(run);
    if (highest.empty() || less(highest, n)) highest = std::move(n);
  }
  return highest.empty() ? std::string("1") : plus_one(highest);
}

std::string version_part(const std::string& version) {
  return version.size() < 2 ? ".v0" + version : ".v" + version;
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_tag_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

constexpr std::size_t kTagLength = 16;

// The start of the run of decimal digits that ends at `end` in `text`.
std::size_t digits_before(const std::string& text, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && is_digit(text[start - 1])) --start;
  return start;
}

}  // namespace

std::string marker_tag(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string tag(kTagLength, '0');
  for (std::size_t i = kTagLength; i-- > 0; hash >>= 4) tag[i] = kHex[hash & 0xf];
  return tag;
}

std::string short_marker_name(const std::string& file_name) {
  // <head>.v<digits>.<extension>, or <head>.<extension> for a name of another shape
  std::size_t dot = file_name.rfind('.');
  std::size_t head_end = dot == std::string::npos ? file_name.size() : dot;
  std::string version;
  if (dot != std::string::npos) {
    std::size_t start = digits_before(file_name, dot);
    if (start < dot && start >= 2 && file_name.compare(start - 2, 2, ".v") == 0) {
      head_end = start - 2;
      version = file_name.substr(head_end, dot - head_end);
    }
  }
  std::string tail = version + "~" + marker_tag(file_name) + detail::kMarkerSuffix;
  std::size_t room = file_name.size() > tail.size() ? file_name.size() - tail.size() : 0;
  std::size_t cut = std::min(room, head_end);
  while (cut > 0 && cut < head_end && (static_cast<unsigned char>(file_name[cut]) & 0xc0) == 0x80) {
    --cut;
  }
  return file_name.substr(0, cut) + tail;
}

bool read_short_marker(const std::string& entry, std::string* digits, std::string* tag) {
  const std::string suffix = detail::kMarkerSuffix;
  if (entry.size() < suffix.size() + kTagLength + 1 ||
      entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::size_t tag_end = entry.size() - suffix.size();
  std::size_t tag_start = tag_end - kTagLength;
  for (std::size_t i = tag_start; i < tag_end; ++i) {
    if (!is_tag_digit(entry[i])) return false;
  }
  std::size_t stop = tag_start - 1;
  if (entry[stop] != '~') return false;
  std::size_t start = digits_before(entry, stop);
  if (start == stop || start < 2 || entry.compare(start - 2, 2, ".v") != 0) return false;
  *digits = entry.substr(start, stop - start);
  *tag = entry.substr(tag_start, kTagLength);
  return true;
}

}  // namespace naming

namespace detail {

namespace {

struct OsPath {
  rt::Held listdir, fspath, isdir, abspath;
};

const OsPath& os_path() {
  static OsPath* paths = nullptr;  // lives for the process
  if (!paths) {
    py::module_ os = py::module_::import("os");
    auto* p = new OsPath();
    p->listdir.set(os.attr("listdir"));
    p->fspath.set(os.attr("fspath"));
    p->isdir.set(os.attr("path").attr("isdir"));
    p->abspath.set(os.attr("path").attr("abspath"));
    paths = p;
  }
  return *paths;
}

using rt::call1;

py::object call2(const rt::Held& f, py::handle a, py::handle b) {
  PyObject* argv[] = {a.ptr(), b.ptr()};
  return rt::called(rt::vectorcall(f.ptr(), argv, 2, nullptr));
}

void require_text(py::handle value, const char* what) {
  if (PyUnicode_Check(value.ptr())) return;
  PyErr_Format(PyExc_TypeError, "%s must be text, not %.200s", what, Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

bool unsafe_char(Py_UCS4 c) {
  return c == '/' || c == '\\' || c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

py::str concat(py::handle a, py::handle b) {
  PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

py::str from_utf8(const std::string& text) {
  PyObject* r = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

// `text.lower()` / `text.upper()` as plain text.
py::str recased(py::handle text, py::handle method) {
  py::object r = call_method(text, method);
  require_text(r, "the format key's case");
  PyObject* plain = PyUnicode_FromObject(r.ptr());
  if (!plain) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(plain);
}

// When `entry` is `name`, any characters, a dot and `extension`, the decimal
// digits that end what comes before the dot (possibly none) are appended to
// `runs` in ASCII.
void collect_version(py::handle entry, py::handle name, py::handle dotted_extension,
                     std::vector<std::string>& runs) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(entry.ptr());
  Py_ssize_t head = PyUnicode_GET_LENGTH(name.ptr());
  Py_ssize_t tail = PyUnicode_GET_LENGTH(dotted_extension.ptr());
  if (length < head + tail) return;
  for (auto [part, direction] : {std::pair{name, -1}, std::pair{dotted_extension, 1}}) {
    Py_ssize_t m = PyUnicode_Tailmatch(entry.ptr(), part.ptr(), 0, length, direction);
    if (m < 0) throw py::error_already_set();
    if (m == 0) return;
  }
  std::string digits;
  for (Py_ssize_t i = length - tail; i-- > 0;) {
    Py_UCS4 c = PyUnicode_READ_CHAR(entry.ptr(), i);
    if (!Py_UNICODE_ISDECIMAL(c)) break;
    digits.push_back(static_cast<char>('0' + Py_UNICODE_TODECIMAL(c)));
  }
  if (digits.empty()) return;
  std::reverse(digits.begin(), digits.end());
  runs.push_back(std::move(digits));
}

// The short markers (see `naming::short_marker_name`) of one name's versioned
// files: a marker counts for the name when its tag is that of the file it
// names, `name` + ".v<digits>" + `dotted_extension` in the OS's bytes.
class ShortMarkers {
 public:
  ShortMarkers(py::handle name, py::handle dotted_extension)
      : name_(name), dotted_extension_(dotted_extension) {}

  // The digits of the version that `entry`, a marker's name, keeps taken for
  // the name; empty when it is no short marker of the name's files.
  std::string version_kept(py::handle entry) {
    std::string bytes, digits, tag;
    if (!os_bytes(entry, &bytes) || !naming::read_short_marker(bytes, &digits, &tag)) return {};
    if (!encoded_) {
      encoded_ = true;
      encodable_ = os_bytes(name_, &name_bytes_) && os_bytes(dotted_extension_, &extension_bytes_);
    }
    if (!encodable_) return {};
    if (naming::marker_tag(name_bytes_ + ".v" + digits + extension_bytes_) != tag) return {};
    return digits;
  }

 private:
  // `text` in the OS's bytes; false for text that no file name can hold.
  static bool os_bytes(py::handle text, std::string* bytes) {
    PyObject* encoded = PyUnicode_EncodeFSDefault(text.ptr());
    if (!encoded) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
      PyErr_Clear();
      return false;
    }
    py::object held = py::reinterpret_steal<py::object>(encoded);
    bytes->assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    return true;
  }

  py::handle name_, dotted_extension_;
  bool encoded_ = false, encodable_ = false;
  std::string name_bytes_, extension_bytes_;
};

// The name that `entry` marks as taken when it is a marker (the name followed
// by `suffix`), else a null object.
py::object unmarked(py::handle entry, py::handle suffix) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(entry.ptr());
  Py_ssize_t tail = PyUnicode_GET_LENGTH(suffix.ptr());
  if (length <= tail) return py::object();
  Py_ssize_t m = PyUnicode_Tailmatch(entry.ptr(), suffix.ptr(), 0, length, 1);
  if (m < 0) throw py::error_already_set();
  if (m == 0) return py::object();
  PyObject* r = PyUnicode_Substring(entry.ptr(), 0, length - tail);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::str safe_component(py::handle filename) {
  require_text(filename, "the file name");
  Py_ssize_t n = PyUnicode_GET_LENGTH(filename.ptr());
  std::vector<Py_UCS4> chars(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(filename.ptr(), i);
    chars[static_cast<std::size_t>(i)] = unsafe_char(c) ? Py_UCS4('_') : c;
  }
  bool dots = (n == 1 && chars[0] == '.') || (n == 2 && chars[0] == '.' && chars[1] == '.');
  if (n == 0 || dots) return py::str("_");
  PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), n);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

py::object create_path(py::handle directory, py::handle filename, py::handle type,
                       py::handle version_control) {
  py::str name = safe_component(filename);
  require_text(type, "the format key");
  py::str dot(".");
  py::str lower = recased(type, CORE_NAME("lower"));
  if (truthy(version_control)) {
    py::str upper = recased(type, CORE_NAME("upper"));
    py::str dotted_lower = concat(dot, lower);
    py::str dotted_upper = concat(dot, upper);
    std::vector<std::string> runs;
    // The versions are counted in the folder the path names once normalised,
    // the folder the file is written to, not in one the system reaches by
    // following a link before a "..".
    const rt::Library& l = rt::library();
    py::object folder = call1(l.dirname, call1(l.normpath, call2(l.join, directory, name)));
    py::object entries = call1(os_path().listdir, folder);
    py::str marker_suffix(kMarkerSuffix);
    ShortMarkers short_markers(name, dotted_lower);
    for (py::handle entry : entries) {
      if (!PyUnicode_Check(entry.ptr())) continue;
      std::size_t before = runs.size();
      // The marker of a running export counts as the name it keeps taken.
      py::object marker = unmarked(entry, marker_suffix);
      if (marker) {
        std::string kept = short_markers.version_kept(entry);
        if (!kept.empty()) {
          if (marker_held(encoded_path(call2(l.join, folder, entry)))) runs.push_back(kept);
          continue;
        }
      }
      py::handle counted = marker ? py::handle(marker) : entry;
      collect_version(counted, name, dotted_lower, runs);
      if (runs.size() == before) collect_version(counted, name, dotted_upper, runs);
      if (marker && runs.size() != before &&
          !marker_held(encoded_path(call2(l.join, folder, entry)))) {
        runs.pop_back();  // left by a process that ended during its export
      }
    }
    name = concat(name, from_utf8(naming::version_part(naming::next_version(runs))));
  }
  name = concat(name, concat(dot, lower));
  const rt::Library& l = rt::library();
  return call1(l.normpath, call2(l.join, directory, name));
}

bool inside_folder(py::handle directory, py::handle path) {
  if (!PyUnicode_Check(path.ptr())) return false;
  const rt::Library& p = rt::library();
  py::object folder = call1(p.dirname, call1(p.normpath, path));
  py::object expected = call1(p.dirname, call1(p.normpath, call2(p.join, directory, py::str("_"))));
  return same_or_equal(folder, expected);
}

py::object fs_text(py::handle value) {
  PyObject* fs =
      rt::into_python([&] { return PyObject_CallOneArg(os_path().fspath.ptr(), value.ptr()); });
  if (!fs) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  py::object text = py::reinterpret_steal<py::object>(fs);
  if (!PyUnicode_Check(text.ptr())) return py::object();
  return text;
}

bool is_folder(py::handle directory) {
  py::object text = fs_text(directory);
  return text && truthy(call1(os_path().isdir, text));
}

py::object absolute(py::handle path) {
  return call1(os_path().abspath, path);
}

py::object folder_of(py::handle path) {
  return call1(rt::library().dirname, path);
}

}  // namespace detail

}  // namespace core::exporting
