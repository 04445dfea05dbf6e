// The loaded module and the interpreter's library functions that several
// subsystems call, each looked up once at load. Like every process-wide object
// held from C++, they are deliberately leaked references (see Held), so that
// nothing is released after the interpreter has gone.
#pragma once

#include <pybind11/pybind11.h>

#include "core/runtime/declare.h"

namespace core::rt {

namespace py = pybind11;

// The module the load fills, or an empty handle before (and after a failed) load.
py::handle module();
// Binds the module being loaded; an empty handle forgets it again.
void bind_module(py::handle module);

struct Library {
  Held deepcopy;     // copy.deepcopy
  Held dumps;        // json.dumps
  Held time;         // the time module: `time.time` is looked up at each call
  Held uuid4;        // uuid.uuid4
  Held sorted;       // builtins.sorted
  Held name_getter;  // operator.attrgetter("name")
  Held exists, join, split, splitext, dirname, normpath;  // os.path
};

// The library functions, filled by load_library().
const Library& library();
// Imports what Library holds; the load runs it before declaring the surface.
void load_library();

}  // namespace core::rt
