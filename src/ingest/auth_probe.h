#pragma once

// Asks the ingest service, before anything streams, whether it accepts the device API key.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ingest/ingest_config.h"

namespace stintra::ingest {

// The service refused the key ("permission_denied" or "unauthenticated"); recognisable through
// any wrapping.
inline constexpr base::ErrorKind kErrIngestAuthRejected{"ingest auth rejected"};

// Sends one empty session update batch on a fresh connection and reads the answer, within 10 s;
// a transport failure ("unavailable") is asked again a few times before it counts.
// kErrIngestAuthRejected when the key is refused; any other failure as it happened.
base::Status DefaultAuthProbe(const base::Context& ctx, const IngestConfig& ingest,
                              const std::string& apiKey);

namespace internal {

// DefaultAuthProbe with trust anchors of its own (`caFile`, empty: the system's).
base::Status probeAuth(const base::Context& ctx, const IngestConfig& ingest,
                       const std::string& apiKey, const std::string& caFile = {});

// A Connect "permission_denied" or "unauthenticated" becomes
// "ingest auth rejected: <server's message>", wrapping kErrIngestAuthRejected; anything else
// is returned unchanged.
base::Error mapAuthErr(base::Error err);

}  // namespace internal
}  // namespace stintra::ingest
