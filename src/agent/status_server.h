#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/wait_group.h"

namespace stintra::agent {

// An address on the loopback interface: 127.0.0.0/8, ::1 or "localhost" (127.0.0.1).
struct LoopbackAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// "HOST:PORT" or "[::1]:PORT"; anything that is not loopback is refused, so the status port is
// never reachable from another machine.
base::Result<LoopbackAddress> ParseLoopbackAddress(std::string_view text);

struct HttpResponse {
  int status = 200;
  std::string body{};  // JSON
};

// Answers one request; `path` comes without its query.
using HttpRoute = std::function<HttpResponse(std::string_view method, std::string_view path)>;

// A tiny HTTP/1.1 server for the status endpoints: one connection at a time, one request per
// connection, JSON answers, "Connection: close".
class StatusServer {
 public:
  static base::Result<std::unique_ptr<StatusServer>> Listen(const LoopbackAddress& address,
                                                            HttpRoute route);
  // Stops serving and joins.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // The bound address as "127.0.0.1:PORT" / "[::1]:PORT" (the real port when 0 was asked).
  const std::string& Address() const { return address_; }

  // Serves on a thread of its own until `ctx` ends or Stop.
  void Start(const base::Context& ctx);
  void Stop();

 private:
  StatusServer(int fd, std::string address, HttpRoute route);
  void Serve(const base::Context& ctx);
  void Handle(int client, const base::Context& ctx);

  const int fd_;
  const std::string address_;
  const HttpRoute route_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
};

}  // namespace stintra::agent
