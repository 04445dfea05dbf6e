// What later subsystems use of `_Settings`: the classes for instance tests, the
// constructors of the objects they hold, and the operations of configurations,
// presets and the store that checklists, patterns, projects, statistics and the
// API call. Operations go through the object, so a plug-in's or a subclass's
// own members take effect.
#pragma once

#include <pybind11/pybind11.h>

namespace core::settings {

namespace py = pybind11;

// The classes as declared.
py::handle settings_type();        // _Settings
py::handle check_type();           // _Settings.Check (one configuration entry)
py::handle state_type();           // _Settings.Check.State
py::handle config_type();          // _Settings.Check.Config
py::handle directory_type();       // _Settings.Check.Directory
py::handle directory_list_type();  // _Settings.Check.Directory.List
py::handle presets_type();         // _Settings.Check.Presets
py::handle preset_set_type();      // _Settings.Check.Presets.Set
py::handle editor_type();          // _Settings.Check.Presets.Editor
py::handle server_type();          // _Settings.Server
py::handle urls_type();            // _Settings.URLs

// isinstance tests.
bool is_config(py::handle value);
bool is_presets(py::handle value);
bool is_directory_list(py::handle value);
bool is_settings(py::handle value);

// `_Settings(environment)`: reads the settings file; never fails on its content.
py::object make_settings(py::handle environment);

// Check configurations.
// `_Settings.Check.Config(form)`: raises as the constructor does (AttributeError
// for a form that is not a mapping of mappings).
py::object make_config(py::handle form);
// A configuration from a stored check-configuration form that may have the
// wrong shape: a form that is not a mapping gives an empty configuration, a
// record that is not a mapping counts as an empty record; each logs "{}: {}".
// `what` names the holder in the log line (e.g. "rule checklist").
py::object config_from_stored(py::handle form, const char* what);
py::object empty_config();                                                  // Config.empty()
py::object config_get(py::handle config, py::handle class_id, bool force);  // config.get(id, force)
void config_mask(py::handle config, py::handle class_ids);  // config.mask(*class_ids)
py::object config_data(py::handle config);                  // config.data
py::object config_clone(py::handle config);                 // config.clone()
void config_apply(py::handle config, py::handle other);     // config.apply(other)

// Whether `value` can be loaded by a parameter block as stored parameter sets:
// a false value (none, an empty list or mapping) or a list of mappings. A check
// entry's `parameters` that fails this test is of the wrong shape.
bool is_parameters_form(py::handle value);

// Presets.
py::object make_presets();  // _Settings.Check.Presets(): an empty list, never stored
// `_Settings.Check.Presets.Editor(check_list, presets)`.
py::object make_editor(py::handle check_list, py::handle presets);

// Check directories: `directories.embed(module)`.
void embed(py::handle directories, py::handle module);

// The store's sections and values, read through the object.
py::object check_section(py::handle settings);   // settings.check
py::object directories(py::handle settings);     // settings.check.directories
py::object check_mode(py::handle settings);      // settings.check.mode
py::object check_config(py::handle settings);    // settings.check.config
py::object check_presets(py::handle settings);   // settings.check.presets
py::object export_section(py::handle settings);  // settings.export
py::object workspace(py::handle settings);       // settings.workspace
py::object server(py::handle settings);          // settings.server
py::object urls(py::handle settings);            // settings.urls
py::object erase_sent(py::handle settings);      // settings.server.erase_sent
void write(py::handle settings);                 // settings.write(): logs, never raises

}  // namespace core::settings
