// Records as values: each record compared in its file form, what reading its
// JSON text back gives, with a hash that agrees with that comparison; and the
// merge and erase of record lists by that comparison.
//
// The file form of a value of the exact built-in types: numbers, true, false
// and None stay as they are, a tuple reads back as a list, a key that is not a
// text as its text ("1", "2.5", "true", "null", "NaN"; of two keys that give
// one text, the later value stands), and a text as the JSON reader gives it
// back: each surrogate is written as its escape, and the reader joins a high
// surrogate's escape followed by a low one's into the one character they
// encode (U+D83D, U+DE00 reads back as U+1F600), so the file form joins them
// too (a key that then equals another key is one key). Two forms are alike when
// they would be written alike: numbers of one kind and value (1 and 1.0, true
// and 1, 0.0 and -0.0 are written apart), a NaN like any NaN (the file writes
// each as NaN), mappings by their items in any order. An int, as a value or a
// key, with more digits than the interpreter turns into text when the form is
// made (`sys.set_int_max_str_digits()`) has no file form: the file's text
// could not hold it. Nor has an int value with more digits than the
// interpreter's default limit allows, whatever the limit of this process:
// another process, at the default, could not read the file back (a key is a
// text in the file, which any process reads).
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/runtime/access.h"
#include "statistics/internal.h"

namespace core::statistics::detail {

namespace {

using Hash = std::uint64_t;

constexpr Hash kNanHash = 0x7ff8000000000001ULL;

Hash own_hash(PyObject* value) {
  // Every NaN alike: the interpreter hashes a NaN by its identity.
  if (PyFloat_CheckExact(value) && std::isnan(PyFloat_AS_DOUBLE(value))) return kNanHash;
  Py_hash_t h = PyObject_Hash(value);
  if (h == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // unhashable: equality alone decides
    return 0x9e3779b97f4a7c15ULL;
  }
  return static_cast<Hash>(h);
}

Hash mix(Hash h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

Hash hash_of(PyObject* value) {
  if (PyDict_Check(value)) {
    rt::RecursionGuard depth(" while comparing statistics records");
    // Items in any order: equal mappings hash alike whatever their order.
    Hash sum = 0x345678;
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(value, &pos, &key, &item)) {
      py::object k = py::reinterpret_borrow<py::object>(key);
      py::object v = py::reinterpret_borrow<py::object>(item);
      sum += mix(own_hash(k.ptr()) * 1000003ULL ^ hash_of(v.ptr()));
    }
    return mix(sum ^ static_cast<Hash>(PyDict_Size(value)));
  }
  if (PyList_Check(value) || PyTuple_CheckExact(value)) {
    rt::RecursionGuard depth(" while comparing statistics records");
    py::object seq = py::reinterpret_borrow<py::object>(value);
    Hash h = 0x27d4eb2f165667c5ULL;
    // The size is read at every step: hashing an item may run code that changes the list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(value, i));
      h = mix(h * 31 + hash_of(item.ptr()));
    }
    return h;
  }
  return own_hash(value);
}

inline bool is_sequence(PyObject* value) {
  return PyList_CheckExact(value) || PyTuple_CheckExact(value);
}

// Whether `form`, a file form, and `other`, a record of the file, are alike
// (see above). A value of `other` that is not of the exact built-in types (a
// caller's own mapping given to `_extend`) is compared by its own equality.
bool alike(PyObject* form, PyObject* other) {
  if (form == other) return true;
  PyTypeObject* type = Py_TYPE(form);
  PyTypeObject* other_type = Py_TYPE(other);
  const bool built_in = other_type == &PyUnicode_Type || other_type == &PyFloat_Type ||
                        other_type == &PyLong_Type || other_type == &PyBool_Type ||
                        other == Py_None || other_type == &PyDict_Type || is_sequence(other);
  if (!built_in) return rt::same_or_equal(form, other);
  if (type == &PyFloat_Type) {
    if (other_type != &PyFloat_Type) return false;
    const double a = PyFloat_AS_DOUBLE(form);
    const double b = PyFloat_AS_DOUBLE(other);
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
  }
  if (type == &PyUnicode_Type || type == &PyLong_Type) {
    // Values of these exact types compare without running any code.
    return other_type == type && rt::same_or_equal(form, other);
  }
  if (type == &PyDict_Type) {
    if (other_type != &PyDict_Type || PyDict_GET_SIZE(form) != PyDict_GET_SIZE(other)) {
      return false;
    }
    rt::RecursionGuard depth(" while comparing statistics records");
    py::object keep = py::reinterpret_borrow<py::object>(other);
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(form, &pos, &key, &item)) {
      py::object k = py::reinterpret_borrow<py::object>(key);
      py::object v = py::reinterpret_borrow<py::object>(item);
      PyObject* found = PyDict_GetItemWithError(other, key);
      if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
      }
      py::object held = py::reinterpret_borrow<py::object>(found);
      if (!alike(item, found)) return false;
    }
    // The other mapping may have changed meanwhile (a key's own equality ran).
    return PyDict_GET_SIZE(form) == PyDict_GET_SIZE(other);
  }
  if (type == &PyList_Type) {
    if (!is_sequence(other)) return false;
    rt::RecursionGuard depth(" while comparing statistics records");
    py::object keep = py::reinterpret_borrow<py::object>(other);
    for (Py_ssize_t i = 0;; ++i) {
      const Py_ssize_t n = PyList_GET_SIZE(form);
      const Py_ssize_t m = PySequence_Fast_GET_SIZE(other);
      if (i >= n || i >= m) return n == m;
      py::object a = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(form, i));
      py::object b = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(other, i));
      if (!alike(a.ptr(), b.ptr())) return false;
    }
  }
  // True, false and None are alike only as themselves.
  return false;
}

using Index = std::unordered_multimap<Hash, std::size_t>;

Index index_of(const Records& records) {
  Index index;
  index.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) index.emplace(hash_of(records[i].ptr()), i);
  return index;
}

// The first record of `records` (file forms) alike to `value` that is not
// taken yet; -1 when none.
std::ptrdiff_t take_equal(const Index& index, const Records& records, std::vector<bool>& taken,
                          py::handle value) {
  auto range = index.equal_range(hash_of(value.ptr()));
  std::size_t best = records.size();
  for (auto it = range.first; it != range.second; ++it) {
    std::size_t i = it->second;
    if (taken[i] || i >= best) continue;
    if (alike(records[i].ptr(), value.ptr())) best = i;
  }
  if (best == records.size()) return -1;
  taken[best] = true;
  return static_cast<std::ptrdiff_t>(best);
}

py::list as_list(py::handle bucket) {
  if (!PyList_Check(bucket.ptr())) {
    PyErr_SetString(PyExc_TypeError, "statistics records must be a list");
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::list>(bucket);
}

[[noreturn]] void not_serializable(PyObject* value) {
  PyErr_Format(PyExc_TypeError, "Object of type %.200s is not JSON serializable",
               Py_TYPE(value)->tp_name);
  throw py::error_already_set();
}

inline bool is_high(Py_UCS4 c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
inline bool is_low(Py_UCS4 c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Whether the text (of any text type) holds a high surrogate followed by a low
// one: two code points that the file reads back as one.
bool holds_pair(PyObject* text) {
  if (PyUnicode_READY(text) < 0) throw py::error_already_set();
  const int kind = PyUnicode_KIND(text);
  if (kind == PyUnicode_1BYTE_KIND) return false;
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i + 1 < n; ++i) {
    if (is_high(PyUnicode_READ(kind, data, i)) && is_low(PyUnicode_READ(kind, data, i + 1))) {
      return true;
    }
  }
  return false;
}

// The text as the file reads it back: a text of the exact type, with each high
// surrogate that a low one follows joined with it, from left to right as the
// JSON reader joins their escapes. A new reference.
PyObject* read_back_text(PyObject* text) {
  if (!holds_pair(text)) {
    return PyUnicode_CheckExact(text) ? Py_NewRef(text) : PyUnicode_FromObject(text);
  }
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  std::vector<Py_UCS4> joined;
  joined.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (is_high(c) && i + 1 < n) {
      const Py_UCS4 next = PyUnicode_READ(kind, data, i + 1);
      if (is_low(next)) {
        joined.push_back(0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    joined.push_back(c);
  }
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, joined.data(),
                                   static_cast<Py_ssize_t>(joined.size()));
}

// Whether an int (of any int type) has a text whatever the interpreter's limit
// on the digits of an int's text: one of 64 bits has at most 20 characters,
// and the limit is never below 640 digits. Runs no code, allocates nothing.
inline bool short_int(PyObject* value) {
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(value, &overflow);
  return !overflow;
}

// The smallest int, and the largest negative one, whose text has more digits
// than the interpreter's default limit allows; empty where it has no limit.
rt::Held g_beyond_default, g_below_default;
long g_default_digits = 0;

// Whether `value`, compared by the int it holds (no code of a subclass runs),
// is at least `bound` (`op` Py_GE) or at most (Py_LE). Allocates nothing.
bool int_reaches(PyObject* value, PyObject* bound, int op) {
  PyObject* r = PyLong_Type.tp_richcompare(value, bound, op);
  if (!r) throw py::error_already_set();
  const bool reached = r == Py_True;
  Py_DECREF(r);
  return reached;
}

// Raises ValueError for an int of the exact type whose text the file could not
// hold: one of more digits than the interpreter's limit (`sys.set_int_max_str_digits()`)
// allows at the time of the call, which could not be written nor sent, or more
// than its default limit allows, whatever the limit of this process: another
// process at the default reads the file, and could not read that int (it would
// take the whole file for damaged). Such an int's digits are never made.
void check_has_text(PyObject* value) {
  if (short_int(value)) return;
  if (beyond_default_digits(value)) {
    // The smallest such int tells whether this process's own limit (the
    // default, or a lower one) refuses it too: the interpreter's refusal, which
    // names that limit, goes on then.
    PyObject* probe = PyLong_Type.tp_repr(g_beyond_default.ptr());
    if (!probe) throw py::error_already_set();
    Py_DECREF(probe);
    PyErr_Format(PyExc_ValueError,
                 "Exceeds the limit (%ld digits) for integer string conversion; a process at "
                 "the interpreter's default limit could not read it",
                 g_default_digits);
    throw py::error_already_set();
  }
  PyObject* digits = PyLong_Type.tp_repr(value);  // as the file's text is made
  if (!digits) throw py::error_already_set();
  Py_DECREF(digits);
}

// A text, number, true, false or None of the exact built-in type; nullptr for
// anything else. A subtype's value is copied from its storage. ValueError for
// an int whose text the interpreter refuses (check_has_text).
PyObject* plain_scalar(PyObject* value) {
  if (PyLong_CheckExact(value)) check_has_text(value);
  if (value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) ||
      PyFloat_CheckExact(value)) {
    return Py_NewRef(value);
  }
  PyObject* made = nullptr;
  if (PyUnicode_Check(value)) {
    made = read_back_text(value);
  } else if (PyLong_Check(value)) {
    py::object copy =
        py::reinterpret_steal<py::object>(_PyLong_Copy(reinterpret_cast<PyLongObject*>(value)));
    if (!copy) throw py::error_already_set();
    check_has_text(copy.ptr());
    return copy.release().ptr();
  } else if (PyFloat_Check(value)) {
    made = PyFloat_FromDouble(PyFloat_AS_DOUBLE(value));
  } else {
    return nullptr;
  }
  if (!made) throw py::error_already_set();
  return made;
}

// The text a key is written as, as `json` writes it; nullptr for a key of
// another kind.
PyObject* key_text(PyObject* key) {
  PyObject* made = nullptr;
  if (PyUnicode_Check(key)) {
    made = read_back_text(key);
  } else if (key == Py_None) {
    made = PyUnicode_FromString("null");
  } else if (key == Py_True) {
    made = PyUnicode_FromString("true");
  } else if (key == Py_False) {
    made = PyUnicode_FromString("false");
  } else if (PyFloat_Check(key)) {
    const double d = PyFloat_AS_DOUBLE(key);
    if (std::isnan(d)) {
      made = PyUnicode_FromString("NaN");
    } else if (std::isinf(d)) {
      made = PyUnicode_FromString(d > 0 ? "Infinity" : "-Infinity");
    } else {
      char* repr = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (!repr) throw py::error_already_set();
      made = PyUnicode_FromString(repr);
      PyMem_Free(repr);
    }
  } else if (PyLong_Check(key)) {
    made = PyLong_Type.tp_repr(key);  // int.__repr__, whatever a subclass makes of it
  } else {
    return nullptr;
  }
  if (!made) throw py::error_already_set();
  return made;
}

// An int whose text might meet the interpreter's limit is not: its copy tells.
inline bool is_plain_scalar(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) return !holds_pair(value);
  if (type == &PyLong_Type) return short_int(value);
  return type == &PyFloat_Type || type == &PyBool_Type || value == Py_None;
}

// How deep `in_file_form` looks into containers; a record nested deeper is copied.
constexpr int kPlainDepth = 50;

bool container_in_file_form(PyObject* value, int depth);

// Whether `value` is its own file form, all through: it holds only values of
// the exact built-in types (so nothing in it runs code of its own when hashed,
// compared or written), no tuple, no key but texts, no text that reads back
// joined, and no int long enough to meet the interpreter's limit on the digits
// of an int's text. It runs no code and allocates nothing.
inline bool in_file_form(PyObject* value, int depth = 0) {
  return is_plain_scalar(value) || container_in_file_form(value, depth);
}

bool container_in_file_form(PyObject* value, int depth) {
  if (depth >= kPlainDepth) return false;
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyDict_Type) {
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(value, &pos, &key, &item)) {
      if (!PyUnicode_CheckExact(key) || holds_pair(key) || !in_file_form(item, depth + 1)) {
        return false;
      }
    }
    return true;
  }
  if (type == &PyList_Type) {
    PyObject** items = PySequence_Fast_ITEMS(value);
    const Py_ssize_t n = PyList_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!in_file_form(items[i], depth + 1)) return false;
    }
    return true;
  }
  return false;
}

// A copy of `value` in its file form, made from the storage of its values
// without running any of their own code. `level` counts the arrays and objects
// around `value` and itself; with `deepest`, a value whose levels go past it
// raises RecursionError as one `json` could not write.
py::object file_form_of(PyObject* value, int level = 1, int deepest = 0) {
  if (PyObject* scalar = plain_scalar(value)) return py::reinterpret_steal<py::object>(scalar);
  rt::RecursionGuard depth(" while reading statistics records");
  if (deepest > 0 && level > deepest && (PyDict_Check(value) || PyList_Check(value) ||
                                         PyTuple_Check(value))) {
    PyErr_Format(PyExc_RecursionError,
                 "nested too deeply: a statistics record holds at most %d levels", deepest);
    throw py::error_already_set();
  }
  if (PyDict_Check(value)) {
    py::dict copy;
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(value, &pos, &key, &item)) {
      py::object k = py::reinterpret_borrow<py::object>(key);
      py::object v = py::reinterpret_borrow<py::object>(item);
      PyObject* text = key_text(k.ptr());
      if (!text) {
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                     Py_TYPE(k.ptr())->tp_name);
        throw py::error_already_set();
      }
      py::object held_key = py::reinterpret_steal<py::object>(text);
      py::object form = file_form_of(v.ptr(), level + 1, deepest);
      if (PyDict_SetItem(copy.ptr(), held_key.ptr(), form.ptr()) < 0) {
        throw py::error_already_set();
      }
    }
    return std::move(copy);
  }
  if (PyList_Check(value) || PyTuple_Check(value)) {
    py::object keep = py::reinterpret_borrow<py::object>(value);
    py::list copy(0);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(value, i));
      if (PyList_Append(copy.ptr(), file_form_of(item.ptr(), level + 1, deepest).ptr()) < 0) {
        throw py::error_already_set();
      }
    }
    return std::move(copy);
  }
  not_serializable(value);
}

}  // namespace

void init_default_digits() {
  if (g_beyond_default) return;
  py::object info = py::module_::import("sys").attr("int_info");
  py::object digits = py::getattr(info, "default_max_str_digits", py::none());
  if (!PyLong_CheckExact(digits.ptr())) return;  // an interpreter without the limit
  const long n = PyLong_AsLong(digits.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (n <= 0) return;
  py::object beyond =
      py::reinterpret_steal<py::object>(PyNumber_Power(py::int_(10).ptr(), digits.ptr(), Py_None));
  if (!beyond) throw py::error_already_set();
  py::object below = py::reinterpret_steal<py::object>(PyNumber_Negative(beyond.ptr()));
  if (!below) throw py::error_already_set();
  g_below_default.set(below);
  g_default_digits = n;
  g_beyond_default.set(beyond);  // the last: made whole
}

bool beyond_default_digits(py::handle value) {
  if (!g_beyond_default || short_int(value.ptr())) return false;
  return int_reaches(value.ptr(), g_beyond_default.ptr(), Py_GE) ||
         int_reaches(value.ptr(), g_below_default.ptr(), Py_LE);
}

void make_plain(Records& records, Records& originals, bool skip_unwritable, Records* refused,
                Records* why) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* record = records[i].ptr();
    try {
      if (!in_file_form(record)) {
        py::object copy = file_form_of(record, 1, kRecordDeepest);
        originals.push_back(std::move(records[i]));
        records[i] = std::move(copy);
      }
    } catch (py::error_already_set& e) {
      if (!skip_unwritable || !e.matches(PyExc_Exception)) throw;
      if (refused) {
        refused->push_back(records[i]);
        why->push_back(e.value());
      }
      originals.push_back(std::move(records[i]));
      continue;
    }
    if (kept != i) records[kept] = std::move(records[i]);
    ++kept;
  }
  records.resize(kept);
}

py::object file_form(py::handle value) {
  return file_form_of(value.ptr());
}

py::object record_form(py::handle record, py::object& why) {
  try {
    json_depth::Budget budget;
    return file_form_of(record.ptr(), 1, kRecordDeepest);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    why = e.value();
  }
  return py::object();
}

py::object unwritable(py::handle value) {
  py::object why;
  if (!in_file_form(value.ptr())) record_form(value, why);
  return why;
}

Py_hash_t value_hash(py::handle value) {
  return static_cast<Py_hash_t>(hash_of(value.ptr()));
}

void merge_records(py::handle bucket, const Records& memory) {
  py::list list = as_list(bucket);
  if (memory.empty()) return;
  Index index = index_of(memory);
  std::vector<bool> taken(memory.size(), false);
  for (Py_ssize_t p = 0; p < PyList_GET_SIZE(list.ptr()); ++p) {
    py::object record = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), p));
    std::ptrdiff_t i = take_equal(index, memory, taken, record);
    if (i < 0) continue;
    if (p >= PyList_GET_SIZE(list.ptr())) break;  // changed by an equality test
    // The memory copy takes the file record's place.
    if (PyList_SetItem(list.ptr(), p, memory[static_cast<std::size_t>(i)].inc_ref().ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  for (std::size_t i = 0; i < memory.size(); ++i) {
    if (!taken[i] && PyList_Append(list.ptr(), memory[i].ptr()) < 0) throw py::error_already_set();
  }
}

void remove_equal(py::handle bucket, const Records& carried) {
  py::list list = as_list(bucket);
  if (carried.empty()) return;
  Index index = index_of(carried);
  std::vector<bool> taken(carried.size(), false);
  py::list kept;
  for (Py_ssize_t p = 0; p < PyList_GET_SIZE(list.ptr()); ++p) {
    py::object record = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), p));
    if (take_equal(index, carried, taken, record) < 0) kept.append(record);
  }
  if (PyList_SetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()), kept.ptr()) < 0) {
    throw py::error_already_set();
  }
}

bool is_category(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  // The text type's own lower(), whatever a subclass makes of it.
  py::object lower =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type))
          .attr(CORE_NAME("lower"))(name);
  return !(PyUnicode_Check(lower.ptr()) &&
           PyUnicode_CompareWithASCIIString(lower.ptr(), "version") == 0);
}

}  // namespace core::statistics::detail
