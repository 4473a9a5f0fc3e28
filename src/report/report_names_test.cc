#include "report/report_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvix::report {
namespace {

TEST(ReportNamesTest, FileNameRule) {
  const std::string name64 = "a" + std::string(63, 'b');  // 64 before the extension.
  static const struct {
    std::string name;
    bool valid;
  } kCases[] = {
      {"reports.jsonl", true},
      {"REPORTS.JSONL", true},
      {"a.jsonl", true},
      {"7.jsonl", true},
      {name64 + ".jsonl", true},    // 70 characters
      {name64 + "b.jsonl", false},  // 71 characters
      {"my_report-2.v1.jsonl", true},
      {"Daily.JSONL", true},
      {".jsonl", false},
      {"x.jsonl.jsonl", true},
      {".a.jsonl", false},
      {"_a.jsonl", false},
      {"-a.jsonl", false},
      {"a b.jsonl", false},
      {"a/b.jsonl", false},
      {"a\\b.jsonl", false},
      {"a..b.jsonl", false},
      {"ab..jsonl", false},
      {"reports.json", false},
      {"reports.jsonl ", false},
      {"reports.jsonlx", false},
      {"con.jsonl", false},
      {"Com1.jsonl", false},
      {"nul.x.jsonl", false},
      {"LPT9.jsonl", false},
      {"console.jsonl", true},
      {"com0.jsonl", true},
      {"com10.jsonl", true},
      {"auxiliary.jsonl", true},
      // Names of rotated form belong to the rotated reports of a shorter name.
      {"r.20200101T000000000000000Z.jsonl", false},
      {"R.20200101t000000000000000z.JSONL", false},
      {"my.report.20261216T084322123456789Z.jsonl", false},
      {"r.20200101T00000000000000Z.jsonl", true},    // 14 digits after T
      {"r.20200101T0000000000000000Z.jsonl", true},  // 16 digits after T
      {"r.2020010xT000000000000000Z.jsonl", true},
      {"r20200101T000000000000000Z.jsonl", true},  // no "." before the stamp
      {"20200101T000000000000000Z.jsonl", true},   // no base
      // The Kelvin sign folds to k and the long s to s; each is one character.
      {"\xE2\x84\xAA"
       "ey.jsonl",
       true},
      {"report.j\xC5\xBF"
       "onl",
       true},
      {"\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF"
       "\xC5\xBF.jsonl",
       true},                              // 64 long s: 70 characters, 134 bytes
      {"\xC3\xA9t\xC3\xA9.jsonl", false},  // é is no letter of the rule
      {"r\xC4\xB0.jsonl", false},          // nor is the dotted capital I
      {"\xFF"
       "abc.jsonl",
       false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(validReportFilename(c.name), c.valid) << c.name;
  }
}

TEST(ReportNamesTest, BaseDropsTheFinalExtension) {
  EXPECT_EQ(reportBase("reports.jsonl"), "reports");
  EXPECT_EQ(reportBase("Daily.JSONL"), "Daily");
  EXPECT_EQ(reportBase("a.b.jsonl"), "a.b");
}

TEST(ReportNamesTest, BaseOfARotatedName) {
  static const struct {
    const char* name;
    const char* base;  // nullptr: not of rotated form.
  } kCases[] = {
      {"reports.20261216T084322123456789Z.jsonl", "reports"},
      {"REPORTS.20261216t084322123456789z.JSONL", "REPORTS"},
      {"reports.20261216T084322123456789Z.jsonl.tmp", nullptr},
      {"xreports.20261216T084322123456789Z.jsonl", "xreports"},
      {"reports.2026121T084322123456789Z.jsonl", nullptr},    // 7 date digits
      {"reports.20261216T08432212345678Z.jsonl", nullptr},    // 14 time digits
      {"reports.20261216T0843221234567890Z.jsonl", nullptr},  // 16 time digits
      {"reports.20261216-084322123456789Z.jsonl", nullptr},
      {"reports.2026121xT084322123456789Z.jsonl", nullptr},
      {"reports.jsonl", nullptr},
      {"reports.jsonl.lock", nullptr},
      {".20261216T084322123456789Z.jsonl", nullptr},  // no base
      {"a.b.20261216T084322123456789Z.jsonl", "a.b"},
      // The base is given as it is spelled; the letters of the suffix are
      // matched without regard to case, the long s as s.
      {"\xE2\x84\xAA"
       "EY.20261216T084322123456789Z.j\xC5\xBF"
       "onl",
       "\xE2\x84\xAA"
       "EY"},
      {"reports.\xEF\xBC\x92"
       "0261216T084322123456789Z.jsonl",
       nullptr},  // fullwidth 2
  };
  for (const auto& c : kCases) {
    const std::optional<std::string_view> base = rotatedBase(c.name);
    if (c.base == nullptr) {
      EXPECT_FALSE(base.has_value()) << c.name;
    } else {
      EXPECT_EQ(base, std::optional<std::string_view>(c.base)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvix::report
