// `_Settings.Check.State`: the "check" section of the settings file (the check
// directories, the check mode, the workspace configuration and the presets).
#include "settings/internal.h"

namespace core::settings::detail {

namespace {

// Builds each part from its key in the section, with a default for a missing one; `mode` is held
// as read, without a test. Stored check settings come under "list" but are held as `config`. The
// presets default is a mapping, which `presets_load` treats as no presets because it is not a
// list.
void state_init(py::handle self, py::handle data) {
  py::object directories = get_or(data, CORE_NAME("directories"), py::list());
  set_field(self, CORE_NAME("directories"), call(classes().directory_list.get(), directories));
  set_field(self, CORE_NAME("mode"), get_or(data, CORE_NAME("mode"), py::int_(0)));
  py::object form = get_or(data, CORE_NAME("list"), py::dict());
  set_field(self, CORE_NAME("config"), call(classes().config.get(), form));
  py::object presets = get_or(data, CORE_NAME("presets"), py::dict());
  set_field(self, CORE_NAME("presets"), call(classes().presets.get(), presets));
}

// Collects the current `data` of the three held objects under the keys `state_init` reads, so the
// result can be loaded again.
py::dict state_data(py::handle self) {
  py::dict section;
  section[CORE_NAME("directories")] =
      field(field(self, CORE_NAME("directories")), CORE_NAME("data"));
  section[CORE_NAME("mode")] = field(self, CORE_NAME("mode"));
  section[CORE_NAME("list")] = field(field(self, CORE_NAME("config")), CORE_NAME("data"));
  section[CORE_NAME("presets")] = field(field(self, CORE_NAME("presets")), CORE_NAME("data"));
  return section;
}

}  // namespace

void declare_state(rt::Class& check) {
  rt::Class c(check, "State");
  c.method("__init__", {"self", "data"}, state_init);
  c.property("data", state_data);
  classes().state.set(c.end());
}

}  // namespace core::settings::detail
