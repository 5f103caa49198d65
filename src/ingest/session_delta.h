#pragma once

// What changed in a session since the last message built for its server name.

#include <optional>

#include "stintra/ingest/v1/session.pb.h"

namespace stintra::ingest::internal {

namespace ingestv1 = ::stintra::ingest::v1;

// True when either is absent, or the session type, track name or lap limit changed: the
// receiver then needs a full snapshot.
bool shouldForceSessionSnapshot(const ingestv1::Session* prev, const ingestv1::Session* cur);

// The session fields and drivers that changed beyond their tolerance; none when nothing did.
// `time` is always set and never counts as a change.
std::optional<ingestv1::SessionDelta> computeSessionDelta(const ingestv1::Session& prev,
                                                          const ingestv1::Session& cur);

// None when no field of the driver changed beyond its tolerance.
std::optional<ingestv1::DriverDelta> computeDriverDelta(const ingestv1::Driver& prev,
                                                        const ingestv1::Driver& cur);

}  // namespace stintra::ingest::internal
