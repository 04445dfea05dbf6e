// Version numbers of exported files: one above the highest number found, of
// any length, formatted with at least two digits.
#include <gtest/gtest.h>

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
        Case{{"18446744073709551615"}, "18446744073709551616", ".v18446744073709551616"}));

}  // namespace
