#pragma once

// gzip (RFC 1952) for Connect message bodies.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Compressors shared by the streams of one client. Each message borrows one for the time it is
// compressed, so a client holds as many as messages are compressed at the same moment rather than
// one per stream (a compressor's tables take a couple of hundred kilobytes). Thread-safe.
class GzipCompressorPool {
 public:
  explicit GzipCompressorPool(int level = GzipCompressor::kDefaultLevel) : level_(level) {}

  // Appends the gzip member of `in` to `*out`.
  base::Status Compress(std::string_view in, std::string* out);

 private:
  const int level_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<GzipCompressor>> idle_;
};

// Inflates a gzip body; fails on corrupt or truncated input and on output beyond `max_size`
// (a bound on what a peer can make us allocate).
base::Result<std::string> GzipDecompress(std::string_view in, std::size_t max_size);

}  // namespace stintra::connect
