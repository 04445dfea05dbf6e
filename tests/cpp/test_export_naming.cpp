// Version numbers of exported files: one above the highest number found, of
// any length, formatted with at least two digits.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "export/export.h"

namespace {

using core::exporting::naming::next_version;
using core::exporting::naming::version_part;

struct Case {
  std::vector<std::string> runs;
  std::string next;
  std::string part;
};

// Shown by GoogleTest in place of a byte dump of the case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.runs.empty() ? "no runs" : "runs");
  for (const std::string& run : c.runs) *os << ' ' << run;
  *os << " -> " << c.next;
}

// A stable test name from the numbers found: "no_runs", "runs_7_01_5".
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.runs.empty() ? "no_runs" : "runs";
  for (const std::string& run : info.param.runs) name += "_" + run;
  return name;
}

class NextVersion : public ::testing::TestWithParam<Case> {};

TEST_P(NextVersion, IsOneAboveTheHighest) {
  const Case& c = GetParam();
  std::string next = next_version(c.runs);
  EXPECT_EQ(next, c.next);
  EXPECT_EQ(version_part(next), c.part);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NextVersion,
    ::testing::Values(
        Case{{}, "1", ".v01"}, Case{{"0"}, "1", ".v01"}, Case{{"01"}, "2", ".v02"},
        Case{{"7", "01", "5"}, "8", ".v08"}, Case{{"9"}, "10", ".v10"},
        Case{{"99"}, "100", ".v100"}, Case{{"0009", "10"}, "11", ".v11"},
        Case{{"000"}, "1", ".v01"}, Case{{"100", "99"}, "101", ".v101"},
        Case{{"99999999999999999999"}, "100000000000000000000", ".v100000000000000000000"},
        Case{{"18446744073709551615"}, "18446744073709551616", ".v18446744073709551616"}),
    case_name);

}  // namespace
