#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace stintra::base::log {
namespace {

TEST(LogTest, PlainLineStartsWithLocalDateAndTime) {
  Record r{WallTime(std::chrono::seconds(1709316309)), std::nullopt, "hello world", {}};
  const std::string line = FormatText(r);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello world)")))
      << line;
}

TEST(LogTest, StructuredLineKeepsAttributeOrderAndQuotesWhereNeeded) {
  Capture capture;
  Warn("rF2 plugin missing", {{"source", "rf2:12"}, {"path", "C:\\Program Files\\rF2"}, {"n", 3},
                              {"empty", ""}, {"ok", true}});
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0],
            "WARN rF2 plugin missing source=rf2:12 path=\"C:\\\\Program Files\\\\rF2\" n=3 "
            "empty=\"\" ok=true");
}

TEST(LogTest, CaptureCollectsPlainLinesAndRestoresTheSink) {
  {
    Capture outer;
    {
      Capture inner;
      Printf("pid={} name={:?}", 42, "acs.exe");
      EXPECT_EQ(inner.Matching("pid=42"), (std::vector<std::string>{"pid=42 name=\"acs.exe\""}));
    }
    Printf("after");
    EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"after"}));
  }
}

TEST(LogTest, JsonFormEscapes) {
  Record r{WallTime(std::chrono::seconds(1709316309)), Level::kInfo, "say \"hi\"\n", {{"k", "v"}}};
  const std::string json = FormatJson(r);
  EXPECT_NE(json.find(R"("level":"INFO","msg":"say \"hi\"\n","k":"v"})"), std::string::npos)
      << json;
}

}  // namespace
}  // namespace stintra::base::log
