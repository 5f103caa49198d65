#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stintra::desktop {
namespace {

using nlohmann::json;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        registry_.Register("LapService", "Best", [](const json& args) -> base::Result<json> {
          services::ArgReader reader(args, 1);
          const auto track = reader.String(0);
          if (!reader.Ok()) return base::Fail(reader.Err());
          return json{{"track", track}, {"ms", 83456}};
        }));
    ASSERT_TRUE(registry_.Register("LapService", "Fail", [](const json&) -> base::Result<json> {
      return base::Fail("no laps yet");
    }));
  }

  services::Registry registry_;
  Bridge bridge_{registry_};
};

TEST_F(BridgeTest, AnswersAWebSocketCallWithItsResultOrError) {
  struct Case {
    const char* message;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"type":"call","id":7,"service":"LapService","method":"Best","args":["spa"]})",
       R"({"id":7,"result":{"ms":83456,"track":"spa"},"type":"result"})"},
      {R"({"type":"call","id":8,"service":"LapService","method":"Fail","args":[]})",
       R"({"id":8,"message":"LapService.Fail: no laps yet","type":"error"})"},
      {R"({"type":"call","id":9,"service":"Nope","method":"Best","args":[]})",
       R"({"id":9,"message":"unknown operation Nope.Best","type":"error"})"},
      // A wrong argument type is the operation's error, not a crash.
      {R"({"type":"call","id":10,"service":"LapService","method":"Best","args":[42]})",
       R"({"id":10,"message":"LapService.Best: argument 1 must be a string, got number","type":"error"})"},
      // Arguments may be left out when there are none.
      {R"({"type":"call","id":"a","service":"LapService","method":"Fail"})",
       R"({"id":"a","message":"LapService.Fail: no laps yet","type":"error"})"},
      {R"({"type":"call","id":11,"service":"LapService","method":"Best","args":{"x":1}})",
       R"({"id":11,"message":"the arguments must be a JSON array","type":"error"})"},
      {R"({"type":"call","id":12,"method":"Best","args":[]})",
       R"({"id":12,"message":"the call needs a non-empty string \"service\"","type":"error"})"},
      {R"({"type":"hello","id":13})",
       R"({"id":13,"message":"unknown message type","type":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto answer = bridge_.Answer(ReadCallMessage(c.message));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(json::parse(*answer), json::parse(c.answer));
  }
}

TEST_F(BridgeTest, DropsUnreadableMessagesWithoutAnId) {
  const std::string huge =
      R"({"type":"call","id":1,"service":"LapService","method":"Best","args":[")" +
      std::string(kMaxMessageBytes, 'x') + R"("]})";
  const std::vector<std::string> messages = {"",         "not json", "[1,2]", R"({"type":"call"})",
                                             "{\"id\":", huge};
  for (const auto& message : messages) {
    SCOPED_TRACE(message.substr(0, 40));
    const auto call = ReadCallMessage(message);
    EXPECT_TRUE(call.problem.has_value());
    EXPECT_FALSE(bridge_.Answer(call).has_value());
  }
}

TEST(FollowMessageTest, ReadsTheFollowedNamesOrSaysWhyNot) {
  struct Case {
    const char* message;
    std::optional<std::vector<std::string>> follow;
  };
  const std::vector<Case> cases = {
      {R"({"type":"follow","names":["local-live:table","auth:signed-in"]})",
       std::vector<std::string>{"local-live:table", "auth:signed-in"}},
      {R"({"type":"follow","names":[]})", std::vector<std::string>{}},
      {R"({"type":"follow","names":"local-live:table"})", std::nullopt},
      {R"({"type":"follow","names":[1]})", std::nullopt},
      {R"({"type":"follow"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto message = ReadCallMessage(c.message);
    EXPECT_EQ(message.follow, c.follow);
    EXPECT_EQ(message.problem.has_value(), !c.follow.has_value());
  }
}

TEST_F(BridgeTest, WindowCallsAnswerWithJsonTextOrAnErrorObject) {
  EXPECT_EQ(json::parse(bridge_.CallText("LapService", "Best", R"(["monza"])")),
            (json{{"track", "monza"}, {"ms", 83456}}));
  EXPECT_EQ(json::parse(bridge_.CallText("LapService", "Fail", "[]")),
            (json{{"error", "LapService.Fail: no laps yet"}}));
  EXPECT_EQ(json::parse(bridge_.CallText("LapService", "Best", "[oops")),
            (json{{"error", "the arguments are not valid JSON"}}));
  EXPECT_TRUE(
      json::parse(bridge_.CallText("LapService", "Best", std::string(kMaxMessageBytes + 1, ' ')))
          .contains("error"));
}

TEST_F(BridgeTest, RefusesEveryCallOnceShutdownBegan) {
  bridge_.BeginShutdown();
  const auto result = bridge_.Call("LapService", "Best", json::array({"spa"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kErrShuttingDown));
  EXPECT_EQ(json::parse(bridge_.CallText("LapService", "Best", R"(["spa"])")),
            (json{{"error", "the application is shutting down"}}));
}

TEST(EventMessageTest, CarriesThePayloadTextAsJson) {
  EXPECT_EQ(
      json::parse(EventMessage("connector:status", R"({"state":"running"})")),
      (json{{"type", "event"}, {"name", "connector:status"}, {"payload", {{"state", "running"}}}}));
  EXPECT_EQ(json::parse(EventMessage("auth:signed-out", "")),
            (json{{"type", "event"}, {"name", "auth:signed-out"}, {"payload", nullptr}}));
}

}  // namespace
}  // namespace stintra::desktop
