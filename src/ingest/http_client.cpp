#include "ingest/http_client.h"

#include <cstddef>

#include "ingest/tlspin/tlspin.h"

namespace stintra::ingest {
namespace {

// Bytes a stream holds for its connection. A server that reads slower than the agent produces
// keeps this queue full, so it is kept to a couple of seconds of a busy telemetry stream: the
// backlog then waits in the sender's telemetry queue, which drops the oldest samples, instead of
// in bytes that only grow later.
constexpr std::size_t kQueuedSendBytes = std::size_t{1} << 20;

}  // namespace

base::Result<std::shared_ptr<connect::Client>> NewConnectHTTPClient(
    bool insecure, const std::vector<std::string>& tlsPins, const std::string& caFile) {
  connect::ClientOptions options;
  if (insecure) {
    options.cleartext = true;
  } else {
    options = tlspin::Config(tlsPins);
    options.ca_file = caFile;
  }
  options.user_agent = "stintra-ingest/1";
  options.max_queued_send_bytes = kQueuedSendBytes;
  return connect::Client::New(std::move(options));
}

}  // namespace stintra::ingest
