// The runtime's comparisons and type tests against values made by the
// interpreter: `equal` asks the objects even when they are one and the same,
// `same_or_equal` counts an object as equal to itself, as `in` does.
#include <gtest/gtest.h>

#include <string>

#include "core/runtime/access.h"

namespace {

namespace py = pybind11;
namespace rt = core::rt;

constexpr const char* kValues = R"(
class Never:
    def __eq__(self, other): return False
    def __ne__(self, other): return False
class Refuses:
    def __eq__(self, other): raise ValueError("no answer")
class NoTruth:
    def __bool__(self): raise ValueError("no truth")
class Vague:
    def __eq__(self, other): return NoTruth()
class Unsure(type):
    def __instancecheck__(cls, value): raise ValueError("unsure")
Unknowable = Unsure("Unknowable", (), {})
nan = float("nan")
other_nan = float("nan")
never = Never()
refuses = Refuses()
vague = Vague()
)";

class RuntimeObjects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    ns_ = PyDict_New();
    PyDict_SetItemString(ns_, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(kValues, Py_file_input, ns_, ns_);
    ASSERT_NE(r, nullptr);
    Py_DECREF(r);
  }

  static py::handle value(const char* name) { return PyDict_GetItemString(ns_, name); }

  static py::object eval(const char* expression) {
    PyObject* r = PyRun_String(expression, Py_eval_input, ns_, ns_);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }

  // The name of the exception that `f` raised; empty when it returned.
  template <class F>
  static std::string raised(F f) {
    try {
      f();
    } catch (py::error_already_set& e) {
      std::string name = Py_TYPE(e.value().ptr())->tp_name;
      e.restore();
      PyErr_Clear();
      return name;
    }
    return "";
  }

  static PyObject* ns_;
};

PyObject* RuntimeObjects::ns_ = nullptr;

TEST_F(RuntimeObjects, EqualAsksTheObjectsEvenForTheSameObject) {
  for (const char* name : {"nan", "never"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(rt::equal(value(name), value(name)));
    EXPECT_TRUE(rt::same_or_equal(value(name), value(name)));
    EXPECT_FALSE(rt::compare(value(name), value(name), Py_EQ));
  }
  // The identity shortcut skips even an `__eq__` that raises.
  EXPECT_TRUE(rt::same_or_equal(value("refuses"), value("refuses")));
  EXPECT_EQ(raised([] { rt::equal(value("refuses"), value("refuses")); }), "ValueError");
}

TEST_F(RuntimeObjects, DistinctObjectsAnswerAlikeInBothForms) {
  py::object one = eval("1"), one_float = eval("1.0"), two = eval("2");
  EXPECT_TRUE(rt::equal(one, one_float));
  EXPECT_TRUE(rt::same_or_equal(one, one_float));
  EXPECT_FALSE(rt::equal(one, two));
  EXPECT_FALSE(rt::same_or_equal(one, two));
  EXPECT_FALSE(rt::equal(value("nan"), value("other_nan")));
  EXPECT_FALSE(rt::same_or_equal(value("nan"), value("other_nan")));
  EXPECT_TRUE(rt::compare(one, two, Py_LT));
  EXPECT_FALSE(rt::compare(value("never"), value("never"), Py_NE));
  // An answer without a truth value raises in both forms.
  EXPECT_EQ(raised([&] { rt::equal(value("vague"), one); }), "ValueError");
  EXPECT_EQ(raised([&] { rt::same_or_equal(value("vague"), one); }), "ValueError");
  EXPECT_EQ(raised([&] { rt::compare(one, eval("'a'"), Py_LT); }), "TypeError");
}

TEST_F(RuntimeObjects, TypeTestsAndLength) {
  py::object text = eval("'a'"), truth = eval("True"), int_type = eval("int");
  EXPECT_TRUE(rt::is_text(text));
  EXPECT_FALSE(rt::is_text(eval("b'a'")));
  EXPECT_TRUE(rt::is_instance(truth, int_type));
  EXPECT_FALSE(rt::is_instance(text, int_type));
  EXPECT_FALSE(rt::is_instance(truth, py::handle()));  // a class not bound yet
  EXPECT_EQ(raised([&] { rt::is_instance(truth, value("Unknowable")); }), "ValueError");
  EXPECT_EQ(rt::length(eval("[1, 2, 3]")), 3);
  EXPECT_EQ(raised([&] { rt::length(truth); }), "TypeError");
}

}  // namespace
