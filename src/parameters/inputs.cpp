// The input base `Parameters._Input` and the single-value kinds `IntRange`,
// `FloatRange`, `RegEx` and `Switch`.
#include "foundation/asserts.h"
#include "parameters/internal.h"

namespace core::parameters::detail {

using namespace pybind11::literals;

namespace {

// A one-key stored form {key: value}.
py::dict form(py::handle key, py::handle value) {
  // For example, key "value" and value 50 give {"value": 50}, which `load_field` reads back under
  // the same key.
  py::dict d;
  d[key] = value;
  return d;
}

// `self.<name> = data.get(key, fallback)`, with no type test.
void load_field(py::handle self, py::handle name, py::handle data, py::handle key,
                py::handle fallback) {
  // A missing key does not leave the field alone: the fallback replaces the current value.
  py::setattr(self, name, get_or(data, key, fallback));
}

// Marked as not returning, so the functions below that promise a result can end with this call.
[[noreturn]] void not_implemented() {
  raise_bare(PyExc_NotImplementedError);
}

// _Input

py::object input_data(py::handle) {
  // The base has no stored form of its own. Reading `data` on a plain `_Input` raises
  // NotImplementedError, which the block's `read_member` does not treat as a missing member but
  // passes on.
  not_implemented();
}
void input_load(py::handle, py::handle) {
  not_implemented();
}
py::object input_clone(py::handle) {
  not_implemented();
}
// Declared with a getter only, as are the label and the help text. Tasks use this name as the key
// of their table, so it has to stay the same after construction.
py::object input_attr(py::handle self) {
  return field(self, CORE_NAME("_attr"));
}
py::object input_label(py::handle self) {
  return field(self, CORE_NAME("_label"));
}
py::object input_help_text(py::handle self) {
  return field(self, CORE_NAME("_help_text"));
}

// IntRange and FloatRange share their text fields.

void set_range_texts(py::handle self, py::handle prefix, py::handle units) {
  // Kept under underscored names because `prefix` and `units` are properties without a setter;
  // `apply_spec` of the slice list writes these same two fields.
  py::setattr(self, CORE_NAME("_prefix"), prefix);
  py::setattr(self, CORE_NAME("_units"), units);
}

py::object range_prefix(py::handle self) {
  return field(self, CORE_NAME("_prefix"));
}
py::object range_units(py::handle self) {
  return field(self, CORE_NAME("_units"));
}

// Only the value is stored. The limits, the step and the texts come from the declaration, so a
// saved state does not bring back old limits.
py::dict value_data(py::handle self) {
  return form(CORE_NAME("value"), field(self, CORE_NAME("value")));
}

void int_range_init(py::handle self, py::handle attr_name, py::handle minimum, py::handle maximum,
                    py::handle step, py::handle value, py::handle prefix, py::handle units,
                    py::handle label, py::handle help_text) {
  input_init(self, attr_name, label, help_text);
  // `PyLong_Check` accepts int and its subclasses, bool among them, and refuses floats, even 1.0.
  for (py::handle number : {minimum, maximum, step, value}) require(PyLong_Check(number.ptr()));
  require(is_text(prefix));
  require(is_text(units));
  // The limits, the step and the value are plain attributes that can be set from outside, which
  // `apply_spec` of the slice list relies on.
  py::setattr(self, CORE_NAME("minimum"), minimum);
  py::setattr(self, CORE_NAME("maximum"), maximum);
  py::setattr(self, CORE_NAME("step"), step);
  py::setattr(self, CORE_NAME("value"), value);
  set_range_texts(self, prefix, units);
}

void int_range_load(py::handle self, py::handle data) {
  // The fallback equals the constructor's default value and not the value this range was declared
  // with: a range made with value 10 and loaded from {} ends at 50. Keep it in step with
  // `declare_int_range`.
  load_field(self, CORE_NAME("value"), data, CORE_NAME("value"), py::int_(50));
}

// Copies the current value, so a clone made after a load starts from the loaded one. The
// constructor tests the types again, which `load` does not do, so a stored value of another type
// is refused here at the latest.
py::object int_range_clone(py::handle self) {
  return classes().int_range.get()(
      "attr_name"_a = field(self, CORE_NAME("attr")),
      "minimum"_a = field(self, CORE_NAME("minimum")),
      "maximum"_a = field(self, CORE_NAME("maximum")), "step"_a = field(self, CORE_NAME("step")),
      "value"_a = field(self, CORE_NAME("value")), "prefix"_a = field(self, CORE_NAME("prefix")),
      "units"_a = field(self, CORE_NAME("units")), "label"_a = field(self, CORE_NAME("label")),
      "help_text"_a = field(self, CORE_NAME("help_text")));
}

void float_range_init(py::handle self, py::handle attr_name, py::handle minimum, py::handle maximum,
                      py::handle step, py::handle precision, py::handle value, py::handle prefix,
                      py::handle units, py::handle label, py::handle help_text) {
  input_init(self, attr_name, label, help_text);
  // Only floats pass, with no conversion from int: a minimum of 0 is refused where 0.0 is
  // accepted.
  for (py::handle number : {minimum, maximum, step, value}) require(PyFloat_Check(number.ptr()));
  // The one whole number among the numeric arguments; 2.0 is refused.
  require(PyLong_Check(precision.ptr()));
  require(is_text(prefix));
  require(is_text(units));
  py::setattr(self, CORE_NAME("minimum"), minimum);
  py::setattr(self, CORE_NAME("maximum"), maximum);
  py::setattr(self, CORE_NAME("step"), step);
  py::setattr(self, CORE_NAME("value"), value);
  py::setattr(self, CORE_NAME("precision"), precision);
  set_range_texts(self, prefix, units);
}

void float_range_load(py::handle self, py::handle data) {
  // As with the integer range, the fallback is the constructor's default: a range declared with
  // 0.2 and loaded from {} ends at 0.5.
  load_field(self, CORE_NAME("value"), data, CORE_NAME("value"), py::float_(0.5));
}

py::object float_range_clone(py::handle self) {
  // Passed by keyword, since `precision` stands between `step` and `value` and the positions
  // therefore differ from those of the integer range.
  return classes().float_range.get()(
      "attr_name"_a = field(self, CORE_NAME("attr")),
      "minimum"_a = field(self, CORE_NAME("minimum")),
      "maximum"_a = field(self, CORE_NAME("maximum")), "step"_a = field(self, CORE_NAME("step")),
      "precision"_a = field(self, CORE_NAME("precision")),
      "value"_a = field(self, CORE_NAME("value")), "prefix"_a = field(self, CORE_NAME("prefix")),
      "units"_a = field(self, CORE_NAME("units")), "label"_a = field(self, CORE_NAME("label")),
      "help_text"_a = field(self, CORE_NAME("help_text")));
}

// RegEx

void regex_init(py::handle self, py::handle attr_name, py::handle text, py::handle label,
                py::handle help_text) {
  input_init(self, attr_name, label, help_text);
  // Tests only that the pattern is text. It is not compiled here, so a malformed pattern is stored
  // like any other.
  require(is_text(text));
  py::setattr(self, CORE_NAME("text"), text);
}

// Hands back the object that the comparison produced, without reducing it to a C++ bool. A null
// result means the comparison raised, and that error is passed on.
py::object compare_equal(py::handle a, py::handle b) {
  PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Two expressions are equal when their pattern texts are; the name, label and help text play no
// part. An input named a with ".+" equals one named b with ".+", and also the plain string ".+".
// Any other type compares as False.
py::object regex_eq(py::handle self, py::handle other) {
  if (is_instance(other, classes().regex)) {
    return compare_equal(field(self, CORE_NAME("text")), field(other, CORE_NAME("text")));
  }
  if (is_text(other)) return compare_equal(field(self, CORE_NAME("text")), other);
  return py::bool_(false);
}

py::dict regex_data(py::handle self) {
  return form(CORE_NAME("text"), field(self, CORE_NAME("text")));
}

void regex_load(py::handle self, py::handle data) {
  // A stored form without the key sets the pattern back to ".+", the constructor's default, even
  // if this input was declared with a different one.
  load_field(self, CORE_NAME("text"), data, CORE_NAME("text"), py::str(".+"));
}

py::object regex_clone(py::handle self) {
  return classes().regex.get()("attr_name"_a = field(self, CORE_NAME("attr")),
                               "text"_a = field(self, CORE_NAME("text")),
                               "label"_a = field(self, CORE_NAME("label")),
                               "help_text"_a = field(self, CORE_NAME("help_text")));
}

// Switch

void switch_init(py::handle self, py::handle attr_name, py::handle enabled, py::handle label,
                 py::handle help_text) {
  input_init(self, attr_name, label, help_text);
  // True and False only, so that 1 or "yes" is not taken for a setting.
  require(PyBool_Check(enabled.ptr()));
  py::setattr(self, CORE_NAME("enabled"), enabled);
}

py::dict switch_data(py::handle self) {
  return form(CORE_NAME("enabled"), field(self, CORE_NAME("enabled")));
}

void switch_load(py::handle self, py::handle data) {
  // A missing key turns the switch off, also when it was declared as enabled.
  load_field(self, CORE_NAME("enabled"), data, CORE_NAME("enabled"), py::bool_(false));
}

py::object switch_clone(py::handle self) {
  return classes().switch_input.get()("attr_name"_a = field(self, CORE_NAME("attr")),
                                      "enabled"_a = field(self, CORE_NAME("enabled")),
                                      "label"_a = field(self, CORE_NAME("label")),
                                      "help_text"_a = field(self, CORE_NAME("help_text")));
}

// The members that follow the constructor of both ranges.
void range_members(rt::Class& c, void (*load)(py::handle, py::handle),
                   py::object (*clone)(py::handle)) {
  // The two ranges differ only in `load` and `clone`, which come in as function pointers; the rest
  // works on fields that both constructors set under the same names.
  c.property("prefix", range_prefix);
  c.property("units", range_units);
  c.property("data", value_data);
  c.method("load", {"self", "data"}, load);
  c.method("clone", {"self"}, clone);
}

py::str empty() {
  return py::str("");
}

}  // namespace

// The common part of the constructors. The other kinds call it directly as their first step, so
// the name and texts are checked and set before their own fields.
void input_init(py::handle self, py::handle attr_name, py::handle label, py::handle help_text) {
  // The name later becomes an attribute of a parameter task, so it is checked before anything is
  // stored.
  asserts::input_attribute(attr_name);
  py::setattr(self, CORE_NAME("_attr"), attr_name);
  require(is_text(label));
  require(is_text(help_text));
  py::setattr(self, CORE_NAME("_label"), label);
  py::setattr(self, CORE_NAME("_help_text"), help_text);
}

py::object input_str(py::handle self) {
  // Reads the public properties. An input made with the name limit alone gives attr="limit"
  // label="" help="".
  return py::str("attr=\"{}\" label=\"{}\" help=\"{}\"")
      .format(field(self, CORE_NAME("attr")), field(self, CORE_NAME("label")),
              field(self, CORE_NAME("help_text")));
}

// Has to run before the other kinds are declared, because they take `classes().input` as their
// base class. From it they inherit the name, the texts and `__str__`.
void declare_input(rt::Class& parameters) {
  rt::Class c(parameters, "_Input");
  c.method("__init__", {"self", "attr_name", {"label", empty()}, {"help_text", empty()}},
           input_init);
  c.method("__str__", {"self"}, input_str);
  c.property("data", input_data);
  c.method("load", {"self", "data"}, input_load);
  c.method("clone", {"self"}, input_clone);
  c.property("attr", input_attr);
  c.property("label", input_label);
  c.property("help_text", input_help_text);
  classes().input.set(c.end());
}

void declare_int_range(rt::Class& parameters) {
  rt::Class c(parameters, "IntRange", kStub, classes().input.get());
  c.method("__init__",
           {"self",
            "attr_name",
            {"minimum", py::int_(0)},
            {"maximum", py::int_(100)},
            {"step", py::int_(1)},
            {"value", py::int_(50)},
            {"prefix", empty()},
            {"units", empty()},
            {"label", empty()},
            {"help_text", empty()}},
           int_range_init);
  range_members(c, int_range_load, int_range_clone);
  classes().int_range.set(c.end());
}

// The defaults are written as floats because `float_range_init` applies its type test to them as
// well; only `precision` is an integer.
void declare_float_range(rt::Class& parameters) {
  rt::Class c(parameters, "FloatRange", kStub, classes().input.get());
  c.method("__init__",
           {"self",
            "attr_name",
            {"minimum", py::float_(0.0)},
            {"maximum", py::float_(1.0)},
            {"step", py::float_(0.05)},
            {"precision", py::int_(2)},
            {"value", py::float_(0.5)},
            {"prefix", empty()},
            {"units", empty()},
            {"label", empty()},
            {"help_text", empty()}},
           float_range_init);
  range_members(c, float_range_load, float_range_clone);
  classes().float_range.set(c.end());
}

void declare_regex(rt::Class& parameters) {
  rt::Class c(parameters, "RegEx", kStub, classes().input.get());
  c.method(
      "__init__",
      {"self", "attr_name", {"text", py::str(".+")}, {"label", empty()}, {"help_text", empty()}},
      regex_init);
  // Defined on this kind alone; the other kinds in this file declare no comparison of their own.
  c.method("__eq__", {"self", "other"}, regex_eq);
  c.property("data", regex_data);
  c.method("load", {"self", "data"}, regex_load);
  c.method("clone", {"self"}, regex_clone);
  classes().regex.set(c.end());
}

void declare_switch(rt::Class& parameters) {
  rt::Class c(parameters, "Switch", kStub, classes().input.get());
  c.method("__init__",
           {"self",
            "attr_name",
            {"enabled", py::bool_(false)},
            {"label", empty()},
            {"help_text", empty()}},
           switch_init);
  c.property("data", switch_data);
  c.method("load", {"self", "data"}, switch_load);
  c.method("clone", {"self"}, switch_clone);
  classes().switch_input.set(c.end());
}

}  // namespace core::parameters::detail
