/*
 * Checks, row by row, how call arguments are matched to a function's parameters and how a failed
 * match is worded. Each row gives a parameter shape, a positional count, keyword indices and a
 * default count; the test passes them to bind, which fills one source number per parameter. An
 * empty expected message means the binding must succeed and its sources are compared; otherwise it
 * must fail and bind_message must give that exact text. Two further tests check the warning for a
 * module compiled for another Python version than the running one.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/load.h"
#include "core/runtime/binder.h"

namespace {

using core::rt::bind;
using core::rt::bind_message;
using core::rt::BindFault;
using core::rt::Shape;

Shape shape(std::vector<std::string> names, bool varargs = false, bool varkw = false) {
  Shape s;
  // Copied rather than moved, because the size of names is still read below.
  s.names = names;
  s.varargs = varargs;
  s.varkw = varkw;
  // The star names are listed in names but are not counted here: {"a", "args"} with varargs gives
  // 2 - 1 = 1. Each flag set needs its own entry in names, or the unsigned subtraction wraps.
  s.argcount = static_cast<std::uint32_t>(names.size()) - varargs - varkw;
  return s;
}

struct Case {
  const char* label;
  Shape shape;
  std::size_t nargs;
  // Keyword k is argument nargs + k. With nargs 0 and {1, 0}, argument 0 goes to b and argument 1
  // to a, so the sources are {1, 0}.
  std::vector<std::int32_t> keywords;  // parameter index per keyword, -1 unknown
  // Defaults align with the last parameters: for a, b, c and 2 defaults, b takes default 0 (-1)
  // and c default 1 (-2). With 3 defaults for a alone, a takes the last one (-3).
  std::size_t ndefaults;
  std::vector<std::int32_t> expected_source;  // when the binding succeeds
  std::string expected_message;               // when it fails
};

// Shown by GoogleTest in place of a byte dump of the case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label;
}

class BindTable : public ::testing::TestWithParam<Case> {};

TEST_P(BindTable, BindsLikeAPythonFunction) {
  const Case& c = GetParam();
  // bind gets only a pointer, without a length, so the buffer must already hold argcount elements.
  // Star parameters get no element.
  std::vector<std::int32_t> source(c.shape.argcount, 0);
  auto outcome =
      bind(c.shape, c.nargs, c.keywords.size(), c.keywords.data(), c.ndefaults, source.data());
  if (c.expected_message.empty()) {
    // ASSERT ends the test here on a failed binding, so its sources are not compared. bind
    // receives keywords as indices only, hence the name "zzz" supplied for an unknown one.
    ASSERT_TRUE(outcome) << bind_message(c.shape, "f", outcome, "zzz");
    EXPECT_EQ(source, c.expected_source);
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(bind_message(c.shape, "f", outcome, "zzz"), c.expected_message);
  }
}

// Sources: >= 0 an argument index (keywords follow the positionals), -(d+1) default d.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindTable,
    ::testing::Values(
        Case{"exact", shape({"a", "b"}), 2, {}, 0, {0, 1}, ""},
        Case{"keyword", shape({"a", "b"}), 1, {1}, 0, {0, 1}, ""},
        Case{"keywords reversed", shape({"a", "b"}), 0, {1, 0}, 0, {1, 0}, ""},
        Case{"defaults fill the tail", shape({"a", "b", "c"}), 1, {}, 2, {0, -1, -2}, ""},
        Case{"keyword skips a default", shape({"a", "b", "c"}), 1, {2}, 2, {0, -1, 1}, ""},
        Case{"more defaults than parameters", shape({"a"}), 0, {}, 3, {-3}, ""},
        Case{"surplus to star", shape({"a", "args"}, true), 3, {}, 0, {0}, ""},
        Case{"unknown to kwargs", shape({"a", "kw"}, false, true), 1, {-1}, 0, {0}, ""},
        Case{"too many",
             shape({"a"}),
             2,
             {},
             0,
             {},
             "f() takes 1 positional argument but 2 were given"},
        Case{"none taken",
             shape({}),
             1,
             {},
             0,
             {},
             "f() takes 0 positional arguments but 1 was given"},
        Case{"range",
             shape({"a", "b"}),
             3,
             {},
             1,
             {},
             "f() takes from 1 to 2 positional arguments but 3 were given"},
        Case{"missing one",
             shape({"a"}),
             0,
             {},
             0,
             {},
             "f() missing 1 required positional argument: 'a'"},
        Case{"missing two",
             shape({"a", "b"}),
             0,
             {},
             0,
             {},
             "f() missing 2 required positional arguments: 'a' and 'b'"},
        Case{"missing three",
             shape({"a", "b", "c", "d"}),
             1,
             {},
             0,
             {},
             "f() missing 3 required positional arguments: 'b', 'c', and 'd'"},
        Case{"missing not counted past a keyword",
             shape({"a", "b", "c"}),
             0,
             {1},
             0,
             {},
             "f() missing 2 required positional arguments: 'a' and 'c'"},
        Case{"unexpected",
             shape({"a"}),
             1,
             {-1},
             0,
             {},
             "f() got an unexpected keyword argument 'zzz'"},
        Case{"multiple", shape({"a"}), 1, {0}, 0, {}, "f() got multiple values for argument 'a'"},
        // The first fault wins: keywords are looked at before the counts.
        Case{"unknown keyword before multiple",
             shape({"a"}),
             1,
             {-1, 0},
             0,
             {},
             "f() got an unexpected keyword argument 'zzz'"},
        Case{"unknown keyword before count",
             shape({"a", "b"}),
             3,
             {-1},
             0,
             {},
             "f() got an unexpected keyword argument 'zzz'"},
        Case{"multiple before count",
             shape({"a", "b"}),
             3,
             {0},
             0,
             {},
             "f() got multiple values for argument 'a'"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name = info.param.label;
      for (char& ch : name) {
        // GoogleTest accepts no spaces in test names, so "too many" becomes "too_many"; labels
        // must stay distinct after this. The cast matters because isalnum is undefined for
        // negative char values.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(VersionWarning, SameMajorAndMinorGiveNone) {
  EXPECT_FALSE(core::version_warning(3, 11, "3.11.2 (main, Mar 13 2023)"));
  // The patch number and whatever follows it, here "17+", play no part in the comparison.
  EXPECT_FALSE(core::version_warning(3, 7, "3.7.17+"));
}

TEST(VersionWarning, OtherMinorNamesBoth) {
  EXPECT_EQ(core::version_warning(3, 7, "3.8.1 (default)").value(),
            "compile time Python version 3.7 of module 'core' does not match runtime version 3.8");
  // A two-digit minor must be read whole: 3.10 is reported as such, not as 3.1.
  EXPECT_EQ(core::version_warning(3, 11, "3.10.0").value(),
            "compile time Python version 3.11 of module 'core' does not match runtime version "
            "3.10");
}

}  // namespace
