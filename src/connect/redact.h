#pragma once

// Keeps request credentials out of error texts a peer sends back.

#include "base/error.h"
#include "connect/client.h"

namespace stintra::connect::internal {

// `err` with every occurrence of the "Authorization" value of `request` (and of its credential
// part after the scheme) replaced by "[redacted]". A Connect error keeps its code.
base::Error RedactCredentials(base::Error err, const Headers& request);

}  // namespace stintra::connect::internal
