// The module body's top-level statements: one declaration unit per top-level
// namespace, each in its subsystem's folder, run by the load in this order.
#pragma once

#include "core/runtime/declare.h"

// Every namespace's unit is part of the build: a missing one fails at link time.
#define CORE_DECLARATION(fn) void fn(rt::Module&)

namespace core {

namespace py = pybind11;

void declare_text(rt::Module&);       // _Str, _str, _format
void declare_constants(rt::Module&);  // Constants

CORE_DECLARATION(declare_mask);            // Mask
CORE_DECLARATION(declare_type_mapping);    // TypeMapping
CORE_DECLARATION(declare_environment);     // Environment
CORE_DECLARATION(declare_local_env);       // _LocalEnv
CORE_DECLARATION(declare_api);             // Api
CORE_DECLARATION(declare_scene);           // Scene
CORE_DECLARATION(declare_hierarchy);       // _Hierarchy
CORE_DECLARATION(declare_structure);       // Structure
CORE_DECLARATION(declare_check);           // Check
CORE_DECLARATION(declare_export);          // _Export
CORE_DECLARATION(declare_parameters);      // Parameters
CORE_DECLARATION(declare_settings);        // _Settings
CORE_DECLARATION(declare_project);         // _Project
CORE_DECLARATION(declare_statistics);      // _Statistics
CORE_DECLARATION(declare_callbacks);       // _CallBacks
CORE_DECLARATION(declare_assert);          // _Assert
CORE_DECLARATION(declare_error);           // Error
CORE_DECLARATION(declare_file);            // _File
CORE_DECLARATION(declare_logger);          // Logger
CORE_DECLARATION(declare_update_tracker);  // UpdateTracker
CORE_DECLARATION(declare_names_control);   // _NamesControl
CORE_DECLARATION(declare_naming);          // _Naming

}  // namespace core
