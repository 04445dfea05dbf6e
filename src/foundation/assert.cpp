// `_Assert`: the tests of outside objects and the cleaning of JSON data.
#include "core/surface.h"
#include "foundation/asserts.h"
#include "foundation/error.h"
#include "foundation/naming.h"

namespace core {

namespace asserts {

void input_attribute(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) throw py::type_error("Wrong Type for Attribute Name");
  if (PyUnicode_GET_LENGTH(name.ptr()) == 0) throw py::value_error("Empty Attribute Name");
  if (!naming::is_attribute(name)) error::raise_name(error::Kind::wrong_attribute_name, name);
  if (naming::is_private(name)) error::raise_name(error::Kind::private_attribute_name, name);
}

}  // namespace asserts

void declare_assert(rt::Module& m) {
  rt::Class a(m, "_Assert");
  {
    rt::Class parameters(a, "Parameters");
    {
      rt::Class input(parameters, "Input");
      input.static_method("attribute", {"name"}, asserts::input_attribute);
      input.end();
    }
    parameters.end();
  }
  a.end();
}

}  // namespace core
