// The loopback hand-over of sign-in links: client and server on standalone Asio.

#include <algorithm>
#include <asio.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/wait_group.h"
#include "services/auth_text.h"
#include "services/deep_link.h"
#include "services/reclaim_port.h"

namespace stintra::services {
namespace {

using asio::ip::tcp;

// Codes remembered so that a link is taken once.
constexpr std::size_t kRememberedCodes = 64;

base::Result<tcp::endpoint> ParseAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(base::Errorf("bad address {}", address));
  std::error_code ec;
  std::string host(address.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const auto ip = asio::ip::make_address(host, ec);
  unsigned port = 0;
  const std::string_view portText = address.substr(colon + 1);
  const auto [end, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec || pec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return base::Fail(base::Errorf("bad address {}", address));
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

std::chrono::milliseconds Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Runs `io` until its work is done or `limit` has passed; then cancels by closing `socket` and
// lets the aborted handlers run, so none outlives the caller's stack.
bool RunFor(asio::io_context& io, tcp::socket& socket, base::Duration limit) {
  io.restart();
  io.run_for(Millis(limit));
  const bool finished = io.stopped();
  if (!finished) {
    std::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
  }
  return finished;
}

class Server final : public DeepLinkServer {
 public:
  Server(DeepLinkHandler handler) : handler_(std::move(handler)) {}
  ~Server() override { Close(); }

  base::Status Listen(const tcp::endpoint& endpoint);
  std::string Address() const override { return address_; }
  void Close() override;

 private:
  struct Connection {
    explicit Connection(tcp::socket s, asio::io_context& io) : socket(std::move(s)), deadline(io) {}
    tcp::socket socket;
    asio::steady_timer deadline;
    std::string line;
  };

  void Accept();
  void Serve(std::shared_ptr<Connection> c);
  void LineRead(const std::shared_ptr<Connection>& c, std::error_code ec);
  void Finish(const std::shared_ptr<Connection>& c);
  // I/O thread: true when `link` is a callback link whose code was not taken before.
  bool TakeLink(const std::string& link);
  void HandlerLoop(const std::stop_token& stop);

  const DeepLinkHandler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::string address_;
  std::thread ioThread_;
  std::jthread handlerThread_;

  // I/O thread only.
  std::size_t open_ = 0;
  std::deque<std::string> takenCodes_;

  std::mutex mu_;
  std::condition_variable_any queued_;
  std::deque<std::string> links_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

base::Status Server::Listen(const tcp::endpoint& endpoint) {
  std::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) ec = ReclaimPortOnBind(acceptor_);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string where =
        endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    if (ec == asio::error::address_in_use) {
      return base::Fail(base::Errorf(
          "listen tcp {}: {}: another program holds this port, so sign-in links that a second "
          "copy hands over cannot reach this one",
          where, ec.message()));
    }
    return base::Fail(base::Errorf("listen tcp {}: {}", where, ec.message()));
  }
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) return base::Fail(base::Errorf("listen tcp: {}", ec.message()));
  address_ = bound.address().to_string() + ":" + std::to_string(bound.port());
  Accept();
  ioThread_ = std::thread([this] { base::RunThreadBody("deep link io", [this] { io_.run(); }); });
  handlerThread_ = std::jthread([this](const std::stop_token& stop) {
    base::RunThreadBody("deep link handler", [&] { HandlerLoop(stop); });
  });
  return {};
}

void Server::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    links_.clear();
  }
  io_.stop();
  if (ioThread_.joinable()) ioThread_.join();
  std::error_code ignored;
  acceptor_.close(ignored);  // the I/O thread is gone: nobody else touches it now
  handlerThread_.request_stop();
  if (handlerThread_.joinable()) handlerThread_.join();
}

void Server::Accept() {
  acceptor_.async_accept([this](std::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed
    if (open_ >= kDeepLinkMaxConnections) {
      std::error_code ignored;
      socket.close(ignored);
    } else {
      Serve(std::make_shared<Connection>(std::move(socket), io_));
    }
    Accept();
  });
}

void Server::Serve(std::shared_ptr<Connection> c) {
  ++open_;
  c->deadline.expires_after(Millis(kDeepLinkExchangeLimit));
  c->deadline.async_wait([c](std::error_code ec) {
    if (ec) return;  // cancelled: the exchange ended in time
    std::error_code ignored;
    c->socket.close(ignored);
  });
  asio::async_read_until(c->socket, asio::dynamic_buffer(c->line, kDeepLinkMaxLine), '\n',
                         [this, c](std::error_code ec, std::size_t) { LineRead(c, ec); });
}

void Server::LineRead(const std::shared_ptr<Connection>& c, std::error_code ec) {
  // A read that ended (peer closed, line too long, deadline) still hands over what it got.
  if (ec && c->line.empty()) return Finish(c);
  const std::string link = TrimSpace(c->line.substr(0, c->line.find('\n')));
  if (!TakeLink(link)) return Finish(c);
  {
    std::lock_guard lock(mu_);
    links_.push_back(link);
  }
  queued_.notify_one();
  static constexpr std::string_view kOk = "ok\n";
  asio::async_write(c->socket, asio::buffer(kOk),
                    [this, c](std::error_code, std::size_t) { Finish(c); });
}

void Server::Finish(const std::shared_ptr<Connection>& c) {
  --open_;
  c->deadline.cancel();
  std::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
}

bool Server::TakeLink(const std::string& link) {
  const auto code = desktopAuthCallbackCode(link);
  if (!code) {
    if (!link.empty()) base::log::Printf("deep link missing code");
    return false;
  }
  if (std::find(takenCodes_.begin(), takenCodes_.end(), *code) != takenCodes_.end()) {
    base::log::Printf("deep link dropped: its code was handed over before");
    return false;
  }
  takenCodes_.push_back(*code);
  if (takenCodes_.size() > kRememberedCodes) takenCodes_.pop_front();
  return true;
}

void Server::HandlerLoop(const std::stop_token& stop) {
  while (true) {
    std::string link;
    {
      std::unique_lock lock(mu_);
      if (!queued_.wait(lock, stop, [this] { return !links_.empty(); })) return;
      link = std::move(links_.front());
      links_.pop_front();
    }
    handler_(link);
  }
}

}  // namespace

base::Result<std::unique_ptr<DeepLinkServer>> startDesktopDeepLinkServer(std::string_view address,
                                                                         DeepLinkHandler handler) {
  auto endpoint = ParseAddress(address);
  if (!endpoint) return base::Fail(endpoint.error());
  auto server = std::make_unique<Server>(std::move(handler));
  if (auto listening = server->Listen(*endpoint); !listening) {
    return base::Fail(listening.error());
  }
  return std::unique_ptr<DeepLinkServer>(std::move(server));
}

base::Status forwardDesktopDeepLink(std::string_view address, std::string_view link) {
  auto endpoint = ParseAddress(address);
  if (!endpoint) return base::Fail(endpoint.error());
  asio::io_context io;
  tcp::socket socket(io);
  std::error_code connectEc = asio::error::timed_out;
  socket.async_connect(*endpoint, [&](std::error_code ec) { connectEc = ec; });
  if (!RunFor(io, socket, kDeepLinkConnectLimit) || connectEc) {
    return base::Fail(base::Errorf("dial tcp {}: {}", address, connectEc.message()));
  }
  const std::string request = std::string(link) + "\n";
  std::string reply;
  std::error_code exchangeEc = asio::error::timed_out;
  asio::async_write(socket, asio::buffer(request), [&](std::error_code ec, std::size_t) {
    if (ec) {
      exchangeEc = ec;
      return;
    }
    asio::async_read_until(socket, asio::dynamic_buffer(reply, 64), '\n',
                           [&](std::error_code readEc, std::size_t) { exchangeEc = readEc; });
  });
  RunFor(io, socket, kDeepLinkExchangeLimit);
  std::error_code ignored;
  socket.close(ignored);
  if (exchangeEc || reply != "ok\n") return base::Fail(kErrHandOverNotAcknowledged);
  return {};
}

}  // namespace stintra::services
