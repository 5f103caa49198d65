/*
 * Runs each table row through IpText and internal::ipString. The rows show ipString giving the
 * same text, except an empty string for unspecified addresses of either family.
 */
#include "convert/ip_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "convert/session.h"

namespace stintra::convert {
namespace {

struct IpCase {
  const char* name;
  std::vector<std::uint8_t> address;
  std::string text;       // IpText
  std::string ip_string;  // internal::ipString
};

// Expands eight 16-bit groups into 16 bytes, high byte first, matching how V6Text reads them.
std::vector<std::uint8_t> V6(std::initializer_list<std::uint16_t> groups) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t g : groups) {
    out.push_back(static_cast<std::uint8_t>(g >> 8));
    out.push_back(static_cast<std::uint8_t>(g & 0xFF));
  }
  return out;
}

// Each row's name becomes its test name, so names must be unique valid gtest identifiers.
// V4Compatible lacks the ffff prefix and so prints as IPv6, and WrongLength shows that any size
// other than 4 or 16 yields empty text.
const IpCase kCases[] = {
    {"Absent", {}, "", ""},
    {"V4", {192, 168, 1, 20}, "192.168.1.20", "192.168.1.20"},
    {"V4Unspecified", {0, 0, 0, 0}, "0.0.0.0", ""},
    {"V4Mapped", V6({0, 0, 0, 0, 0, 0xFFFF, 0x0A00, 0x0001}), "10.0.0.1", "10.0.0.1"},
    {"V4MappedUnspecified", V6({0, 0, 0, 0, 0, 0xFFFF, 0, 0}), "0.0.0.0", ""},
    {"V6Unspecified", V6({0, 0, 0, 0, 0, 0, 0, 0}), "::", ""},
    {"V6Loopback", V6({0, 0, 0, 0, 0, 0, 0, 1}), "::1", "::1"},
    {"V6Documentation", V6({0x2001, 0xDB8, 0, 0, 0, 0, 0, 1}), "2001:db8::1", "2001:db8::1"},
    {"V6TrailingRun", V6({0xFE80, 0, 0, 0, 0, 0, 0, 0}), "fe80::", "fe80::"},
    {"V6LongestRunWins", V6({1, 0, 0, 1, 0, 0, 0, 1}), "1:0:0:1::1", "1:0:0:1::1"},
    {"V6FirstOfEqualRuns", V6({0x2001, 0xDB8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1",
     "2001:db8::1:0:0:1"},
    {"V6SingleZeroStays", V6({1, 2, 3, 4, 5, 6, 0, 8}), "1:2:3:4:5:6:0:8", "1:2:3:4:5:6:0:8"},
    {"V6NoZeros", V6({0xABCD, 1, 2, 3, 4, 5, 6, 0xFFFF}), "abcd:1:2:3:4:5:6:ffff",
     "abcd:1:2:3:4:5:6:ffff"},
    {"V4Compatible", V6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304", "::102:304"},
    {"WrongLength", {1, 2, 3}, "", ""},
};

class IpTextTest : public testing::TestWithParam<IpCase> {};

TEST_P(IpTextTest, TextForms) {
  const IpCase& c = GetParam();
  EXPECT_EQ(IpText(c.address), c.text);
  EXPECT_EQ(internal::ipString(c.address), c.ip_string);
}

// The lambda names each instantiated case from IpCase::name.
INSTANTIATE_TEST_SUITE_P(All, IpTextTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<IpCase>& p) { return p.param.name; });

}  // namespace
}  // namespace stintra::convert
