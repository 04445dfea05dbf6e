// File paths of exported files (see file_name.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace core::exporting::detail {

namespace py = pybind11;

// The file name made one path component: "/", "\", NUL and control characters
// become "_", and an empty, "." or ".." name becomes "_". TypeError for a
// value that is not text.
py::str safe_component(py::handle filename);

// `Api._Export._create_path(directory, filename, type, version_control)`.
py::object create_path(py::handle directory, py::handle filename, py::handle type,
                       py::handle version_control);

// True when `path` is text and, normalised, lies directly in `directory`.
bool inside_folder(py::handle directory, py::handle path);

// `os.fspath(value)` when that is text; else (also for a value that has no
// file-system form) a null object.
py::object fs_text(py::handle value);

// `os.path.abspath(path)`.
py::object absolute(py::handle path);

// True when `directory` is a path (text, or an object whose file-system form is
// text) that names a folder, through links.
bool is_folder(py::handle directory);

// `os.path.dirname(path)`.
py::object folder_of(py::handle path);

}  // namespace core::exporting::detail
