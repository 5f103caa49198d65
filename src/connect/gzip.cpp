#include "connect/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace stintra::connect {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 16: gzip header and trailer instead of zlib's

// zlib counts in uInt; feed it in pieces that fit.
constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();

}  // namespace

struct GzipCompressor::State {
  libdeflate_compressor* compressor = nullptr;
  ~State() {
    if (compressor != nullptr) libdeflate_free_compressor(compressor);
  }
};

GzipCompressor::GzipCompressor(int level) : state_(std::make_unique<State>()) {
  state_->compressor = libdeflate_alloc_compressor(std::clamp(level, 1, 12));
}

GzipCompressor::~GzipCompressor() = default;

base::Status GzipCompressor::Compress(std::string_view in, std::string* out) {
  libdeflate_compressor* compressor = state_->compressor;
  if (compressor == nullptr) return base::Fail("gzip: compressor not initialised");
  const std::size_t start = out->size();
  const std::size_t bound = libdeflate_gzip_compress_bound(compressor, in.size());
  out->resize(start + bound);
  const std::size_t written =
      libdeflate_gzip_compress(compressor, in.data(), in.size(), out->data() + start, bound);
  if (written == 0) {
    out->resize(start);
    return base::Fail("gzip: deflate failed");
  }
  out->resize(start + written);
  return {};
}

base::Status GzipCompressorPool::Compress(std::string_view in, std::string* out) {
  std::unique_ptr<GzipCompressor> compressor;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      compressor = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!compressor) compressor = std::make_unique<GzipCompressor>(level_);
  base::Status done = compressor->Compress(in, out);
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(compressor));
  return done;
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
