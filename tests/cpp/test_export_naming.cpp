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

// Markers of file names too long for their full marker name: never longer than
// the file's name, read back as its version with the tag of the whole name.
using core::exporting::naming::marker_tag;
using core::exporting::naming::read_short_marker;
using core::exporting::naming::short_marker_name;

std::string repeated(const std::string& letter, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += letter;
  return text;
}

TEST(ShortMarker, FitsWhereTheFileFitsAndReadsBackAsItsVersion) {
  struct Named {
    std::string name, digits;
    bool long_name;
  };
  for (const Named& n : {Named{repeated("\xe8\xbb\x8a", 82) + "x.v01.fbx", "01", true},
                         Named{repeated("\xd0\x96", 123) + "x.v100.fbx", "100", true},
                         Named{repeated("\xff", 240) + ".v07.obj", "07", true},
                         Named{repeated("\x80", 240) + ".v07.obj", "07", true},
                         Named{"a.v3.fbx", "3", false}, Named{".v12.abc", "12", false}}) {
    std::string marker = short_marker_name(n.name);
    if (n.long_name) {
      EXPECT_LE(marker.size(), n.name.size()) << n.name;
    }
    std::string digits, tag;
    ASSERT_TRUE(read_short_marker(marker, &digits, &tag)) << marker;
    EXPECT_EQ(digits, n.digits);
    EXPECT_EQ(tag, marker_tag(n.name));
  }
}

TEST(ShortMarker, KeepsTheStartOfTheNameWithoutCuttingALetter) {
  std::string name = repeated("\xe8\xbb\x8a", 82) + "x.v01.fbx";  // 255 bytes
  std::string marker = short_marker_name(name);
  std::size_t start = marker.find(".v01~");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(start % 3, 0u);
  EXPECT_EQ(marker.substr(0, start), name.substr(0, start));
  EXPECT_EQ(marker.substr(start + 5), marker_tag(name) + ".Exporting");
  EXPECT_GE(marker.size(), name.size() - 2);
}

TEST(ShortMarker, OtherNamesAreNotReadAsOne) {
  std::string digits, tag;
  std::string tag16 = marker_tag("x");
  for (const std::string& entry :
       {std::string("Car.v01.fbx.Exporting"), "Car.v01~" + tag16 + ".exporting",
        "Car.v01~" + tag16.substr(1) + ".Exporting", "Car.v~" + tag16 + ".Exporting",
        "Car.01~" + tag16 + ".Exporting", "Car~" + tag16 + ".Exporting",
        "Car.v01~" + std::string(16, 'A') + ".Exporting", "v01~" + tag16 + ".Exporting"}) {
    EXPECT_FALSE(read_short_marker(entry, &digits, &tag)) << entry;
  }
  EXPECT_EQ(marker_tag(""), "cbf29ce484222325");  // the FNV-1a offset basis
  EXPECT_NE(marker_tag("Car.v01.fbx"), marker_tag("Car.v02.fbx"));
}

}  // namespace
