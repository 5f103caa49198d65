#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace stintra::ingest {

// Opens a TCP connection to `endpoint` ("host:port", "[v6]:port") within `limit` (or until the
// context ends) and closes it at once: a reachability check before streams are opened.
base::Status ProbeEndpoint(const base::Context& ctx, const std::string& endpoint,
                           base::Duration limit);

}  // namespace stintra::ingest
