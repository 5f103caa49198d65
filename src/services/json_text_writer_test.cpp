#include "services/json_text_writer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace stintra::services {
namespace {

// The writer appends to a string that grows as it writes: every write that makes the string
// reallocate must land right after what was there, whatever capacity the library grows to.
struct GrowthCase {
  const char* name;
  std::size_t prefix;    // characters already in the string
  std::size_t capacity;  // capacity asked for before writing
};

class JsonTextWriterGrowthTest : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(JsonTextWriterGrowthTest, AppendsRightAfterWhatIsThereAcrossReallocations) {
  const GrowthCase& c = GetParam();
  std::string out(c.prefix, 'x');
  out.shrink_to_fit();
  out.reserve(c.capacity);

  const std::vector<int> laps = {1, 2, 3, 40, 500};
  JsonTextWriter w(out);
  w.Open();
  w.Integer("a", 12345678901234LL);
  w.Number("b", 0.1F);
  w.Number("c", 92.123456789);
  w.Text("d", std::string(37, 'q'));
  w.Text("e", "needs \"escapes\"\n");
  w.Bool("f", true);
  w.Array("g", laps, [&w](int lap) { w.RealValue(lap + 0.5); });
  for (int i = 0; i < 40; ++i)
    w.Integer("n" + std::to_string(i), i * 1001);
  w.Close();

  ASSERT_EQ(out.substr(0, c.prefix), std::string(c.prefix, 'x'));
  const auto doc = nlohmann::json::parse(out.substr(c.prefix));
  EXPECT_EQ(doc["a"], 12345678901234LL);
  EXPECT_FLOAT_EQ(doc["b"].get<float>(), 0.1F);
  EXPECT_DOUBLE_EQ(doc["c"].get<double>(), 92.123456789);
  EXPECT_EQ(doc["d"], std::string(37, 'q'));
  EXPECT_EQ(doc["e"], "needs \"escapes\"\n");
  EXPECT_EQ(doc["f"], true);
  EXPECT_EQ(doc["g"], nlohmann::json({1.5, 2.5, 3.5, 40.5, 500.5}));
  EXPECT_EQ(doc["n39"], 39 * 1001);
  EXPECT_EQ(doc.size(), 7U + 40U);
}

// Sizes around the short-string buffer (15) and the capacities a doubling string passes.
INSTANTIATE_TEST_SUITE_P(
    Sizes, JsonTextWriterGrowthTest,
    ::testing::Values(GrowthCase{"Empty", 0, 0}, GrowthCase{"ShortBufferFull", 15, 15},
                      GrowthCase{"JustPastShortBuffer", 16, 16}, GrowthCase{"OddPrefix", 19, 20},
                      GrowthCase{"CapacityOneShortOfName", 29, 30},
                      GrowthCase{"CapacityFull", 30, 30}, GrowthCase{"LargeTight", 4095, 4096},
                      GrowthCase{"RoomyEnough", 10, 8192}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace stintra::services
