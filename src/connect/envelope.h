#pragma once

// Connect streaming envelopes: one flags byte, a 4-byte big-endian length, the message bytes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::connect {

inline constexpr std::uint8_t kFlagCompressed = 0x01;
inline constexpr std::uint8_t kFlagEndStream = 0x02;
inline constexpr std::size_t kEnvelopeHeaderSize = 5;

struct Envelope {
  std::uint8_t flags = 0;
  std::string data;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Appends one envelope holding `payload` to `*out`.
void AppendEnvelope(std::uint8_t flags, std::string_view payload, std::string* out);

// Splits a byte stream, arriving in arbitrary pieces, into envelopes.
class EnvelopeReader {
 public:
  // An envelope announcing more than `max_message` bytes is refused before any of it is kept.
  explicit EnvelopeReader(std::size_t max_message) : max_message_(max_message) {}

  // Takes the next piece of the stream; complete envelopes become available through Next.
  base::Status Feed(std::string_view bytes);
  bool Ready() const { return !complete_.empty(); }
  Envelope Next();
  // True when no partial envelope is held (the stream may end here).
  bool AtBoundary() const { return partial_.empty(); }

 private:
  std::size_t max_message_;
  std::string partial_;
  std::deque<Envelope> complete_;
};

}  // namespace stintra::connect
