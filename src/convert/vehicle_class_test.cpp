#include "convert/vehicle_class.h"

#include <gtest/gtest.h>

#include <string>

namespace stintra::convert {
namespace {

struct ClassCase {
  const char* name;
  std::string in;
  LiveVehicleClass want;
};

const LiveVehicleClass kUnclassified{"unclassified", "Unclassified"};

const ClassCase kCases[] = {
    {"SurroundingSpaces", "  GT3 Pro-Am ", {"gt3-pro-am", "GT3 Pro-Am"}},
    {"Parentheses", "LMP2 (Elms)", {"lmp2-elms", "LMP2 (Elms)"}},
    {"OnlyDashes", "---", kUnclassified},
    {"Empty", "", kUnclassified},
    {"OnlyWhiteSpace", " \t\u00A0\u3000\n", kUnclassified},
    {"LeadingSeparators", "__GT4", {"gt4", "__GT4"}},
    {"SeparatorRun", "GTE  /  Am", {"gte-am", "GTE  /  Am"}},
    {"UnicodeLetters", "Ébène Über", {"ébène-über", "Ébène Über"}},
    {"GreekAndCyrillic", "ΓΤ Класс", {"γτ-класс", "ΓΤ Класс"}},
    {"CjkLetters", "スーパーGT", {"スーパーgt", "スーパーGT"}},
    {"NonAsciiDigits", "Class ٣", {"class-٣", "Class ٣"}},
    {"SymbolsAreSeparators", "F1™ 2024", {"f1-2024", "F1™ 2024"}},
    {"InvalidUtf8IsSeparator",
     "GT\xFF"
     "3",
     {"gt-3",
      "GT\xFF"
      "3"}},
    {"NoBreakSpaceTrimmed", "\u00A0Hypercar\u00A0", {"hypercar", "Hypercar"}},
};

class VehicleClassTest : public testing::TestWithParam<ClassCase> {};

TEST_P(VehicleClassTest, KeyAndDisplay) {
  EXPECT_EQ(internal::liveTableVehicleClass(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, VehicleClassTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ClassCase>& p) { return p.param.name; });

TEST(IsLetterOrDigitTest, UnicodeClasses) {
  for (char32_t c : {U'a', U'Z', U'0', U'9', U'é', U'ß', U'Ω', U'ж', U'ス', U'中', U'٣', U'ǅ'}) {
    EXPECT_TRUE(IsLetterOrDigit(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U' ', U'-', U'_', U'(', U'™', U'€', U'\u0301', U'Ⅻ', char32_t{0xFFFD}}) {
    EXPECT_FALSE(IsLetterOrDigit(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace stintra::convert
