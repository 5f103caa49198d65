#pragma once

// Model sessions and drivers as ingest messages for the session stream.

#include <cstdint>
#include <span>
#include <string>

#include "convert/wire.h"
#include "model/model.h"
#include "stintra/ingest/v1/session.pb.h"

namespace stintra::convert {

// The full snapshot of `s`, drivers in the model's order, with the meta message of the session's
// meta kind (none when absent). `session_id` stays unset.
ingestv1::Session ToIngestSession(const model::Session& s);
// The same into `*out`, which is cleared first (pass a message on an arena, or one to reuse).
void ToIngestSession(const model::Session& s, ingestv1::Session* out);

// `sector` travels by the model's number; `status` maps finished, DNF, DQ and DNS and sends every
// other value as STATUS_LIVE. The status reason is not sent.
ingestv1::Driver ToIngestDriver(const model::Driver& d);
void ToIngestDriver(const model::Driver& d, ingestv1::Driver* out);

namespace internal {

// Empty for an absent, malformed or unspecified (0.0.0.0, ::) address; else its text form.
std::string ipString(std::span<const std::uint8_t> address);

}  // namespace internal
}  // namespace stintra::convert
