#include "ingest/http_client.h"

#include "ingest/tlspin/tlspin.h"

namespace stintra::ingest {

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
  return connect::Client::New(std::move(options));
}

}  // namespace stintra::ingest
