#include "services/registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace stintra::services {
namespace {

using nlohmann::json;

Registry Sample() {
  Registry registry;
  EXPECT_TRUE(registry
                  .Register("Echo", "Pair",
                            [](const json& args) -> base::Result<json> {
                              ArgReader reader(args, 2);
                              auto name = reader.String(0);
                              auto count = reader.Int(1);
                              if (!reader.Ok()) {
                                return base::Fail(reader.Err());
                              }
                              return json{{"name", name}, {"count", count}};
                            })
                  .has_value());
  EXPECT_TRUE(
      registry
          .Register("Echo", "Throw",
                    [](const json&) -> base::Result<json> { throw std::runtime_error("boom"); })
          .has_value());
  return registry;
}

TEST(RegistryTest, CallsAnOperationByName) {
  const auto registry = Sample();
  auto result = registry.Call("Echo", "Pair", json::array({"rf2", 3}));
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(*result, (json{{"name", "rf2"}, {"count", 3}}));
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"Echo.Pair", "Echo.Throw"}));
}

TEST(RegistryTest, BadCallsAreErrorValues) {
  const auto registry = Sample();
  struct Case {
    const char* service;
    const char* method;
    json args;
    const char* message;
  };
  const Case cases[] = {
      {"Nope", "Pair", json::array(), "unknown operation Nope.Pair"},
      {"Echo", "Nope", json::array(), "unknown operation Echo.Nope"},
      {"Echo", "Pair", json::object(), "Echo.Pair: the arguments must be a JSON array"},
      {"Echo", "Pair", json::array({"x"}), "Echo.Pair: expected 2 argument(s), got 1"},
      {"Echo", "Pair", json::array({"x", 1, 2}), "Echo.Pair: expected 2 argument(s), got 3"},
      {"Echo", "Pair", json::array({1, 1}), "Echo.Pair: argument 1 must be a string, got number"},
      {"Echo", "Pair", json::array({"x", 1.5}),
       "Echo.Pair: argument 2 must be an integer, got number"},
      {"Echo", "Pair", json::array({"x", 18446744073709551615ULL}),
       "Echo.Pair: argument 2 is out of range"},
      {"Echo", "Throw", json::array(), "Echo.Throw: internal error: boom"},
  };
  for (const auto& c : cases) {
    auto result = registry.Call(c.service, c.method, c.args);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().Message(), c.message);
  }
  EXPECT_TRUE(registry.Call("Nope", "x", json::array()).error().Is(kErrUnknownOperation));
  EXPECT_TRUE(registry.Call("Echo", "Pair", json::array()).error().Is(kErrBadArguments));
}

TEST(RegistryTest, RefusesADuplicateOrEmptyRegistration) {
  auto registry = Sample();
  auto op = [](const json&) -> base::Result<json> { return json(); };
  EXPECT_EQ(registry.Register("Echo", "Pair", op).error().Message(),
            "register operation: Echo.Pair is registered already");
  EXPECT_FALSE(registry.Register("", "Pair", op).has_value());
  EXPECT_FALSE(registry.Register("Echo", "Other", Operation()).has_value());
}

TEST(ArgReaderTest, OptionalTrailingArguments) {
  const json args = json::array({"a"});
  ArgReader reader(args, 1, 2);
  EXPECT_EQ(reader.String(0), "a");
  EXPECT_EQ(reader.Count(), 1U);
  EXPECT_TRUE(reader.Ok());
  EXPECT_TRUE(reader.Any(1).is_null());
  EXPECT_EQ(reader.Err().Message(), "argument 2 is missing");
}

}  // namespace
}  // namespace stintra::services
