// Constants: the module's named values, in five groups.
#include <initializer_list>
#include <utility>

#include "core/surface.h"
#include "foundation/text.h"

namespace core {

namespace {

constexpr const char* kStub = "(see constants.pyi stub file)";

using Texts = std::initializer_list<std::pair<const char*, const char*>>;
using Numbers = std::initializer_list<std::pair<const char*, int>>;

// Each text member is its own `_str` call, made when its statement runs.
void texts(rt::Class& c, Texts members) {
  for (const auto& [name, value] : members) c.attr(name, text::to_str(py::str(value)));
}

// The members are plain Python ints and not enum objects, so equal numbers of different groups
// compare equal: Check.Mode.Project and Export.Mode.Project are both 1.
void numbers(rt::Class& c, Numbers members) {
  for (const auto& [name, value] : members) c.attr(name, py::int_(value));
}

}  // namespace

// Outer classes stay open while their inner classes are declared in blocks of their own, and end()
// is called from the innermost outwards. A new group needs its own end() before the one of the
// class around it.
void declare_constants(rt::Module& m) {
  rt::Class constants(m, "Constants");
  {
    rt::Class check(constants, "Check");
    {
      rt::Class mode(check, "Mode", "Enum to switch check logic.");
      numbers(mode, {{"Selection", 0}, {"Project", 1}});
      mode.end();
    }
    {
      rt::Class category(check, "Category", kStub);
      // Code that compares categories sees the value and not the member name: MeshNonManifold
      // reads "mesh non-manifold", with a space and a hyphen.
      texts(category, {{"Scene", "scene"},
                       {"Object", "object"},
                       {"Mesh", "mesh"},
                       {"MeshNonManifold", "mesh non-manifold"},
                       {"Mapping", "mapping"},
                       {"Material", "material"},
                       {"Lod", "lod"},
                       {"Project", "project"}});
      category.end();
    }
    {
      rt::Class result(check, "Result", kStub);
      // The checks rank these four by index, from 0 for pass to 3 for error, and task_init fills
      // its tables for exactly four. A fifth status would need a place there too.
      texts(result, {{"Pass", "pass"}, {"Info", "info"}, {"Fail", "fail"}, {"Error", "error"}});
      result.end();
    }
    check.end();
  }
  {
    rt::Class exporting(constants, "Export");
    {
      rt::Class format(exporting, "Format", kStub);
      texts(format, {{"FBX", "fbx"}});
      format.end();
    }
    {
      rt::Class mode(exporting, "Mode", "Enum to switch export logic.");
      numbers(mode, {{"Choose", 0}, {"Project", 1}, {"Local", 2}});
      mode.end();
    }
    exporting.end();
  }
  {
    rt::Class scene(constants, "Scene");
    {
      rt::Class type(scene, "Type", kStub);
      // Values here keep inner capitals, as in "sceneRoot", unlike the lower-case categories
      // above; "mesh" occurs in both groups.
      texts(type, {{"Ghost", "ghost"},
                   {"SceneRoot", "sceneRoot"},
                   {"Transform", "transform"},
                   {"Mesh", "mesh"},
                   {"Locator", "locator"},
                   {"LodGroup", "lodGroup"}});
      type.end();
    }
    scene.end();
  }
  {
    rt::Class plugin(constants, "Plugin");
    {
      rt::Class status(plugin, "Status", "Aliases of bool values.");
      // The bool objects themselves are stored, so Success is True holds by identity as well as by
      // value.
      status.attr("Success", Py_True);
      status.attr("Failure", Py_False);
      status.end();
    }
    {
      rt::Class target(plugin, "Target", kStub);
      texts(target, {{"DCC_Maya", "maya"},
                     {"DCC_3dsMax", "3dsmax"},
                     {"DCC_Blender", "blender"},
                     {"Standalone", "standalone"}});
      target.end();
    }
    plugin.end();
  }
  {
    rt::Class name(constants, "Name");
    {
      rt::Class filter(name, "Filter", kStub);
      texts(filter, {{"LATIN", "LATIN"},
                     {"EN_RU", "EN_RU"},
                     {"EMPTY", "EMPTY"},
                     {"SPACE", "SPACE"},
                     {"GHOST", "GHOST"}});
      filter.end();
    }
    name.end();
  }
  constants.end();
}

}  // namespace core
