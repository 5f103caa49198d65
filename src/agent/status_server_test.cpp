#include "agent/status_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/status_routes.h"

namespace stintra::agent {
namespace {

TEST(ParseLoopbackAddress, AcceptsOnlyLoopback) {
  for (std::string_view ok : {"127.0.0.1:0", "127.1.2.3:80", "localhost:9090", "[::1]:9090"}) {
    EXPECT_TRUE(ParseLoopbackAddress(ok)) << ok;
  }
  for (std::string_view bad :
       {"0.0.0.0:80", "192.168.1.2:80", "[::]:80", "example.com:80", "127.0.0.1", ":80"}) {
    auto parsed = ParseLoopbackAddress(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().Message().find("is not a loopback address"), std::string::npos);
  }
  for (std::string_view bad : {"127.0.0.1:x", "127.0.0.1:70000", "127.0.0.1:"}) {
    EXPECT_NE(ParseLoopbackAddress(bad).error().Message().find("invalid port"), std::string::npos)
        << bad;
  }
}

// One raw request to the server; the whole answer.
std::string Ask(const StatusServer& server, const std::string& request) {
  const std::string& address = server.Address();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::string Get(const StatusServer& server, const std::string& path) {
  return Ask(server, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listening = StatusServer::Listen(
        *ParseLoopbackAddress("127.0.0.1:0"),
        StatusRoutes([this] { return readiness_; },
                     [] {
                       return std::vector<monitor::InstanceStatus>{
                           {.SourceID = "rf2:7", .Game = "rf2", .PID = 7, .Drivers = 24}};
                     }));
    ASSERT_TRUE(listening) << listening.error().Message();
    server_ = std::move(*listening);
    server_->Start(base::Context::Background());
  }

  runtime::Readiness readiness_;
  std::unique_ptr<StatusServer> server_;
};

TEST_F(StatusServerTest, ReadyzIs200WhenReadyAnd503WhenNot) {
  readiness_ = {true, {{"rf2:7", "rf2", "sending", 0.25}}};
  std::string answer = Get(*server_, "/readyz");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos);
  const auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["ready"], true);
  EXPECT_EQ(body["instances"][0]["last_send_age_s"], 0.25);

  readiness_ = {};
  answer = Get(*server_, "/readyz?verbose=1");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_NE(answer.find(R"({"instances":[],"ready":false})"), std::string::npos) << answer;
}

TEST_F(StatusServerTest, InstancesListsTheTrackersRecords) {
  const std::string answer = Get(*server_, "/instances");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  const auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["sourceID"], "rf2:7");
  EXPECT_EQ(body[0]["drivers"], 24);
}

TEST_F(StatusServerTest, OtherRequestsAreRefused) {
  EXPECT_TRUE(Get(*server_, "/metrics").starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(Ask(*server_, "POST /readyz HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                  .starts_with("HTTP/1.1 405 "));
  EXPECT_TRUE(Ask(*server_, "nonsense\r\n\r\n").starts_with("HTTP/1.1 400 "));
}

TEST_F(StatusServerTest, StopReleasesThePort) {
  const std::string address = server_->Address();
  server_.reset();
  auto again = StatusServer::Listen(*ParseLoopbackAddress(address), StatusRoutes({}, {}));
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(StatusServer, BusyPortIsAClearError) {
  auto first = StatusServer::Listen(*ParseLoopbackAddress("127.0.0.1:0"), StatusRoutes({}, {}));
  ASSERT_TRUE(first);
  auto second =
      StatusServer::Listen(*ParseLoopbackAddress((*first)->Address()), StatusRoutes({}, {}));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("status server: listen on 127.0.0.1:"), std::string::npos)
      << second.error().Message();
}

}  // namespace
}  // namespace stintra::agent
