#include "ingest/endpoint_probe.h"

#include <asio.hpp>
#include <optional>
#include <stop_token>

namespace stintra::ingest {

base::Status ProbeEndpoint(const base::Context& ctx, const std::string& endpoint,
                           base::Duration limit) {
  if (endpoint.empty()) return base::Fail("ingest endpoint not set");
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon + 1 == endpoint.size()) {
    return base::Fail(base::Errorf("dial tcp {}: missing port in address", endpoint));
  }
  std::string host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = endpoint.substr(colon + 1);

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket socket(io);
  asio::steady_timer timer(io);
  std::optional<std::string> failure;
  bool finished = false;

  auto finish = [&](std::optional<std::string> why) {
    if (finished) return;
    finished = true;
    failure = std::move(why);
    resolver.cancel();
    asio::error_code ignored;
    socket.close(ignored);
    timer.cancel();
  };

  base::Duration wait = limit;
  if (auto timeLeft = ctx.TimeLeft()) wait = std::min(wait, *timeLeft);
  timer.expires_after(wait);
  timer.async_wait([&](const asio::error_code& ec) {
    if (!ec) finish("i/o timeout");
  });
  resolver.async_resolve(
      host, port,
      [&](const asio::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
        if (finished) return;
        if (ec) {
          finish(ec.message());
          return;
        }
        asio::async_connect(
            socket, results, [&](const asio::error_code& cec, const asio::ip::tcp::endpoint&) {
              finish(cec ? std::optional<std::string>(cec.message()) : std::nullopt);
            });
      });
  std::stop_callback on_cancel(ctx.StopToken(),
                               [&] { asio::post(io, [&] { finish("operation was canceled"); }); });
  io.run();

  if (ctx.Done()) return base::Fail(*ctx.Err());
  if (failure) return base::Fail(base::Errorf("dial tcp {}: {}", endpoint, *failure));
  return {};
}

}  // namespace stintra::ingest
