#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "connect/client.h"

namespace stintra::ingest {

// The HTTP/2-only client of the ingest connection: cleartext with prior knowledge when
// `insecure` (pins unused), otherwise TLS 1.3+ with the system's verification and, with pins,
// the pin check after it. `caFile` replaces the system's trust anchors when set.
base::Result<std::shared_ptr<connect::Client>> NewConnectHTTPClient(
    bool insecure, const std::vector<std::string>& tlsPins, const std::string& caFile);

}  // namespace stintra::ingest
