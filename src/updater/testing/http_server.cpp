#include "updater/testing/http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio.hpp>
#include <vector>

namespace stintra::updater::testing {

using asio::ip::tcp;

struct TestHttpServer::Impl {
  explicit Impl(TestHttpServer* s) : server(s) {}

  void Accept();
  void Serve(const std::shared_ptr<tcp::socket>& conn);
  void Answer(const std::shared_ptr<tcp::socket>& conn, const std::string& head);

  TestHttpServer* server;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::shared_ptr<tcp::socket>> stalled;  // io thread only
};

namespace {

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// The request line's target of "GET /path HTTP/1.1"; empty when unreadable.
std::string RequestPath(const std::string& head) {
  const auto first = head.find(' ');
  const auto second = head.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) {
    return {};
  }
  return head.substr(first + 1, second - first - 1);
}

std::string Serialize(const TestResponse& response) {
  const std::size_t length = response.contentLength.value_or(response.body.size());
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Length: {}\r\nContent-Type: application/octet-stream\r\n"
      "Connection: close\r\n\r\n",
      response.status, ReasonPhrase(response.status), length);
  const std::size_t sent = std::min(response.body.size(), response.cutAfter.value_or(length));
  out.append(response.body, 0, sent);
  return out;
}

}  // namespace

void TestHttpServer::Impl::Accept() {
  acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
    if (ec) {
      return;
    }
    Serve(std::make_shared<tcp::socket>(std::move(socket)));
    Accept();
  });
}

// Reads the request head, then answers.
void TestHttpServer::Impl::Serve(const std::shared_ptr<tcp::socket>& conn) {
  auto buffer = std::make_shared<std::string>();
  asio::async_read_until(*conn, asio::dynamic_buffer(*buffer), "\r\n\r\n",
                         [this, conn, buffer](std::error_code ec, std::size_t) {
                           if (!ec) {
                             Answer(conn, *buffer);
                           }
                         });
}

// Writes the handler's answer, then closes the connection, or holds it for a stall.
void TestHttpServer::Impl::Answer(const std::shared_ptr<tcp::socket>& conn,
                                  const std::string& head) {
  const auto path = RequestPath(head);
  server->Record(path);
  const auto response = server->handler_(path);
  if (response.holdUntil.valid()) {
    response.holdUntil.wait();
  }
  auto out = std::make_shared<std::string>(Serialize(response));
  const bool stall = response.stallAfterCut && response.cutAfter.has_value();
  asio::async_write(*conn, asio::buffer(*out),
                    [this, conn, out, stall](std::error_code, std::size_t) {
                      if (stall) {
                        stalled.push_back(conn);
                        return;
                      }
                      std::error_code ignored;
                      conn->shutdown(tcp::socket::shutdown_both, ignored);
                      conn->close(ignored);
                    });
}

TestHttpServer::TestHttpServer(TestHandler handler)
    : impl_(std::make_unique<Impl>(this)), handler_(std::move(handler)) {
  impl_->Accept();
  thread_ = std::thread([this] { impl_->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  impl_->io.stop();
  thread_.join();
}

std::string TestHttpServer::BaseURL() const {
  return fmt::format("http://127.0.0.1:{}", impl_->acceptor.local_endpoint().port());
}

void TestHttpServer::Record(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    ++requests_[path];
  }
  requestArrived_.notify_all();
}

int TestHttpServer::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

bool TestHttpServer::WaitForRequests(const std::string& path, int n,
                                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return requestArrived_.wait_for(lock, limit, [&] {
    const auto it = requests_.find(path);
    return it != requests_.end() && it->second >= n;
  });
}

}  // namespace stintra::updater::testing
