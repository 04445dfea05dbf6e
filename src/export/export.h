// Export: the exporter choice (`_Export.Options`), the export switches
// (`_Export.Flags`), the export queue (`_Export.Queue`, `_Export.Queue.Task`)
// and the export process `Api._Export`. Later subsystems (project records, the
// Api) reach them through these functions; every operation goes through the
// object, so a plug-in's own subclass takes effect.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/runtime/declare.h"

namespace core::exporting {

namespace py = pybind11;

// --- classes (valid once the load has declared `_Export`) -------------------------------

py::handle flags_type();    // _Export.Flags
py::handle options_type();  // _Export.Options
py::handle queue_type();    // _Export.Queue
py::handle task_type();     // _Export.Queue.Task

// `isinstance(value, _Export.Flags)` and `isinstance(value, _Export.Options)`.
bool is_flags(py::handle value);
bool is_options(py::handle value);

// --- flags -------------------------------------------------------------------------------

// `_Export.Flags()`: every switch off.
py::object make_flags();
// `_Export.Flags()` loaded from a stored flags form (`flags.load(data)`).
py::object make_flags(py::handle data);

// --- options -----------------------------------------------------------------------------

// `_Export.Options(*exporters)`: `exporters` is any iterable (None counts as empty);
// only `Parameters.Options` values are kept, the first kept one is selected.
py::object make_options(py::handle exporters);
// `options.selected`: the selected exporter, or None.
py::object selected(py::handle options);

// --- both --------------------------------------------------------------------------------

// `target.data`: a new stored form.
py::object data(py::handle target);
// `target.load(data)`.
void load(py::handle target, py::handle data);

// Whether `data` has the shape that `load` reads: raise TypeError naming the
// first part that has another. An options form is a mapping whose "formats",
// when present, maps each format key to a mapping of option values; a flags
// form is a mapping. The values themselves are not looked at.
void check_options_form(py::handle data);
void check_flags_form(py::handle data);

// File names of exported files (pure; exposed for the C++ unit tests).
namespace naming {

// The next version after the numbers formed by `digit_runs` (decimal digits,
// any length, leading zeros allowed): one more than the largest of them, and 1
// when there are none. Returned as decimal digits without leading zeros.
std::string next_version(const std::vector<std::string>& digit_runs);

// ".v%02d" of a version given as decimal digits.
std::string version_part(const std::string& version);

// The marker of a reserved file whose full marker name (the file's name and
// ".Exporting") is longer than the file system holds: the start of the file's
// name, its version part ".v<digits>" when it has one, "~", `marker_tag` of the
// whole file name and ".Exporting", never longer than the file's name itself,
// so it fits wherever the file does. `file_name` is the name's bytes for the
// OS; the start is cut before a UTF-8 continuation byte.
std::string short_marker_name(const std::string& file_name);

// Sixteen lower-case hexadecimal digits of the 64-bit FNV-1a hash of `bytes`.
std::string marker_tag(const std::string& bytes);

// When `entry` has the shape of a short marker of a versioned file (any start,
// ".v", decimal digits, "~", a tag and ".Exporting"), gives true with the
// digits and the tag.
bool read_short_marker(const std::string& entry, std::string* digits, std::string* tag);

}  // namespace naming

// Declares the class `_Export` (the export component of `Api`) in the body of
// `Api`; the `Api` unit calls it.
void declare_api_export(rt::Scope& api_class_body);

}  // namespace core::exporting
