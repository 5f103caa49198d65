#include "ingest/lap_spool.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <unordered_set>

#include "base/log.h"
#include "ingest/spool_file.h"
#include "syscalls/private_files.h"

namespace stintra::ingest {
namespace {

namespace ingestv1 = ::stintra::ingest::v1;

constexpr std::size_t kHeaderBytes = 16;
// A lap frame is a few hundred bytes; a length far beyond that is a corrupt header.
constexpr std::size_t kMaxPayloadBytes = 1u << 20;

void PutLE(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t GetLE(std::string_view in, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return value;
}

// CRC-32 of the record's id (as stored) and payload.
std::uint32_t Checksum(std::string_view idBytes, std::string_view payload) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc =
      crc32(crc, reinterpret_cast<const Bytef*>(idBytes.data()), static_cast<uInt>(idBytes.size()));
  crc =
      crc32(crc, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
  return static_cast<std::uint32_t>(crc);
}

std::string EncodeRecord(std::uint64_t id, std::string_view payload) {
  std::string idBytes;
  PutLE(idBytes, id, 8);
  std::string record;
  record.reserve(kHeaderBytes + payload.size());
  PutLE(record, payload.size(), 4);
  PutLE(record, Checksum(idBytes, payload), 4);
  record += idBytes;
  record += payload;
  return record;
}

// The record at the start of `in`, when it is whole and intact.
struct Decoded {
  std::uint64_t id = 0;
  std::size_t size = 0;
  LapFrameRef frame;
};
std::optional<Decoded> DecodeRecord(std::string_view in) {
  if (in.size() < kHeaderBytes) return std::nullopt;
  const std::size_t length = GetLE(in, 4);
  if (length > kMaxPayloadBytes || in.size() - kHeaderBytes < length) return std::nullopt;
  const std::string_view idBytes = in.substr(8, 8);
  const std::string_view payload = in.substr(kHeaderBytes, length);
  if (Checksum(idBytes, payload) != GetLE(in.substr(4), 4)) return std::nullopt;
  auto frame = std::make_shared<ingestv1::LapFrame>();
  if (!frame->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
  return Decoded{GetLE(idBytes, 8), kHeaderBytes + length, std::move(frame)};
}

}  // namespace

std::string LapSpool::FileName(std::string_view serverName) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(serverName.data(), serverName.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string name;
  for (unsigned int i = 0; i < size; ++i)
    name += fmt::format("{:02x}", digest[i]);
  return name + ".laps";
}

LapSpool::LapSpool(std::string path, std::size_t capBytes, FileLock owner)
    : path_(std::move(path)), capBytes_(capBytes), owner_(std::move(owner)) {}

base::Result<std::unique_ptr<LapSpool>> LapSpool::Open(const std::string& dir,
                                                       std::string_view serverName,
                                                       std::size_t capBytes) {
  const std::string path = (std::filesystem::path(dir) / FileName(serverName)).string();
  auto owner = FileLock::TryLock(path + std::string(kLockSuffix));
  if (!owner) return base::Fail(base::Error::Wrap("lap spool", std::move(owner.error())));
  auto spool = std::make_unique<LapSpool>(path, capBytes, std::move(*owner));
  if (auto created = syscalls::CreatePrivateFile(path); !created) {
    return base::Fail(base::Error::Wrap("lap spool", std::move(created.error())));
  }
  if (auto loaded = spool->load(); !loaded) {
    return base::Fail(base::Error::Wrap("lap spool", std::move(loaded.error())));
  }
  const std::string namePath = path + std::string(kNameSuffix);
  if (auto stored = ReadWholeFile(namePath); !stored || *stored != serverName) {
    // Without it the laps still go out when this name is seen again, only not at a later start.
    if (auto named = syscalls::WritePrivateFileAtomically(namePath, serverName); !named) {
      base::log::Warn("lap spool: server name not kept beside the laps",
                      {{"file", namePath}, {"error", named.error().Message()}});
    }
  }
  return spool;
}

base::Status LapSpool::load() {
  auto contents = ReadWholeFile(path_);
  if (!contents) return base::Fail(std::move(contents.error()));
  std::lock_guard lock(mu_);
  const std::string_view all = *contents;
  std::size_t at = 0;
  while (at < all.size()) {
    auto record = DecodeRecord(all.substr(at));
    if (!record) break;
    entries_.push_back({record->id, at, record->size});
    replay_.push_back({record->id, std::move(record->frame)});
    nextId_ = std::max(nextId_, record->id + 1);
    at += record->size;
  }
  bytes_ = at;
  if (at == all.size()) return {};
  base::log::Warn("lap spool: skipped a torn or corrupt tail",
                  {{"file", path_}, {"bytes", all.size() - at}, {"laps_kept", entries_.size()}});
  return syscalls::WritePrivateFileAtomically(path_, all.substr(0, at));
}

std::vector<LapSpool::Lap> LapSpool::TakeReplay() {
  std::lock_guard lock(mu_);
  return std::exchange(replay_, {});
}

base::Result<std::uint64_t> LapSpool::Append(const ingestv1::LapFrame& frame) {
  std::string payload;
  if (!frame.SerializeToString(&payload)) return base::Fail("lap spool: cannot encode the lap");
  auto ids = appendPayloads(std::span(&payload, 1));
  if (!ids) return base::Fail(std::move(ids.error()));
  return ids->front();
}

base::Result<std::vector<std::uint64_t>> LapSpool::AppendAll(std::span<const LapFrameRef> frames) {
  std::vector<std::string> payloads(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i] || !frames[i]->SerializeToString(&payloads[i])) {
      return base::Fail("lap spool: cannot encode the lap");
    }
  }
  return appendPayloads(payloads);
}

base::Result<std::vector<std::uint64_t>> LapSpool::appendPayloads(
    std::span<const std::string> payloads) {
  std::lock_guard lock(mu_);
  std::string records;
  std::vector<Entry> added;
  added.reserve(payloads.size());
  for (const std::string& payload : payloads) {
    const std::uint64_t id = nextId_ + added.size();
    const std::string record = EncodeRecord(id, payload);
    if (record.size() > capBytes_) return base::Fail("lap spool: lap larger than the spool");
    added.push_back({id, records.size(), record.size()});
    records += record;
  }
  if (records.size() > capBytes_) return base::Fail("lap spool: laps larger than the spool");
  auto dropped = makeRoom(records.size());
  if (!dropped) return base::Fail(std::move(dropped.error()));
  if (*dropped > 0) {
    base::log::Warn("lap spool full: dropped the oldest laps",
                    {{"file", path_}, {"dropped", *dropped}, {"dropped_total", dropped_}});
  }
  if (auto appended = AppendDurablyAt(path_, bytes_, records); !appended) {
    return base::Fail(base::Error::Wrap("lap spool", std::move(appended.error())));
  }
  ++flushes_;
  std::vector<std::uint64_t> ids;
  ids.reserve(added.size());
  for (Entry& e : added) {
    e.offset += bytes_;
    entries_.push_back(e);
    ids.push_back(e.id);
  }
  bytes_ += records.size();
  nextId_ += added.size();
  return ids;
}

base::Result<std::size_t> LapSpool::makeRoom(std::size_t incoming) {
  std::deque<Entry> kept = entries_;
  std::size_t keptBytes = bytes_;
  std::size_t dropped = 0;
  while (!kept.empty() && keptBytes + incoming > capBytes_) {
    keptBytes -= kept.front().size;
    kept.pop_front();
    ++dropped;
  }
  if (dropped == 0) return dropped;
  if (auto rewritten = rewrite(std::move(kept)); !rewritten) {
    return base::Fail(base::Error::Wrap("lap spool", std::move(rewritten.error())));
  }
  dropped_ += dropped;
  return dropped;
}

base::Status LapSpool::Acknowledge(std::span<const std::uint64_t> ids) {
  const std::unordered_set<std::uint64_t> confirmed(ids.begin(), ids.end());
  std::lock_guard lock(mu_);
  return removeLocked(confirmed);
}

base::Status LapSpool::SetAside(std::uint64_t id) {
  std::lock_guard lock(mu_);
  const auto entry = std::ranges::find(entries_, id, &Entry::id);
  if (entry == entries_.end()) return {};
  auto file = ReadWholeFile(path_);
  if (!file) return base::Fail(base::Error::Wrap("lap spool", std::move(file.error())));
  if (entry->offset + entry->size > file->size()) {
    return base::Fail("lap spool: the file shrank under the spool");
  }
  const std::string rejectedPath = path_ + std::string(kRejectedSuffix);
  std::error_code ec;
  const auto rejectedSize = std::filesystem::file_size(rejectedPath, ec);
  const std::string_view record = std::string_view(*file).substr(entry->offset, entry->size);
  if (auto kept = AppendDurablyAt(rejectedPath, ec ? 0 : rejectedSize, record); !kept) {
    return base::Fail(base::Error::Wrap("lap spool", std::move(kept.error())));
  }
  return removeLocked({id});
}

base::Status LapSpool::removeLocked(const std::unordered_set<std::uint64_t>& ids) {
  std::deque<Entry> kept;
  for (const Entry& e : entries_) {
    if (!ids.contains(e.id)) kept.push_back(e);
  }
  if (kept.size() == entries_.size()) return {};
  if (auto rewritten = rewrite(std::move(kept)); !rewritten) {
    return base::Fail(base::Error::Wrap("lap spool", std::move(rewritten.error())));
  }
  return {};
}

base::Status LapSpool::rewrite(std::deque<Entry> kept) {
  std::string contents;
  if (!kept.empty()) {
    auto old = ReadWholeFile(path_);
    if (!old) return base::Fail(std::move(old.error()));
    for (Entry& e : kept) {
      if (e.offset + e.size > old->size()) return base::Fail("the file shrank under the spool");
      const std::size_t offset = contents.size();
      contents.append(*old, e.offset, e.size);
      e.offset = offset;
    }
  }
  if (auto written = syscalls::WritePrivateFileAtomically(path_, contents); !written) {
    return written;
  }
  entries_ = std::move(kept);
  bytes_ = contents.size();
  return {};
}

std::size_t LapSpool::Pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t LapSpool::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::uint64_t LapSpool::Flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

std::uint64_t LapSpool::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace stintra::ingest
