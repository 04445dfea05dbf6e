// `_Settings`: the settings store over the settings file, with its sections,
// and the namespace's declaration.
#include "core/surface.h"
#include "settings/internal.h"
#include "settings/settings.h"

namespace core {

namespace settings::detail {

namespace {

void declare_check(rt::Class& settings) {
  rt::Class c(settings, "Check");
  declare_state(c);
  declare_check_entry(c);
  declare_config(c);
  declare_directory(c);
  declare_presets(c);
  classes().check.set(c.end());
}

}  // namespace

}  // namespace settings::detail

void declare_settings(rt::Module& m) {
  namespace d = settings::detail;
  d::init_cached();
  rt::Class c(m, "_Settings");
  c.attr("version", py::int_(4));
  d::declare_check(c);
  d::classes().settings.set(c.end());
}

}  // namespace core
