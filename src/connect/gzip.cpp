#include "connect/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace stintra::connect {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 16: gzip header and trailer instead of zlib's

// Messages are batches of a few kilobytes sent many times a second: zlib's fastest level
// deflates them in about half the time of its default for a few percent more bytes.
constexpr int kLevel = Z_BEST_SPEED;

// zlib counts in uInt; feed it in pieces that fit.
constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();

}  // namespace

struct GzipCompressor::State {
  z_stream zs{};
  bool ok = false;
  ~State() {
    if (ok) deflateEnd(&zs);
  }
};

GzipCompressor::GzipCompressor() : state_(std::make_unique<State>()) {
  state_->ok =
      deflateInit2(&state_->zs, kLevel, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipCompressor::~GzipCompressor() = default;

base::Status GzipCompressor::Compress(std::string_view in, std::string* out) {
  if (!state_->ok) return base::Fail("gzip: compressor not initialised");
  z_stream& zs = state_->zs;
  if (deflateReset(&zs) != Z_OK) return base::Fail("gzip: reset failed");
  const std::size_t start = out->size();
  std::size_t written = start;
  out->resize(start + deflateBound(&zs, static_cast<uLong>(std::min(in.size(), kMaxChunk))) + 32);
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t chunk = std::min(in.size() - consumed, kMaxChunk);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
    zs.avail_in = static_cast<uInt>(chunk);
    const bool last = consumed + chunk == in.size();
    int rc = Z_OK;
    do {
      if (written == out->size()) out->resize(out->size() * 2);
      const std::size_t room = std::min(out->size() - written, kMaxChunk);
      zs.next_out = reinterpret_cast<Bytef*>(out->data() + written);
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      written += room - zs.avail_out;
      if (rc == Z_STREAM_ERROR) {
        out->resize(start);
        return base::Fail("gzip: deflate failed");
      }
    } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
    consumed += chunk;
    if (last) break;
  }
  out->resize(written);
  return {};
}

base::Result<std::string> GzipDecompress(std::string_view in, std::size_t max_size) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return base::Fail("gzip: inflate init failed");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::string out;
  out.resize(std::min<std::size_t>(std::max<std::size_t>(in.size() * 4, 256), max_size + 1));
  std::size_t written = 0;
  std::size_t consumed = 0;
  for (;;) {
    if (zs.avail_in == 0 && consumed < in.size()) {
      const std::size_t chunk = std::min(in.size() - consumed, kMaxChunk);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
      zs.avail_in = static_cast<uInt>(chunk);
      consumed += chunk;
    }
    if (written == out.size()) {
      if (out.size() > max_size) {
        return base::Fail(base::Errorf("gzip: message larger than {} bytes", max_size));
      }
      out.resize(std::min(out.size() * 2, max_size + 1));
    }
    const std::size_t room = std::min(out.size() - written, kMaxChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    written += room - zs.avail_out;
    if (written > max_size) {
      return base::Fail(base::Errorf("gzip: message larger than {} bytes", max_size));
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in != 0 || consumed != in.size()) return base::Fail("gzip: trailing data");
      break;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && consumed == in.size() && zs.avail_out != 0) {
      return base::Fail("gzip: truncated input");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return base::Fail(base::Errorf("gzip: {}", zs.msg != nullptr ? zs.msg : "corrupt input"));
    }
  }
  out.resize(written);
  return out;
}

}  // namespace stintra::connect
