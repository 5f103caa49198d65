#include "services/auth_http.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <string>
#include <thread>
#include <vector>

namespace stintra::services {
namespace {

using asio::ip::tcp;

TEST(HttpResponseTest, StatusAndBodyWhateverTheFraming) {
  struct Case {
    const char* response;
    int status;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}", nullptr},
      {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}extra", 200, "{}", nullptr},
      {"HTTP/1.1 400 Bad Request\r\n\r\nno", 400, "no", nullptr},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n",
       200, "{\"a\":1}", nullptr},
      {"HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n", 302, "", nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{}", 0, nullptr, "HTTP body cut short"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, nullptr,
       "malformed chunked HTTP body"},
      {"HTTP/1.1 200 OK\r\n", 0, nullptr, "malformed HTTP response"},
      {"SSH-2.0-OpenSSH\r\n\r\n", 0, nullptr, "malformed HTTP response"},
  };
  for (const Case& c : cases) {
    auto reply = ParseHttpResponse(c.response);
    if (c.error != nullptr) {
      ASSERT_FALSE(reply) << c.response;
      EXPECT_EQ(reply.error().Message(), c.error);
    } else {
      ASSERT_TRUE(reply) << c.response << ": " << reply.error().Message();
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->body, c.body);
    }
  }
}

// One HTTP/1.1 exchange on loopback: records the request, answers `answer` and closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer)
      : answer_(std::move(answer)), thread_([this] {
          tcp::socket s = acceptor_.accept();
          std::error_code ec;
          asio::read_until(s, asio::dynamic_buffer(request_), "\r\n\r\n", ec);
          // Read the whole body, so that closing never resets the connection under the client.
          const std::size_t field = request_.find("Content-Length: ");
          const std::size_t length =
              field == std::string::npos ? 0 : std::stoul(request_.substr(field + 16));
          const std::size_t head = request_.find("\r\n\r\n") + 4;
          if (request_.size() < head + length) {
            asio::read(s, asio::dynamic_buffer(request_),
                       asio::transfer_exactly(head + length - request_.size()), ec);
          }
          asio::write(s, asio::buffer(answer_), ec);
        }) {}

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string Request() {
    thread_.join();
    return request_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port_ = acceptor_.local_endpoint().port();
  std::string answer_;
  std::string request_;
  std::thread thread_;
};

TEST(PostHttpJSONTest, PostsTheBodyAndReadsTheAnswer) {
  OneShotServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: 11\r\nConnection: close\r\n\r\n{\"at\":\"a\"}\n");
  auto reply = PostHttpJSON(server.URL("/auth/desktop-exchange"), R"({"code":"c-123"})",
                            std::chrono::seconds(5));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"at\":\"a\"}\n");
  const std::string request = server.Request();
  EXPECT_TRUE(request.starts_with("POST /auth/desktop-exchange HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Length: 16\r\n"), std::string::npos);
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"code\":\"c-123\"}")) << request;
}

TEST(PostHttpJSONTest, FailuresAreErrorValues) {
  {
    OneShotServer silent("");
    auto reply = PostHttpJSON(silent.URL("/x"), "{}", std::chrono::seconds(5));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Message(), "malformed HTTP response");
    silent.Request();
  }
  for (const char* url : {"ftp://127.0.0.1/x", "http://", "http://user@host/", "stintra://a"}) {
    auto reply = PostHttpJSON(url, "{}", std::chrono::seconds(1));
    ASSERT_FALSE(reply) << url;
    EXPECT_TRUE(reply.error().Is(kErrBadRequest)) << url;
  }
  asio::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto refused = PostHttpJSON("http://127.0.0.1:" + std::to_string(port) + "/x", "{}",
                              std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Connection refused");
}

}  // namespace
}  // namespace stintra::services
