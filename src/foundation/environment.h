// The environment contract (`Environment`) and the standalone environment
// (`_LocalEnv`): where settings, statistics and projects live, the host kind
// and its scope, and the "~" form of stored paths.
#pragma once

#include <pybind11/pybind11.h>

namespace core::environment {

namespace py = pybind11;

// The classes `Environment` and `_LocalEnv`.
py::handle type();
py::handle local_type();

// A new standalone environment, `_LocalEnv()` (creates its folders, publishes
// its variables).
py::object make_local();

// An environment's answers, read through the object so that a host's own
// members (and overrides) are used.
py::object target(py::handle env);
py::object scope(py::handle env);
py::object root(py::handle env);
py::object settings_file(py::handle env);
py::object settings_directory(py::handle env);
py::object projects_directory(py::handle env);
py::object statistics_file(py::handle env);
// `env.decode_user(path)` and `env.encode_user(path)`.
py::object decode_user(py::handle env, py::handle path);
py::object encode_user(py::handle env, py::handle path);

// `Environment`'s own conversions between a real path and its stored form, in
// which a leading "~" stands for the user's home and "/" separates. TypeError
// when the home is not set (or empty) or `path` is not a path.
py::object decode(py::handle path);
py::object encode(py::handle path);

// Creates the folder at `path` (one level, default mode) when nothing exists
// there; a folder that appears meanwhile is accepted.
void ensure_folder(py::handle path);

}  // namespace core::environment
