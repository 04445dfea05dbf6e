// The statistics file's text, made in C++ for the value kinds a JSON file
// decodes to (byte for byte what `json.dumps(value, indent=2,
// ensure_ascii=False)` gives, in UTF-8 with a lone surrogate as its escape, as
// `_File.Json.write` writes it), with the interpreter's `json` for anything
// else, and writing it in place of the file.
#include <charconv>
#include <cmath>

#include "foundation/file.h"
#include "foundation/asserts.h"
#include "foundation/json_depth.h"
#include "statistics/internal.h"

namespace core::statistics::detail {

namespace {

constexpr int kDeepest = 64;  // deeper values are left to `json`

rt::Held g_kwargs;  // {"indent": 2, "ensure_ascii": False}

void init() {
  if (g_kwargs) return;
  py::dict kwargs;
  kwargs["indent"] = 2;
  kwargs["ensure_ascii"] = false;
  g_kwargs.set(kwargs);
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  bool value(PyObject* v, int level) {
    if (PyUnicode_Check(v)) return text(v);
    if (v == Py_None) return put("null");
    if (v == Py_True) return put("true");
    if (v == Py_False) return put("false");
    if (PyLong_Check(v)) return integer(v);
    if (PyFloat_Check(v)) return real(PyFloat_AS_DOUBLE(v));
    if (level >= kDeepest) return false;
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return sequence(v, level);
    if (PyDict_CheckExact(v)) return mapping(v, level);
    return false;
  }

 private:
  bool put(const char* s) {
    out_ += s;
    return true;
  }

  void newline(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  bool text(PyObject* s) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
    if (utf8) {
      quoted<false>(utf8, utf8 + size);
      return true;
    }
    // A lone surrogate (a file name read from disk in another encoding, an
    // escape read back from this file) has no UTF-8 form: it is written as its
    // JSON escape, "\udce9", which reads back as the same text, as the other
    // JSON files write it.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object passed =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!passed) throw py::error_already_set();
    const char* bytes = PyBytes_AS_STRING(passed.ptr());
    quoted<true>(bytes, bytes + PyBytes_GET_SIZE(passed.ptr()));
    return true;
  }

  // Appends the JSON string of the UTF-8 text [begin, end). With `kSurrogates`
  // the text may also hold surrogates encoded as UTF-8 would encode them
  // (0xED, then 0xA0 to 0xBF, then a continuation byte): each is written as
  // its escape.
  template <bool kSurrogates>
  void quoted(const char* begin, const char* end) {
    static const char hex[] = "0123456789abcdef";
    out_ += '"';
    const char* run = begin;
    for (const char* p = begin; p < end; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (kSurrogates && c == 0xED && end - p >= 3 && static_cast<unsigned char>(p[1]) >= 0xA0) {
        out_.append(run, p);
        unsigned code = (static_cast<unsigned>(c & 0x0F) << 12) |
                        (static_cast<unsigned>(p[1] & 0x3F) << 6) |
                        static_cast<unsigned>(p[2] & 0x3F);
        out_ += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out_ += hex[(code >> shift) & 0xF];
        p += 2;
        run = p + 1;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(run, p);
      run = p + 1;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          out_ += "\\u00";
          out_ += hex[c >> 4];
          out_ += hex[c & 0xf];
      }
    }
    out_.append(run, end);
    out_ += '"';
  }

  bool integer(PyObject* v) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) {
      char buffer[24];
      auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
      out_.append(buffer, r.ptr);
      return true;
    }
    // int.__repr__, as `json` writes every int.
    PyObject* digits = PyLong_Type.tp_repr(v);
    if (!digits) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(digits);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(digits, &size);
    if (!utf8) throw py::error_already_set();
    out_.append(utf8, static_cast<std::size_t>(size));
    return true;
  }

  bool real(double d) {
    if (std::isnan(d)) return put("NaN");
    if (std::isinf(d)) return put(d > 0 ? "Infinity" : "-Infinity");
    char* repr = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!repr) throw py::error_already_set();
    out_ += repr;
    PyMem_Free(repr);
    return true;
  }

  bool key(PyObject* k) {
    if (PyUnicode_Check(k)) return text(k);
    out_ += '"';
    bool ok = true;
    if (k == Py_None) {
      out_ += "null";
    } else if (k == Py_True) {
      out_ += "true";
    } else if (k == Py_False) {
      out_ += "false";
    } else if (PyLong_Check(k)) {
      ok = integer(k);
    } else if (PyFloat_Check(k)) {
      ok = real(PyFloat_AS_DOUBLE(k));
    } else {
      ok = false;
    }
    out_ += '"';
    return ok;
  }

  bool sequence(PyObject* v, int level) {
    py::object keep = py::reinterpret_borrow<py::object>(v);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    if (n == 0) return put("[]");
    out_ += '[';
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i) {
      if (i) out_ += ',';
      newline(level + 1);
      py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(v, i));
      if (!value(item.ptr(), level + 1)) return false;
    }
    newline(level);
    out_ += ']';
    return true;
  }

  bool mapping(PyObject* v, int level) {
    py::object keep = py::reinterpret_borrow<py::object>(v);
    if (PyDict_GET_SIZE(v) == 0) return put("{}");
    out_ += '{';
    Py_ssize_t pos = 0;
    PyObject *k, *item;
    bool first = true;
    while (PyDict_Next(v, &pos, &k, &item)) {
      py::object key_ref = py::reinterpret_borrow<py::object>(k);
      py::object item_ref = py::reinterpret_borrow<py::object>(item);
      if (!first) out_ += ',';
      first = false;
      newline(level + 1);
      if (!key(k)) return false;
      out_ += ": ";
      if (!value(item, level + 1)) return false;
    }
    newline(level);
    out_ += '}';
    return true;
  }

  std::string& out_;
};

}  // namespace

bool dump_indented(py::handle value, std::string& out) {
  return Writer(out).value(value.ptr(), 0);
}

void write_file(py::handle path, py::handle data) {
  init();
  std::string text;
  // Cleaning leaves a value that the writer takes as it is: only one left to
  // `json` is cleaned.
  if (!dump_indented(data, text)) {
    asserts::json_clean(data);
    PyObject* made =
        PyObject_Call(rt::library().dumps.ptr(), py::make_tuple(data).ptr(), g_kwargs.ptr());
    if (!made) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(made);
    py::object escaped;
    std::string_view utf8 = file::json_utf8(made, escaped);
    json_depth::check_written(utf8);  // the C++ writer's text nests less deep already
    text.assign(utf8.data(), utf8.size());
  }
  file::write_json_text(path, text);
}

}  // namespace core::statistics::detail
