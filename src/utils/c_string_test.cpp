#include "utils/c_string.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace stintra::utils {
namespace {

TEST(CToGoStringTest, TakesTheBytesBeforeTheFirstZero) {
  struct Case {
    std::string field;
    std::string text;
  };
  const Case cases[] = {
      {std::string("abc\0garbage", 11), "abc"},
      {"whole field", "whole field"},
      {std::string("\0abc", 4), ""},
      {"", ""},
      {std::string("a\0b\0", 4), "a"},
      {"\xC3\xA9t\xE9", "\xC3\xA9t\xE9"},  // bytes pass through unconverted
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CToGoString(c.field), c.text) << c.field;
  }
}

TEST(CToGoStringTest, ReadsFixedSizeFields) {
  const char name[8] = {'M', 'o', 'n', 'z', 'a', '\0', 'x', 'y'};
  EXPECT_EQ(CToGoString(name), "Monza");
  const std::array<std::uint8_t, 4> full = {'S', 'p', 'a', '!'};
  EXPECT_EQ(CToGoString(full), "Spa!");
}

}  // namespace
}  // namespace stintra::utils
