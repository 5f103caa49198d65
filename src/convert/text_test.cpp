#include "convert/text.h"

#include <gtest/gtest.h>

#include <string>

namespace stintra::convert {
namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string want;  // after AssignText
};

const std::string kFFFD = "\xEF\xBF\xBD";

const TextCase kCases[] = {
    {"Empty", "", ""},
    {"Ascii", "Kimi Räikkönen", "Kimi Räikkönen"},
    {"FourByte", "car \xF0\x9F\x8F\x8E", "car \xF0\x9F\x8F\x8E"},
    {"Latin1Byte", "R\xE4ikk\xF6nen", "R" + kFFFD + "ikk" + kFFFD + "nen"},
    {"StrayContinuation", "a\x80z", "a" + kFFFD + "z"},
    {"OverlongSlash", "\xC0\xAF", kFFFD + kFFFD},
    {"OverlongThreeByte", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
    {"Surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
    {"BeyondMax", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
    {"TruncatedAtEnd", "ab\xE2\x82", "ab" + kFFFD + kFFFD},
    {"NulKept", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"ReplacementCharKept", "x" + kFFFD, "x" + kFFFD},
};

class TextTest : public testing::TestWithParam<TextCase> {};

TEST_P(TextTest, AssignsValidUtf8) {
  const TextCase& c = GetParam();
  std::string out = "leftover";
  AssignText(c.in, &out);
  EXPECT_EQ(out, c.want);
  EXPECT_TRUE(IsValidUtf8(out));
  EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want);
}

INSTANTIATE_TEST_SUITE_P(All, TextTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TextCase>& p) { return p.param.name; });

TEST(TextTest, DecodesAndEncodesEveryLength) {
  for (char32_t cp : {U'A', U'é', U'€', U'𝄞', char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(cp, &s);
    const Rune r = DecodeRune(s);
    EXPECT_EQ(r.cp, cp);
    EXPECT_EQ(r.len, s.size());
  }
}

}  // namespace
}  // namespace stintra::convert
