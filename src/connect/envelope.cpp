#include "connect/envelope.h"

#include <utility>

namespace stintra::connect {

void AppendEnvelope(std::uint8_t flags, std::string_view payload, std::string* out) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const char header[kEnvelopeHeaderSize] = {
      static_cast<char>(flags),  static_cast<char>(n >> 24), static_cast<char>(n >> 16),
      static_cast<char>(n >> 8), static_cast<char>(n),
  };
  out->append(header, kEnvelopeHeaderSize);
  out->append(payload);
}

base::Status EnvelopeReader::Feed(std::string_view bytes) {
  partial_.append(bytes);
  std::size_t pos = 0;
  while (partial_.size() - pos >= kEnvelopeHeaderSize) {
    const auto* p = reinterpret_cast<const unsigned char*>(partial_.data() + pos);
    const std::size_t length = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) |
                               (std::size_t{p[3]} << 8) | std::size_t{p[4]};
    if (length > max_message_) {
      partial_.clear();
      return base::Fail(
          base::Errorf("envelope of {} bytes exceeds the limit of {} bytes", length, max_message_));
    }
    if (partial_.size() - pos - kEnvelopeHeaderSize < length) break;
    complete_.push_back(Envelope{p[0], partial_.substr(pos + kEnvelopeHeaderSize, length)});
    pos += kEnvelopeHeaderSize + length;
  }
  partial_.erase(0, pos);
  return {};
}

Envelope EnvelopeReader::Next() {
  Envelope e = std::move(complete_.front());
  complete_.pop_front();
  return e;
}

}  // namespace stintra::connect
