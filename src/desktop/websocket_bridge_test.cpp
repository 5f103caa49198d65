#include "desktop/websocket_bridge.h"

#include <gtest/gtest.h>

#include <QWebSocket>
#include <memory>
#include <vector>

#include "desktop/qt_test_main.h"

namespace stintra::desktop {
namespace {

using nlohmann::json;
using testing::ProcessUntil;

// A page in a browser: connects, records what it receives and how the connection ended.
struct Page {
  explicit Page(const QUrl& url) {
    QObject::connect(&socket, &QWebSocket::connected, [this] { connected = true; });
    QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
      received.push_back(json::parse(text.toStdString()));
    });
    socket.open(url);
  }

  QWebSocket socket;
  bool connected = false;
  bool closed = false;
  std::vector<json> received;
};

class WebSocketBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::App();
    ASSERT_TRUE(registry_.Register(
        "LapService", "Count",
        [](const json& args) -> base::Result<json> { return json(args.size()); }));
    ASSERT_TRUE(server_.Listen(ListenAddress{"127.0.0.1", 0}));
  }

  QUrl UrlWithToken(const QString& token) const {
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/?token=%2").arg(server_.Port()).arg(token));
  }

  services::Registry registry_;
  Bridge bridge_{registry_};
  EventHub hub_;
  QThreadPool pool_;
  WebSocketBridge server_{bridge_, hub_, pool_};
};

TEST_F(WebSocketBridgeTest, RefusesConnectionsWithoutTheRightToken) {
  const QUrl urls[] = {
      QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server_.Port())),
      UrlWithToken(QStringLiteral("0123456789abcdef0123456789abcdef")),
      UrlWithToken(server_.Token().left(31)),
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url.toString().toStdString());
    Page page(url);
    ASSERT_TRUE(ProcessUntil([&] { return page.closed; }));
    EXPECT_EQ(page.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_TRUE(page.received.empty());
  }
}

TEST_F(WebSocketBridgeTest, AnswersCallsAndBroadcastsEvents) {
  EXPECT_TRUE(server_.Url().endsWith(server_.Token()));
  Page page(QUrl(server_.Url()));
  ASSERT_TRUE(ProcessUntil([&] { return page.connected; }));
  page.socket.sendTextMessage(QStringLiteral(
      R"({"type":"call","id":1,"service":"LapService","method":"Count","args":[1,2,3]})"));
  page.socket.sendTextMessage(
      QStringLiteral(R"({"type":"call","id":2,"service":"Nope","method":"X"})"));
  page.socket.sendTextMessage(QStringLiteral("{not json"));
  ASSERT_TRUE(ProcessUntil([&] { return page.received.size() == 2; }));
  std::sort(page.received.begin(), page.received.end(),
            [](const json& a, const json& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(page.received[0], (json{{"type", "result"}, {"id", 1}, {"result", 3}}));
  EXPECT_EQ(page.received[1]["type"], "error");

  server_.Broadcast(QStringLiteral("local-live:table"), QStringLiteral(R"({"rows":2})"));
  ASSERT_TRUE(ProcessUntil([&] { return page.received.size() == 3; }));
  EXPECT_EQ(page.received[2],
            (json{{"type", "event"}, {"name", "local-live:table"}, {"payload", {{"rows", 2}}}}));
}

TEST_F(WebSocketBridgeTest, APageGetsOnlyTheEventsItFollowsOnceItSaysWhich) {
  Page quiet(QUrl(server_.Url()));
  Page all(QUrl(server_.Url()));
  ASSERT_TRUE(ProcessUntil([&] { return quiet.connected && all.connected; }));
  quiet.socket.sendTextMessage(QStringLiteral(R"({"type":"follow","names":["auth:signed-in"]})"));
  // A call after the follow message is answered after it was read.
  quiet.socket.sendTextMessage(QStringLiteral(
      R"({"type":"call","id":1,"service":"LapService","method":"Count","args":[]})"));
  ASSERT_TRUE(ProcessUntil([&] { return quiet.received.size() == 1; }));

  server_.Broadcast(QStringLiteral("local-live:positions"), QStringLiteral("{}"));
  server_.Broadcast(QStringLiteral("auth:signed-in"), QStringLiteral("null"));
  ASSERT_TRUE(ProcessUntil([&] { return all.received.size() == 2 && quiet.received.size() == 2; }));
  EXPECT_EQ(quiet.received[1]["name"], "auth:signed-in");
  EXPECT_EQ(all.received[0]["name"], "local-live:positions");
}

TEST(ParseLoopbackAddressTest, AcceptsLoopbackOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8765", true}, {"localhost:0", true},      {"[::1]:9000", true},
      {"0.0.0.0:8765", false},  {"192.168.1.2:80", false},  {"127.0.0.1", false},
      {"127.0.0.1:x", false},   {"127.0.0.1:70000", false}, {":80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLoopbackAddress(c.text).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace stintra::desktop
