// The loopback hand-over of sign-in links: client and server on standalone Asio.

#include <algorithm>
#include <asio.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/wait_group.h"
#include "services/auth_text.h"
#include "services/deep_link.h"
#include "services/hand_over_key.h"
#include "services/reclaim_port.h"
#include "services/secret_text.h"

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

// Writes `line` and reads one line back before `deadline`; nothing when the exchange fails.
std::optional<std::string> Ask(asio::io_context& io, tcp::socket& socket, const std::string& line,
                               std::chrono::steady_clock::time_point deadline) {
  std::string reply;
  std::error_code ec = asio::error::timed_out;
  asio::async_write(socket, asio::buffer(line), [&](std::error_code writeEc, std::size_t) {
    if (writeEc) {
      ec = writeEc;
      return;
    }
    asio::async_read_until(socket, asio::dynamic_buffer(reply, kDeepLinkMaxLine), '\n',
                           [&](std::error_code readEc, std::size_t) { ec = readEc; });
  });
  RunFor(io, socket,
         std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now()));
  if (ec) return std::nullopt;
  return reply;
}

class Server final : public DeepLinkServer {
 public:
  Server(std::string keyPath, DeepLinkHandler handler)
      : keyPath_(std::move(keyPath)), handler_(std::move(handler)) {}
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
    std::string proof;        // the answer being written
    bool challenged = false;  // one challenge per connection
  };

  void Accept();
  void Serve(std::shared_ptr<Connection> c);
  void ReadLine(const std::shared_ptr<Connection>& c);
  void LineRead(const std::shared_ptr<Connection>& c, std::error_code ec);
  // Answers a later copy's challenge, then reads the link it sends.
  void Prove(const std::shared_ptr<Connection>& c, std::string_view challenge, std::error_code ec);
  void Finish(const std::shared_ptr<Connection>& c);
  // I/O thread: true when `link` is a callback link whose code was not taken before.
  bool TakeLink(const std::string& link);
  void HandlerLoop(const std::stop_token& stop);

  const std::string keyPath_;
  const DeepLinkHandler handler_;
  std::string key_;  // written before the I/O thread starts, read-only afterwards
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
  // Only the copy that holds the port keeps a key: a later copy's proof check then names it.
  auto key = WriteHandOverKey(keyPath_);
  if (!key) return base::Fail(key.error());
  key_ = std::move(*key);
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
  if (!key_.empty()) {
    std::error_code removeEc;
    std::filesystem::remove(keyPath_, removeEc);
  }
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
  ReadLine(c);
}

void Server::ReadLine(const std::shared_ptr<Connection>& c) {
  asio::async_read_until(c->socket, asio::dynamic_buffer(c->line, kDeepLinkMaxLine), '\n',
                         [this, c](std::error_code ec, std::size_t) { LineRead(c, ec); });
}

void Server::LineRead(const std::shared_ptr<Connection>& c, std::error_code ec) {
  // A read that ended (peer closed, line too long, deadline) still hands over what it got.
  if (ec && c->line.empty()) return Finish(c);
  const std::string link = TrimSpace(c->line.substr(0, c->line.find('\n')));
  if (!c->challenged && link.starts_with(kHandOverChallenge)) {
    return Prove(c, std::string_view(link).substr(kHandOverChallenge.size()), ec);
  }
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

void Server::Prove(const std::shared_ptr<Connection>& c, std::string_view challenge,
                   std::error_code ec) {
  c->challenged = true;
  c->proof = fmt::format("{}{}\n", kHandOverProof, HandOverProof(key_, challenge));
  const std::size_t end = c->line.find('\n');
  c->line.erase(0, end == std::string::npos ? c->line.size() : end + 1);
  if (ec) return Finish(c);
  asio::async_write(c->socket, asio::buffer(c->proof),
                    [this, c](std::error_code writeEc, std::size_t) {
                      if (writeEc) return Finish(c);
                      ReadLine(c);
                    });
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
                                                                         std::string keyPath,
                                                                         DeepLinkHandler handler) {
  auto endpoint = ParseAddress(address);
  if (!endpoint) return base::Fail(endpoint.error());
  auto server = std::make_unique<Server>(std::move(keyPath), std::move(handler));
  if (auto listening = server->Listen(*endpoint); !listening) {
    return base::Fail(listening.error());
  }
  return std::unique_ptr<DeepLinkServer>(std::move(server));
}

base::Status forwardDesktopDeepLink(std::string_view address, std::string_view link,
                                    const std::string& keyPath) {
  // Without the running copy's key nobody can be trusted with the link: keep it.
  auto key = ReadHandOverKey(keyPath);
  if (!key) return base::Fail(base::Error::Of(kErrHandOverNotAcknowledged, key.error().Message()));
  auto challenge = RandomSecretText();
  if (!challenge) return base::Fail(challenge.error());
  auto endpoint = ParseAddress(address);
  if (!endpoint) return base::Fail(endpoint.error());
  asio::io_context io;
  tcp::socket socket(io);
  std::error_code connectEc = asio::error::timed_out;
  socket.async_connect(*endpoint, [&](std::error_code ec) { connectEc = ec; });
  if (!RunFor(io, socket, kDeepLinkConnectLimit) || connectEc) {
    return base::Fail(base::Errorf("dial tcp {}: {}", address, connectEc.message()));
  }
  const auto deadline = std::chrono::steady_clock::now() + kDeepLinkExchangeLimit;
  const auto proof =
      Ask(io, socket, fmt::format("{}{}\n", kHandOverChallenge, *challenge), deadline);
  const std::string expected =
      fmt::format("{}{}\n", kHandOverProof, HandOverProof(*key, *challenge));
  if (!proof || !SameSecret(*proof, expected)) {
    return base::Fail(base::Error::Of(kErrHandOverNotAcknowledged,
                                      "the listener did not prove it is this user's running copy"));
  }
  const auto reply = Ask(io, socket, std::string(link) + "\n", deadline);
  if (!reply || *reply != "ok\n") return base::Fail(kErrHandOverNotAcknowledged);
  return {};
}

}  // namespace stintra::services
