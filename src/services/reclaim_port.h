#pragma once

#include <asio/ip/tcp.hpp>
#include <system_error>

namespace stintra::services {

// Sets, on an opened acceptor before its bind, what lets a restarted copy of the application
// take its fixed loopback port back at once although connections of the copy before it still
// linger (TIME_WAIT after a crash or a quick restart), without letting another program share
// the port while this copy listens.
std::error_code ReclaimPortOnBind(asio::ip::tcp::acceptor& acceptor);

}  // namespace stintra::services
