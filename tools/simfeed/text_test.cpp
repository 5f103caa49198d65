/*
 * Checks the UTF-16 and Latin-1 conversions, including a four-byte sequence, an unmappable letter,
 * and the three kinds of malformed input.
 */
#include "simfeed/text.h"

#include <gtest/gtest.h>

namespace stintra::simfeed {
namespace {

TEST(TextTest, ConvertsToTheSimulatorsEncodings) {
  EXPECT_EQ(ToUtf16("Zo\u00eb"), u"Zo\u00eb");
  EXPECT_EQ(ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");  // a surrogate pair
  EXPECT_EQ(ToLatin1("J\u00fcrgen"), "J\xFCrgen");
  // U+0141 is above 0xFF, so it is replaced.
  EXPECT_EQ(ToLatin1("\u0141ukasz"), "?ukasz");
}

TEST(TextTest, BrokenUtf8BecomesReplacementCharacters) {
  // The literal is split so that 'b' is not read as part of the \xFF hex escape.
  EXPECT_EQ(DecodeUtf8("a\xFF"
                       "b"),
            U"a\uFFFDb");
  EXPECT_EQ(DecodeUtf8("a\xC3"), U"a\uFFFD");  // cut short
  EXPECT_EQ(DecodeUtf8("\xC3("), U"\uFFFD(");  // bad continuation
}

}  // namespace
}  // namespace stintra::simfeed
