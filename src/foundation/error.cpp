/*
 * Creates the exception classes from one table of names and texts, and raises them from C++. A
 * `Kind` value is the index into both the table and the array of finished classes, so the enum and
 * the table must keep the same order. `declare_error` fills the array and has to run before a
 * class is fetched or raised. Two kinds build their text at construction from an attribute name;
 * the others answer the table's text directly.
 */
#include "foundation/error.h"

#include <array>

#include "core/surface.h"

namespace core {

namespace error {

namespace {

struct Spec {
  const char* name;
  const char* text;
};

// In declaration order; indexed by Kind.
constexpr std::array<Spec, 7> kSpecs = {{
    {"WrongAttributeName", "Wrong Name for Attribute"},
    {"PrivateAttributeName", "Used Private Name for Attribute"},
    {"AttributeNameRepeat", "Attribute Name Repeat"},
    {"ParameterInputType", "Used Wrong Class Type in Parameter Block"},
    {"AccessQueueTimeout", "Await Time for File Access is Out"},
    {"NoFeedbackEmail", "Lost Email to Send Feedback Message"},
    {"ValidationError", "Check Task Found Issue"},
}};

// The slots are filled by `declare_error`, and `type` hands out handles that these entries keep
// alive.
std::array<rt::Held, 7> g_types;

const Spec& spec_of(Kind kind) {
  return kSpecs[static_cast<std::size_t>(kind)];
}

// The two attribute-name errors: the fixed text, then ` - "name"` for a truthy name.
template <Kind K>
void named_init(py::handle self, py::handle name) {
  py::object text = py::str(spec_of(K).text);
  // The name "2x" gives `Wrong Name for Attribute - "2x"`; the default empty name leaves the fixed
  // text alone.
  if (PyObject_IsTrue(name.ptr())) text = py::str("{} - \"{}\"").format(text, name);
  py::setattr(self, CORE_NAME("_text"), text);
}

py::object named_str(py::handle self) {
  return self.attr(CORE_NAME("_text"));
}

// The kind is a template argument, so the text needs nothing stored on the instance.
template <Kind K>
py::str fixed_str(py::handle) {
  return py::str(spec_of(K).text);
}

}  // namespace

py::handle type(Kind kind) {
  return g_types[static_cast<std::size_t>(kind)].get();
}

void raise(Kind kind) {
  // No arguments reach the class, so an attribute-name kind raised this way has the bare text.
  PyErr_SetNone(type(kind).ptr());
  throw py::error_already_set();
}

void raise_name(Kind kind, py::handle name) {
  py::dict kwargs;
  kwargs["name"] = name;
  // Only the two attribute-name classes accept this keyword; for another kind the construction
  // itself would raise TypeError. A failure while constructing goes out in place of the intended
  // error.
  py::object instance = type(kind)(**kwargs);
  PyErr_SetObject(type(kind).ptr(), instance.ptr());
  throw py::error_already_set();
}

}  // namespace error

void declare_error(rt::Module& m) {
  using error::Kind;
  py::handle base(PyExc_Exception);
  rt::Class ns(m, "Error");
  auto named = [&](Kind kind, auto init) {
    rt::Class c(ns, error::spec_of(kind).name, nullptr, base);
    // The default name lets the class be constructed without arguments, as `raise` does.
    c.method("__init__", {"self", {"name", py::str("")}}, init);
    c.method("__str__", {"self"}, error::named_str);
    error::g_types[static_cast<std::size_t>(kind)].set(c.end());
  };
  auto fixed = [&](Kind kind, auto str, const char* doc) {
    rt::Class c(ns, error::spec_of(kind).name, doc, base);
    c.method("__str__", {"self"}, str);
    error::g_types[static_cast<std::size_t>(kind)].set(c.end());
  };
  named(Kind::wrong_attribute_name, error::named_init<Kind::wrong_attribute_name>);
  named(Kind::private_attribute_name, error::named_init<Kind::private_attribute_name>);
  fixed(Kind::attribute_name_repeat, error::fixed_str<Kind::attribute_name_repeat>, nullptr);
  fixed(Kind::parameter_input_type, error::fixed_str<Kind::parameter_input_type>, nullptr);
  fixed(Kind::access_queue_timeout, error::fixed_str<Kind::access_queue_timeout>, nullptr);
  fixed(Kind::no_feedback_email, error::fixed_str<Kind::no_feedback_email>, nullptr);
  fixed(Kind::validation_error, error::fixed_str<Kind::validation_error>,
        "Issue found while validation process.");
  ns.end();
}

}  // namespace core
