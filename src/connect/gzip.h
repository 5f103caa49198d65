#pragma once

// gzip (RFC 1952) for Connect message bodies.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::connect {

// Compresses one message after another with one reused compressor (no allocation per message
// once `out` has grown). Not thread-safe: one per stream.
class GzipCompressor {
 public:
  // libdeflate's levels, 1 (fastest) to 12 (smallest).
  static constexpr int kDefaultLevel = 1;

  explicit GzipCompressor(int level = kDefaultLevel);
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // Appends the gzip member of `in` to `*out`.
  base::Status Compress(std::string_view in, std::string* out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Inflates a gzip body; fails on corrupt or truncated input and on output beyond `max_size`
// (a bound on what a peer can make us allocate).
base::Result<std::string> GzipDecompress(std::string_view in, std::size_t max_size);

}  // namespace stintra::connect
