#include "services/reclaim_port.h"

#include <winsock2.h>

namespace stintra::services {

// Windows rebinds over TIME_WAIT connections without any option, and its SO_REUSEADDR would let
// any program bind the same port beside this listener and take its sign-in links. Exclusive use
// keeps the port ours; it refuses a rebind only while a connection of the old listener is still
// open, which a dead process does not keep.
std::error_code ReclaimPortOnBind(asio::ip::tcp::acceptor& acceptor) {
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  std::error_code ec;
  acceptor.set_option(ExclusiveAddressUse(true), ec);
  return ec;
}

}  // namespace stintra::services
