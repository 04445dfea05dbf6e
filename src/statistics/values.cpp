// Records as values: a hash that agrees with Python's equality, and the merge
// and erase of record lists by whole-record equality.
#include <cstdint>
#include <unordered_map>

#include "statistics/internal.h"

namespace core::statistics::detail {

namespace {

using Hash = std::uint64_t;


Hash own_hash(PyObject* value) {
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

using Index = std::unordered_multimap<Hash, std::size_t>;

Index index_of(const Records& records) {
  Index index;
  index.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) index.emplace(hash_of(records[i].ptr()), i);
  return index;
}

// The first record of `records` equal to `value` that is not taken yet; -1 when none.
std::ptrdiff_t take_equal(const Index& index, const Records& records, std::vector<bool>& taken,
                          py::handle value) {
  auto range = index.equal_range(hash_of(value.ptr()));
  std::size_t best = records.size();
  for (auto it = range.first; it != range.second; ++it) {
    std::size_t i = it->second;
    if (taken[i] || i >= best) continue;
    if (rt::same_or_equal(records[i], value)) best = i;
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

}  // namespace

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
