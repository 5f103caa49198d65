#include "convert/text.h"

#include <gtest/gtest.h>

#include <string>

#include "model/utf8.h"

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
  EXPECT_TRUE(model::IsValidUtf8(out));
  EXPECT_EQ(model::IsValidUtf8(c.in), c.in == c.want);
}

INSTANTIATE_TEST_SUITE_P(All, TextTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TextCase>& p) { return p.param.name; });

}  // namespace
}  // namespace stintra::convert
