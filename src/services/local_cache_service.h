#pragma once

// A small persistent key-value store of JSON documents with a time to live, kept in one
// append-only JSON Lines file and served from memory after the first load.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

struct ZSTD_CCtx_s;

namespace stintra::services {

class Registry;

struct CachePutRequest {
  std::string key{};
  std::string kind{};
  std::string scopeKind{};
  std::string scopeId{};
  std::string origin{};
  std::string payload{};   // JSON text
  std::int64_t ttlMs = 0;  // 0: 24 hours; negative: never expires
};

struct CacheEntry {
  bool hit = false;
  std::string key{};
  std::string kind{};
  std::string scopeKind{};
  std::string scopeId{};
  std::string origin{};
  std::string encoding{};
  std::string payload{};  // the decoded JSON text
  std::int64_t createdAtMs = 0;
  std::int64_t updatedAtMs = 0;
  std::int64_t expiresAtMs = 0;
  std::int64_t sizeBytes = 0;
  std::int64_t compressedBytes = 0;
};

struct CacheStats {
  std::int64_t entries = 0;
  std::int64_t sizeBytes = 0;
  std::int64_t compressedBytes = 0;
  std::string path{};
};

// One line of the file: a stored entry, or a removal ("op":"delete") that carries only the key.
struct CacheDiskRecord {
  std::string op{};
  std::string key{};
  std::string kind{};
  std::string scopeKind{};
  std::string scopeId{};
  std::string origin{};
  std::string encoding{};
  std::string payload{};  // stored bytes (Base64 in the file)
  std::int64_t createdAtMs = 0;
  std::int64_t updatedAtMs = 0;
  std::int64_t expiresAtMs = 0;
  std::int64_t sizeBytes = 0;
  std::int64_t compressedBytes = 0;
};

nlohmann::json ToJson(const CacheEntry& entry);
nlohmann::json ToJson(const CacheStats& stats);
// The record as one compact JSON line (no line feed); empty fields are left out.
std::string EncodeCacheLine(const CacheDiskRecord& record);
// A line of the file; nothing for blank lines, lines that are not JSON and lines without a key.
std::optional<CacheDiskRecord> DecodeCacheLine(std::string_view line);

// Thread-safe: one mutex serialises every operation with its file I/O. The file is read once,
// kept open for appending, and compacted (rewritten through "<path>.tmp" and a rename) by
// DeleteExpired and by Maintain when it has grown well past its live entries. Memory holds each
// entry's fields and where its line sits in the file; the payload itself is read from the file
// when asked for (an hour of a large field's live telemetry chunks would otherwise take hundreds
// of megabytes), except for an entry whose line could not be written.
class LocalCacheService {
 public:
  // Payloads of this size or more are stored compressed.
  static constexpr std::size_t kCompressAt = 512;
  static constexpr std::int64_t kDefaultTtlMs = 86'400'000;

  // Maintain compacts once the file holds more than twice its live lines plus this.
  static constexpr std::size_t kCompactFloorBytes = 4 << 20;

  LocalCacheService(std::string path, base::Clock& clock,
                    std::size_t compactFloorBytes = kCompactFloorBytes);
  ~LocalCacheService();
  LocalCacheService(const LocalCacheService&) = delete;
  LocalCacheService& operator=(const LocalCacheService&) = delete;

  const std::string& Path() const { return path_; }

  base::Status PutJSON(const CachePutRequest& request);
  // Stores every request and writes their lines with one flush (the local live view's writer).
  base::Status PutJSONBatch(const std::vector<CachePutRequest>& requests);
  base::Result<CacheEntry> GetJSON(const std::string& key);
  base::Result<CacheStats> DeleteExpired();
  base::Status Clear();
  base::Result<CacheStats> Stats();
  // Drops expired entries from memory and compacts the file when it has grown to more than
  // twice its live lines (and past a floor), so the file never grows without bound.
  base::Status Maintain();

 private:
  struct Stored {
    CacheDiskRecord record;               // its payload only while the line is not in the file
    std::size_t lineBytes = 0;            // the length of its line in the file
    std::optional<std::size_t> lineAt{};  // where the line starts in the file, once written
  };

  base::Status LoadLocked();
  base::Status ReplayLocked(std::FILE* file);
  base::Result<CacheDiskRecord> RecordFor(const CachePutRequest& request);
  base::Result<std::string> Compress(std::string_view text);
  // Keeps `record` and adds its line to `lines`, which are to be appended at the end of the
  // file; its key.
  std::string StoreLocked(CacheDiskRecord record, std::string& lines);
  // Once lines are in the file, their entries let go of the payloads they hold.
  void ForgetWrittenPayloadsLocked(const std::vector<std::string>& keys);
  // The stored (maybe compressed) payload of `stored`, from memory or read from its line.
  base::Result<std::string> PayloadLocked(const Stored& stored);
  base::Status OpenAppenderLocked();
  // Appends whole lines; on a failed write the file is cut back to the lines it had.
  base::Status AppendLocked(const std::string& lines);
  base::Status RewriteLocked();
  void DropExpiredLocked(std::int64_t nowMs);
  CacheStats StatsLocked() const;
  std::int64_t NowMs() const;

  const std::string path_;
  base::Clock& clock_;
  const std::size_t compactFloorBytes_;

  // One compression context kept for every payload: making a new one each time costs about a
  // fifth of compressing a live telemetry chunk. Compression runs outside mu_.
  struct FreeCompressor {
    void operator()(ZSTD_CCtx_s* context) const;
  };
  std::mutex compressMu_;  // guards compressor_
  std::unique_ptr<ZSTD_CCtx_s, FreeCompressor> compressor_;

  std::mutex mu_;  // guards everything below, file I/O included
  bool loaded_ = false;
  std::map<std::string, Stored, std::less<>> entries_;
  std::size_t liveBytes_ = 0;  // sum of the live entries' line lengths
  std::size_t fileBytes_ = 0;  // bytes in the file
  struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, CloseFile> appender_;
  std::unique_ptr<std::FILE, CloseFile> reader_;  // opened on the first payload read
};

// Binds "LocalCacheService.*".
base::Status RegisterLocalCacheService(Registry& registry, LocalCacheService& service);

}  // namespace stintra::services
