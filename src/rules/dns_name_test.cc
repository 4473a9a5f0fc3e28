#include "rules/dns_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvix::rules {
namespace {

TEST(DnsName, Label) {
  struct Case {
    std::string label;
    bool valid;
  };
  const Case kCases[] = {
      {"a", true},
      {"0", true},
      {"123", true},  // all digits
      {"a-b", true},
      {"a--b", true},
      {"xn--bcher-kva", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"a" + std::string(61, '-') + "b", true},
      {"", false},
      {"-a", false},
      {"a-", false},
      {"-", false},
      {"A", false},  // upper case
      {"aB", false},
      {"a_b", false},
      {"a.b", false},
      {"a b", false},
      {"a*", false},
      {"\xC3\xA4", false},  // a with diaeresis
      {"b\xC3\xBC"
       "cher",
       false},                  // non-ASCII inside
      {"\xE2\x84\xAA", false},  // Kelvin sign
      {"k\xCC\x81", false},     // combining accent at the end
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(validDnsLabel(c.label), c.valid) << "label: " << c.label;
  }
}

TEST(DnsName, Name) {
  // 253 bytes: four labels of 63 and a dot between each (255) less two.
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string name;
    bool valid;
  };
  const Case kCases[] = {
      {"intranet", true},
      {"app.corp.test", true},
      {"256.1.1.1", true},  // digits only, still labels
      {name253, true},
      {name253 + "c", false},  // 254 bytes
      {"a." + label63, true},
      {"a." + label63 + "a", false},  // label of 64
      {"", false},
      {".", false},
      {"a.", false},  // trailing dot is an empty label here
      {".a", false},
      {"a..b", false},
      {"App.corp", false},
      {"b\xC3\xBC"
       "cher.de",
       false},
      {"a_b.test", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(validDNS(c.name), c.valid) << "name: " << c.name;
  }
}

}  // namespace
}  // namespace tarvix::rules
