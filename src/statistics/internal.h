// Shared pieces of the statistics units: the classes as declared, the record
// values engine (hashing, merging and erasing JSON records on Python objects)
// and the JSON text of the statistics file.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "core/runtime/declare.h"
#include "core/runtime/library.h"
#include "foundation/json_depth.h"

namespace core::statistics::detail {

namespace py = pybind11;

struct Classes {
  rt::Held store, type, record, validate, checks, exported, feedback_sent, request, response;
};
Classes& classes();

// `time.time()`, looked up at each call.
py::object now();

// --- record values -------------------------------------------------------------------------

// A hash of a JSON-like value that agrees with the comparison of file forms
// (values.cpp): mappings hash by their items in any order, lists and tuples by
// their items in order, every NaN alike. Values of other kinds use their own
// hash (a constant when they have none). Meets the recursion limit.
Py_hash_t value_hash(py::handle value);

using Records = std::vector<py::object>;

// Levels of arrays and objects a record may hold: the file holds each inside
// its object and a record list, and nests at most json_depth::kDeepest levels.
constexpr int kRecordDeepest = json_depth::kDeepest - 2;

// Makes the records their file forms, what reading their JSON text back gives:
// values of the exact built-in types (texts, numbers, true, false, None, and
// dicts with text keys and lists of them; a surrogate pair held as two code
// points joined into one, as the reader joins their escapes), so a subclass's
// `__hash__` or `__eq__` never runs while the statistics file's turn is held,
// and a record meets its own copy in the file. A record that is its file form
// already stays as it is; any other (one that holds a tuple, a key that is not
// a text, a value of a subclass, or an int of more than 64 bits) is replaced by
// a copy made from its storage without running any of its own code.
// TypeError, as `json` raises it, for a value of another kind, ValueError, as
// the interpreter raises it, for an int (a value or a key) with more digits
// than it turns into text now (`sys.set_int_max_str_digits()`), or a value
// with more than its default limit allows (beyond_default_digits), and
// RecursionError for a record nested deeper than kRecordDeepest levels; with
// `skip_unwritable`, a record that could never be written into the file is
// left out instead, and goes to `refused` (when given), the exception that
// tells why to `why`. A record kept as it is may change once Python code runs:
// call this with the collector paused and use the records before anything
// else can run. The records replaced or left out go to `originals`, to be
// dropped only then (dropping the last reference to one may run its code).
void make_plain(Records& records, Records& originals, bool skip_unwritable = false,
                Records* refused = nullptr, Records* why = nullptr);

// Reads the interpreter's default limit on the digits of an int's text
// (`sys.int_info.default_max_str_digits`); called at load.
void init_default_digits();

// Whether the int `value` (of any int type) has more digits than the
// interpreter's default limit allows: the limit at which another process may
// read the file, whatever the limit of this one. Runs no code, makes no text.
bool beyond_default_digits(py::handle value);

// Why `value` could never be written into the file as a record (the exception
// make_plain would raise for it), or an empty handle when it can be, whatever
// the caller's depth. Runs no code of the value's own.
py::object unwritable(py::handle value);

// A copy of `value` in its file form (see make_plain), however deep: containers
// are always new, and no code of the value's own runs. TypeError, as `json`
// raises it, for a value of another kind, ValueError for an int whose text the
// interpreter refuses, now or at its default limit.
py::object file_form(py::handle value);

// A copy of `record` in its file form as file_form makes it, or an empty handle
// when it could never be written into the file as a record (see make_plain),
// with the exception that tells why in `why`, whatever the caller's depth.
py::object record_form(py::handle record, py::object& why);

// Merges `memory` (file forms, from `make_plain`) into `bucket` (a list): a
// memory record alike as a whole to a file record not matched yet takes that
// record's place; every other memory record is appended, in memory order.
// Records are alike when they would be written alike (a NaN like any NaN;
// 1, 1.0 and true apart; a mapping's items in any order).
void merge_records(py::handle bucket, const Records& memory);
// Removes from `bucket` one record alike to each of `carried` (file forms),
// keeping order.
void remove_equal(py::handle bucket, const Records& carried);

// One member of the in-memory statistics: its name and its records.
using Member = std::pair<py::object, Records>;
using Members = std::vector<Member>;

// Whether `name` is a category name: a text whose lower case is not "version".
bool is_category(py::handle name);

// --- the file's text -------------------------------------------------------------------

// Appends the JSON text of `value` as `json.dumps(value, indent=2,
// ensure_ascii=False)` gives it, as UTF-8, with each lone surrogate (which has
// no UTF-8 form) written as its escape, "\udce9". False (with `out` in an
// unspecified state) when the value holds something this writer leaves to
// `json`: a subclass of a container or number, a key or value of another kind,
// or a nesting deeper than it walks.
bool dump_indented(py::handle value, std::string& out);

// Writes `data` as the JSON file at `path` (normalised already), as
// `_File.Json.write` does: the whole text is made first, then written to a
// temporary file that is renamed over the file.
void write_file(py::handle path, py::handle data);

// Declarations, in the order of the `_Statistics` body.
void declare_type(rt::Class& statistics);
void declare_messages(rt::Class& statistics);

}  // namespace core::statistics::detail
