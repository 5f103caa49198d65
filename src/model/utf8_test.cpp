#include "model/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace stintra::model {
namespace {

TEST(Utf8Test, DecodesAndEncodesEveryLength) {
  for (char32_t cp : {U'A', U'é', U'€', U'𝄞', char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(cp, s);
    const Rune r = DecodeRune(s);
    EXPECT_EQ(r.cp, cp);
    EXPECT_EQ(r.len, s.size());
    EXPECT_TRUE(r.valid);
  }
}

TEST(Utf8Test, IllFormedBytesAreOneInvalidReplacement) {
  for (std::string_view bad :
       {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    const Rune r = DecodeRune(bad);
    EXPECT_FALSE(r.valid) << testing::PrintToString(bad);
    EXPECT_EQ(r.cp, kReplacementChar);
    EXPECT_EQ(r.len, 1U);
    EXPECT_FALSE(IsValidUtf8(std::string("ok") + std::string(bad)));
  }
}

}  // namespace
}  // namespace stintra::model
