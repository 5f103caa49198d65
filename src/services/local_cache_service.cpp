#include "services/local_cache_service.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "services/auth_text.h"
#include "services/json_text_writer.h"
#include "services/registry.h"
#include "services/user_files.h"
#include "siminstaller/file_io.h"
#include "syscalls/private_files.h"

namespace stintra::services {

using nlohmann::json;

namespace {

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

base::Result<std::string> Decompress(std::string_view frame) {
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (1ULL << 31)) {
    return base::Fail("decompress cache payload: not a Zstandard frame of known size");
  }
  std::string out(size, '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) != 0) {
    return base::Fail(base::Errorf("decompress cache payload: {}", ZSTD_getErrorName(n)));
  }
  out.resize(n);
  return out;
}

std::string TextField(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::int64_t IntField(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

json ToJson(const CacheEntry& e) {
  return json{{"hit", e.hit},
              {"key", e.key},
              {"kind", e.kind},
              {"scopeKind", e.scopeKind},
              {"scopeId", e.scopeId},
              {"origin", e.origin},
              {"encoding", e.encoding},
              {"payload", e.payload},
              {"createdAtMs", e.createdAtMs},
              {"updatedAtMs", e.updatedAtMs},
              {"expiresAtMs", e.expiresAtMs},
              {"sizeBytes", e.sizeBytes},
              {"compressedBytes", e.compressedBytes}};
}

json ToJson(const CacheStats& s) {
  return json{{"entries", s.entries},
              {"sizeBytes", s.sizeBytes},
              {"compressedBytes", s.compressedBytes},
              {"path", s.path}};
}

std::string EncodeCacheLine(const CacheDiskRecord& r) {
  // Written straight into the text: a live telemetry chunk's line is kilobytes of Base64, which
  // a document tree would copy and then scan character by character for escapes.
  const std::size_t bytes = 256 + r.key.size() + 4 * ((r.payload.size() + 2) / 3);
  return JsonTextWriter::Document(bytes, [&r](JsonTextWriter& w) {
    const auto text = [&w](std::string_view name, const std::string& value) {
      if (!value.empty()) w.Text(name, value);
    };
    const auto integer = [&w](std::string_view name, std::int64_t value) {
      if (value != 0) w.Integer(name, value);
    };
    text("op", r.op);
    w.Text("key", r.key);
    text("kind", r.kind);
    text("scopeKind", r.scopeKind);
    text("scopeId", r.scopeId);
    text("origin", r.origin);
    text("encoding", r.encoding);
    if (!r.payload.empty()) w.Text("payload", Base64Encode(r.payload));
    integer("createdAtMs", r.createdAtMs);
    integer("updatedAtMs", r.updatedAtMs);
    integer("expiresAtMs", r.expiresAtMs);
    integer("sizeBytes", r.sizeBytes);
    integer("compressedBytes", r.compressedBytes);
  });
}

std::optional<CacheDiskRecord> DecodeCacheLine(std::string_view line) {
  const json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  CacheDiskRecord r;
  r.key = TextField(j, "key");
  if (r.key.empty()) return std::nullopt;
  r.op = TextField(j, "op");
  r.kind = TextField(j, "kind");
  r.scopeKind = TextField(j, "scopeKind");
  r.scopeId = TextField(j, "scopeId");
  r.origin = TextField(j, "origin");
  r.encoding = TextField(j, "encoding");
  if (auto payload = TextField(j, "payload"); !payload.empty()) {
    auto bytes = Base64Decode(payload);
    if (!bytes) return std::nullopt;
    r.payload = std::move(*bytes);
  }
  r.createdAtMs = IntField(j, "createdAtMs");
  r.updatedAtMs = IntField(j, "updatedAtMs");
  r.expiresAtMs = IntField(j, "expiresAtMs");
  r.sizeBytes = IntField(j, "sizeBytes");
  r.compressedBytes = IntField(j, "compressedBytes");
  return r;
}

LocalCacheService::LocalCacheService(std::string path, base::Clock& clock,
                                     std::size_t compactFloorBytes)
    : path_(std::move(path)), clock_(clock), compactFloorBytes_(compactFloorBytes) {}

LocalCacheService::~LocalCacheService() = default;

std::int64_t LocalCacheService::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
      .count();
}

base::Status LocalCacheService::LoadLocked() {
  if (loaded_) return {};
  if (auto made = syscalls::CreatePrivateFolders(FolderOf(path_)); !made) return made;
  if (auto created = syscalls::CreatePrivateFile(path_); !created) {
    return base::Fail(base::Error::Wrap("open cache file", std::move(created.error())));
  }
  std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path_.c_str(), "rb"));
  if (!file)
    return base::Fail(base::Errorf("open cache file: {}: {}", path_, std::strerror(errno)));
  entries_.clear();
  liveBytes_ = 0;
  reader_.reset();
  if (auto read = ReplayLocked(file.get()); !read) return read;
  file.reset();
  if (auto opened = OpenAppenderLocked(); !opened) return opened;
  loaded_ = true;
  return {};
}

// Unbuffered, so that a failed write leaves nothing behind in the stream for a later flush to
// add after the file has been cut back.
base::Status LocalCacheService::OpenAppenderLocked() {
  appender_.reset(std::fopen(path_.c_str(), "ab"));
  if (!appender_) {
    return base::Fail(base::Errorf("open cache file: {}: {}", path_, std::strerror(errno)));
  }
  std::setvbuf(appender_.get(), nullptr, _IONBF, 0);
  return {};
}

// Replays the file from the top. A cut-off last line (a crash in the middle of an append) is
// cut from the file, so that the next append starts on a line of its own.
base::Status LocalCacheService::ReplayLocked(std::FILE* file) {
  std::string text;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, n);
  }
  if (std::ferror(file) != 0) return base::Fail(base::Errorf("read cache file: {}", path_));
  std::size_t complete = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    complete = end + 1;
    const std::string_view line(text.data() + start, end - start);
    if (auto record = DecodeCacheLine(line)) {
      if (auto it = entries_.find(record->key); it != entries_.end()) {
        liveBytes_ -= it->second.lineBytes;
        entries_.erase(it);
      }
      if (record->op != "delete") {
        liveBytes_ += line.size() + 1;
        std::string key = record->key;
        record->payload = std::string();
        entries_.insert_or_assign(std::move(key),
                                  Stored{std::move(*record), line.size() + 1, start});
      }
    }
    start = end + 1;
  }
  fileBytes_ = complete;
  if (complete != text.size()) {
    std::error_code ec;
    std::filesystem::resize_file(path_, complete, ec);
    if (ec) return base::Fail(base::Errorf("read cache file: cut damaged tail: {}", ec.message()));
  }
  return {};
}

void LocalCacheService::FreeCompressor::operator()(ZSTD_CCtx_s* context) const {
  ZSTD_freeCCtx(context);
}

base::Result<std::string> LocalCacheService::Compress(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  std::size_t n = 0;
  {
    std::lock_guard lock(compressMu_);
    if (!compressor_) compressor_.reset(ZSTD_createCCtx());
    if (!compressor_) return base::Fail("compress cache payload: out of memory");
    n = ZSTD_compressCCtx(compressor_.get(), out.data(), out.size(), text.data(), text.size(), 1);
  }
  if (ZSTD_isError(n) != 0)
    return base::Fail(base::Errorf("compress cache payload: {}", ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

base::Result<CacheDiskRecord> LocalCacheService::RecordFor(const CachePutRequest& request) {
  CacheDiskRecord r;
  r.key = TrimSpace(request.key);
  r.kind = TrimSpace(request.kind);
  if (r.key.empty()) return base::Fail("cache key is required");
  if (r.kind.empty()) return base::Fail("cache kind is required");
  r.scopeKind = TrimSpace(request.scopeKind);
  r.scopeId = TrimSpace(request.scopeId);
  r.origin = TrimSpace(request.origin);
  if (r.origin.empty()) r.origin = "remote_timing";
  if (request.payload.size() >= kCompressAt) {
    auto frame = Compress(request.payload);
    if (!frame) return base::Fail(std::move(frame.error()));
    r.payload = std::move(*frame);
    r.encoding = "json+zstd";
  } else {
    r.payload = request.payload;
    r.encoding = "json";
  }
  const std::int64_t now = NowMs();
  r.createdAtMs = r.updatedAtMs = now;
  if (request.ttlMs < 0) {
    r.expiresAtMs = 0;
  } else {
    r.expiresAtMs = now + (request.ttlMs == 0 ? kDefaultTtlMs : request.ttlMs);
  }
  r.sizeBytes = static_cast<std::int64_t>(request.payload.size());
  r.compressedBytes = static_cast<std::int64_t>(r.payload.size());
  return r;
}

std::string LocalCacheService::StoreLocked(CacheDiskRecord record, std::string& lines) {
  auto it = entries_.find(record.key);
  if (it != entries_.end()) {
    // The line carries the kept creation time, so a restart reads what memory holds.
    if (it->second.record.createdAtMs > 0) record.createdAtMs = it->second.record.createdAtMs;
    liveBytes_ -= it->second.lineBytes;
  }
  std::string line = EncodeCacheLine(record);
  line.push_back('\n');
  liveBytes_ += line.size();
  const std::size_t at = fileBytes_ + lines.size();
  std::string key = record.key;
  entries_.insert_or_assign(key, Stored{std::move(record), line.size(), at});
  lines += line;
  return key;
}

void LocalCacheService::ForgetWrittenPayloadsLocked(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (auto it = entries_.find(key); it != entries_.end() && it->second.lineAt) {
      std::string().swap(it->second.record.payload);
    }
  }
}

base::Result<std::string> LocalCacheService::PayloadLocked(const Stored& stored) {
  if (!stored.lineAt || !stored.record.payload.empty()) {
    return stored.record.payload;
  }
  if (!reader_) reader_.reset(std::fopen(path_.c_str(), "rb"));
  if (!reader_) {
    return base::Fail(base::Errorf("read cache file: {}: {}", path_, std::strerror(errno)));
  }
  std::string line(stored.lineBytes, '\0');
  if (std::fseek(reader_.get(), static_cast<long>(*stored.lineAt), SEEK_SET) != 0 ||
      std::fread(line.data(), 1, line.size(), reader_.get()) != line.size()) {
    std::clearerr(reader_.get());
    return base::Fail(base::Errorf("read cache file: {}: the entry's line is gone", path_));
  }
  auto record = DecodeCacheLine(std::string_view(line).substr(0, line.size() - 1));
  // Another copy of the application may have compacted the file under this one.
  if (!record || record->key != stored.record.key) {
    return base::Fail(base::Errorf("read cache file: {}: the entry's line has moved", path_));
  }
  return std::move(record->payload);
}

base::Status LocalCacheService::AppendLocked(const std::string& lines) {
  // A file that could not be opened again after a rewrite is tried once more here.
  if (!appender_) {
    if (auto opened = OpenAppenderLocked(); !opened) {
      return base::Fail(base::Error::Wrap("append cache record", std::move(opened.error())));
    }
  }
  if (std::fwrite(lines.data(), 1, lines.size(), appender_.get()) == lines.size()) {
    fileBytes_ += lines.size();
    return {};
  }
  const int code = errno;
  // Part of the lines may have reached the file: cut it back to whole lines, or the next record
  // would be glued to the torn one and lost with it at the next start.
  appender_.reset();
  std::error_code ec;
  std::filesystem::resize_file(path_, fileBytes_, ec);
  (void)OpenAppenderLocked();
  return base::Fail(base::Errorf("write cache record: {}", std::strerror(code)));
}

base::Status LocalCacheService::PutJSON(const CachePutRequest& request) {
  return PutJSONBatch({request});
}

base::Status LocalCacheService::PutJSONBatch(const std::vector<CachePutRequest>& requests) {
  std::vector<CacheDiskRecord> records;
  records.reserve(requests.size());
  for (const CachePutRequest& request : requests) {
    auto record = RecordFor(request);  // compression outside the lock
    if (!record) return base::Fail(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  std::lock_guard lock(mu_);
  if (auto loaded = LoadLocked(); !loaded) return loaded;
  std::string lines;
  std::vector<std::string> keys;
  keys.reserve(records.size());
  for (CacheDiskRecord& record : records) {
    keys.push_back(StoreLocked(std::move(record), lines));
  }
  auto appended = AppendLocked(lines);
  if (!appended) {
    // Not in the file: memory keeps these entries whole for the rest of the run.
    for (const std::string& key : keys) {
      if (auto it = entries_.find(key); it != entries_.end()) it->second.lineAt.reset();
    }
    return appended;
  }
  ForgetWrittenPayloadsLocked(keys);
  return {};
}

base::Result<CacheEntry> LocalCacheService::GetJSON(const std::string& rawKey) {
  const std::string key = TrimSpace(rawKey);
  if (key.empty()) return base::Fail("cache key is required");
  std::lock_guard lock(mu_);
  if (auto loaded = LoadLocked(); !loaded) return base::Fail(std::move(loaded.error()));
  const auto it = entries_.find(key);
  if (it == entries_.end()) return CacheEntry{};
  const CacheDiskRecord& r = it->second.record;
  if (r.expiresAtMs > 0 && NowMs() >= r.expiresAtMs) {
    liveBytes_ -= it->second.lineBytes;
    entries_.erase(it);
    (void)AppendLocked(EncodeCacheLine(CacheDiskRecord{.op = "delete", .key = key}) + "\n");
    return CacheEntry{};
  }
  if (r.encoding != "json" && r.encoding != "json+zstd") {
    return base::Fail(base::Errorf("unsupported cache encoding {:?}", r.encoding));
  }
  auto stored = PayloadLocked(it->second);
  if (!stored) return base::Fail(std::move(stored.error()));
  std::string payload = std::move(*stored);
  if (r.encoding == "json+zstd") {
    auto text = Decompress(payload);
    if (!text) return base::Fail(std::move(text.error()));
    payload = std::move(*text);
  }
  return CacheEntry{true,
                    r.key,
                    r.kind,
                    r.scopeKind,
                    r.scopeId,
                    r.origin,
                    r.encoding,
                    std::move(payload),
                    r.createdAtMs,
                    r.updatedAtMs,
                    r.expiresAtMs,
                    r.sizeBytes,
                    r.compressedBytes};
}

void LocalCacheService::DropExpiredLocked(std::int64_t nowMs) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const std::int64_t expires = it->second.record.expiresAtMs;
    if (expires > 0 && expires <= nowMs) {
      liveBytes_ -= it->second.lineBytes;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Status LocalCacheService::RewriteLocked() {
  // Each entry's line is copied from the file as it stands (one read, no decoding); only an entry
  // whose append failed is encoded from memory.
  std::string old;
  // The whole file, whatever its size: it only ever holds this cache's lines.
  if (auto read = siminstaller::ReadWholeFile(path_, std::numeric_limits<std::uintmax_t>::max());
      read) {
    old = std::move(*read);
  } else if (!read.error().Is(siminstaller::kErrFileNotFound)) {
    return base::Fail(base::Error::Wrap("read cache file", std::move(read.error())));
  }
  std::string text;
  text.reserve(liveBytes_);
  std::vector<std::pair<Stored*, std::size_t>> placed;  // each entry's line in the new file
  placed.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end();) {
    Stored& stored = it->second;
    // A line that is no longer in the file is lost already; the others still compact.
    if (stored.lineAt && *stored.lineAt + stored.lineBytes > old.size()) {
      it = entries_.erase(it);
      continue;
    }
    placed.emplace_back(&stored, text.size());
    if (stored.lineAt) {
      text.append(old, *stored.lineAt, stored.lineBytes);
    } else {
      text += EncodeCacheLine(stored.record);
      text.push_back('\n');
    }
    ++it;
  }
  appender_.reset();
  reader_.reset();
  auto written = syscalls::WritePrivateFileAtomically(path_, text);
  const auto opened = OpenAppenderLocked();
  if (!written) return written;
  fileBytes_ = text.size();
  liveBytes_ = text.size();
  for (std::size_t i = 0; i < placed.size(); ++i) {
    auto& [stored, at] = placed[i];
    const std::size_t end = i + 1 < placed.size() ? placed[i + 1].second : text.size();
    stored->lineAt = at;
    stored->lineBytes = end - at;
    std::string().swap(stored->record.payload);
  }
  return opened;
}

base::Result<CacheStats> LocalCacheService::DeleteExpired() {
  std::lock_guard lock(mu_);
  if (auto loaded = LoadLocked(); !loaded) return base::Fail(std::move(loaded.error()));
  DropExpiredLocked(NowMs());
  if (auto rewritten = RewriteLocked(); !rewritten) return base::Fail(std::move(rewritten.error()));
  return StatsLocked();
}

base::Status LocalCacheService::Maintain() {
  std::lock_guard lock(mu_);
  if (auto loaded = LoadLocked(); !loaded) return loaded;
  DropExpiredLocked(NowMs());
  if (fileBytes_ <= 2 * liveBytes_ + compactFloorBytes_) return {};
  return RewriteLocked();
}

base::Status LocalCacheService::Clear() {
  std::lock_guard lock(mu_);
  if (auto made = syscalls::CreatePrivateFolders(FolderOf(path_)); !made) return made;
  entries_.clear();
  liveBytes_ = 0;
  loaded_ = true;
  appender_.reset();
  reader_.reset();
  auto written = syscalls::WritePrivateFileAtomically(path_, "");
  const auto opened = OpenAppenderLocked();  // when it fails, the next append tries again
  if (!written) {
    // The old file is still there: read it again on the next call rather than write after it
    // as if it were empty.
    loaded_ = false;
    return written;
  }
  fileBytes_ = 0;
  return opened;
}

CacheStats LocalCacheService::StatsLocked() const {
  CacheStats stats{.path = path_};
  for (const auto& [key, stored] : entries_) {
    ++stats.entries;
    stats.sizeBytes += stored.record.sizeBytes;
    stats.compressedBytes += stored.record.compressedBytes;
  }
  return stats;
}

base::Result<CacheStats> LocalCacheService::Stats() {
  std::lock_guard lock(mu_);
  if (auto loaded = LoadLocked(); !loaded) return base::Fail(std::move(loaded.error()));
  return StatsLocked();
}

namespace {

base::Result<CachePutRequest> PutRequestArgument(const json& args) {
  ArgReader reader(args, 1);
  const json& object = reader.Object(0);
  if (!reader.Ok()) return base::Fail(reader.Err());
  CachePutRequest request;
  for (auto [key, into] :
       {std::pair{"key", &request.key}, std::pair{"kind", &request.kind},
        std::pair{"scopeKind", &request.scopeKind}, std::pair{"scopeId", &request.scopeId},
        std::pair{"origin", &request.origin}, std::pair{"payload", &request.payload}}) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::Fail(base::Error::Of(kErrBadArguments, fmt::format("{} must be a string", key)));
    }
    *into = it->get<std::string>();
  }
  if (const auto it = object.find("ttlMs"); it != object.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return base::Fail(base::Error::Of(kErrBadArguments, "ttlMs must be an integer"));
    }
    request.ttlMs = it->get<std::int64_t>();
  }
  return request;
}

}  // namespace

base::Status RegisterLocalCacheService(Registry& registry, LocalCacheService& service) {
  constexpr std::string_view kName = "LocalCacheService";
  const std::vector<std::pair<std::string_view, Operation>> operations = {
      {"PutJSON",
       [&service](const json& args) -> base::Result<json> {
         auto request = PutRequestArgument(args);
         if (!request) return base::Fail(request.error());
         if (auto ok = service.PutJSON(*request); !ok) return base::Fail(ok.error());
         return json(nullptr);
       }},
      {"GetJSON",
       [&service](const json& args) -> base::Result<json> {
         ArgReader reader(args, 1);
         auto key = reader.String(0);
         if (!reader.Ok()) return base::Fail(reader.Err());
         auto entry = service.GetJSON(key);
         if (!entry) return base::Fail(entry.error());
         return ToJson(*entry);
       }},
      {"DeleteExpired",
       [&service](const json& args) -> base::Result<json> {
         if (auto ok = ExpectNoArguments(args); !ok) return base::Fail(ok.error());
         auto stats = service.DeleteExpired();
         if (!stats) return base::Fail(stats.error());
         return ToJson(*stats);
       }},
      {"Clear",
       [&service](const json& args) -> base::Result<json> {
         if (auto ok = ExpectNoArguments(args); !ok) return base::Fail(ok.error());
         if (auto ok = service.Clear(); !ok) return base::Fail(ok.error());
         return json(nullptr);
       }},
      {"Stats",
       [&service](const json& args) -> base::Result<json> {
         if (auto ok = ExpectNoArguments(args); !ok) return base::Fail(ok.error());
         auto stats = service.Stats();
         if (!stats) return base::Fail(stats.error());
         return ToJson(*stats);
       }},
  };
  for (const auto& [method, operation] : operations) {
    if (auto ok = registry.Register(kName, method, operation); !ok) return ok;
  }
  return {};
}

}  // namespace stintra::services
