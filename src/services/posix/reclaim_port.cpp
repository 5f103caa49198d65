#include "services/reclaim_port.h"

namespace stintra::services {

// SO_REUSEADDR: on these systems it only lets the bind pass over connections that are closing;
// a second listener on the same port is still refused.
std::error_code ReclaimPortOnBind(asio::ip::tcp::acceptor& acceptor) {
  std::error_code ec;
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  return ec;
}

}  // namespace stintra::services
