#include "ingest/lap_spools.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/log.h"
#include "ingest/spool_file.h"
#include "syscalls/private_files.h"

namespace stintra::ingest {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSpoolExtension = ".laps";

// The spool file (".../<hash>.laps") that a file of the folder belongs to; empty for others.
std::string SpoolOf(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::size_t at = name.find(kSpoolExtension);
  if (at == std::string::npos || at == 0) return {};
  return (file.parent_path() / name.substr(0, at + kSpoolExtension.size())).string();
}

// What Recover does with one spool, holding its lock: removes it when it holds no lap (and
// the leftovers of a rewrite in any case); the server name whose laps it holds, when known.
std::optional<std::string> TidySpool(const std::string& spool) {
  std::error_code ec;
  fs::remove(spool + ".tmp", ec);
  const std::string namePath = spool + std::string(LapSpool::kNameSuffix);
  if (!fs::exists(spool, ec) || fs::file_size(spool, ec) == 0) {
    if (!fs::exists(spool + std::string(LapSpool::kRejectedSuffix), ec)) fs::remove(namePath, ec);
    fs::remove(spool, ec);
    fs::remove(spool + std::string(LapSpool::kLockSuffix), ec);
    return std::nullopt;
  }
  auto name = ReadWholeFile(namePath);
  // The name must be the one the file is named after: anything else is not ours to send.
  if (!name || name->empty() || fs::path(spool).filename() != LapSpool::FileName(*name)) {
    return std::nullopt;
  }
  return std::move(*name);
}

}  // namespace

LapSpools::LapSpools(std::string dir, std::size_t capBytes)
    : dir_(std::move(dir)), capBytes_(capBytes) {}

bool LapSpools::folderReady() {
  if (!folderMade_) {
    auto made = syscalls::CreatePrivateFolders(dir_);
    if (!made) {
      base::log::Warn("lap spool off: completed laps are kept in memory only",
                      {{"error", made.error().Message()}});
    }
    folderMade_ = made.has_value();
  }
  return *folderMade_;
}

namespace {

// The laps `spool` held on disk when it was opened, to be queued before anything newer.
std::vector<SpooledLap> ReplayOf(const std::shared_ptr<LapSpool>& spool,
                                 std::string_view serverName) {
  std::vector<SpooledLap> replay;
  for (auto& lap : spool->TakeReplay())
    replay.push_back({std::move(lap.frame), spool, lap.id});
  if (!replay.empty()) {
    base::log::Info("lap spool: resending laps kept from an earlier run",
                    {{"server_name", std::string(serverName)}, {"laps", replay.size()}});
  }
  return replay;
}

}  // namespace

std::vector<SpooledLap> LapSpools::Select(std::string_view serverName) {
  if (dir_.empty() || serverName.empty()) return {};
  std::lock_guard lock(mu_);
  heldElsewhere_.clear();
  if (auto known = spools_.find(serverName); known != spools_.end()) {
    current_ = known->second;
    if (!current_ && waitsForOwner_.contains(known->first)) heldElsewhere_ = known->first;
    return {};
  }
  std::shared_ptr<LapSpool> spool;
  if (folderReady()) {
    auto opened = LapSpool::Open(dir_, serverName, capBytes_);
    if (opened) {
      spool = std::move(*opened);
    } else {
      base::log::Warn(
          "lap spool off for this server: its laps are kept in memory only",
          {{"server_name", std::string(serverName)}, {"error", opened.error().Message()}});
      if (opened.error().Is(kErrSpoolInUse)) {
        heldElsewhere_ = std::string(serverName);
        waitsForOwner_.insert(heldElsewhere_);
      }
    }
  }
  spools_.emplace(std::string(serverName), spool);
  current_ = spool;
  if (!spool) return {};
  return ReplayOf(spool, serverName);
}

std::shared_ptr<LapSpool> LapSpools::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

std::vector<SpooledLap> LapSpools::TakeOverIfFreed() {
  std::lock_guard lock(mu_);
  if (heldElsewhere_.empty()) return {};
  auto opened = LapSpool::Open(dir_, heldElsewhere_, capBytes_);
  if (!opened) return {};  // still held (or still failing): laps stay in memory meanwhile
  std::shared_ptr<LapSpool> spool = std::move(*opened);
  base::log::Info("lap spool: taken over from the sender that held it",
                  {{"server_name", heldElsewhere_}});
  spools_.insert_or_assign(heldElsewhere_, spool);
  waitsForOwner_.erase(heldElsewhere_);
  current_ = spool;
  auto replay = ReplayOf(spool, heldElsewhere_);
  heldElsewhere_.clear();
  return replay;
}

SpooledLap LapSpools::Keep(LapFrameRef frame) {
  std::shared_ptr<LapSpool> spool = Current();
  if (!spool || !frame) return {std::move(frame), nullptr, 0};
  auto id = spool->Append(*frame);
  if (!id) {
    base::log::Warn("lap spool: lap kept in memory only", {{"error", id.error().Message()}});
    return {std::move(frame), nullptr, 0};
  }
  return {std::move(frame), std::move(spool), *id};
}

void LapSpools::Acknowledge(std::span<const SpooledLap> laps) {
  // Laps of one spool are usually all of a batch; group them so each spool is rewritten once.
  std::map<LapSpool*, std::vector<std::uint64_t>> bySpool;
  for (const auto& lap : laps) {
    if (lap.spool) bySpool[lap.spool.get()].push_back(lap.id);
  }
  for (auto& [spool, ids] : bySpool) {
    if (auto done = spool->Acknowledge(ids); !done) {
      base::log::Warn("lap spool: confirmed laps not removed", {{"error", done.error().Message()}});
    }
  }
}

base::Status LapSpools::SetAside(const SpooledLap& lap) {
  if (!lap.spool) return {};
  return lap.spool->SetAside(lap.id);
}

std::vector<std::string> LapSpools::Recover(const std::string& dir) {
  std::error_code ec;
  std::set<std::string> spools;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (auto spool = SpoolOf(entry.path()); !spool.empty()) spools.insert(std::move(spool));
  }
  std::vector<std::string> names;
  for (const std::string& spool : spools) {
    // Held by a sender of a copy that still runs: its laps are in good hands.
    auto owner = FileLock::TryLock(spool + std::string(LapSpool::kLockSuffix));
    if (!owner) continue;
    if (auto name = TidySpool(spool)) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace stintra::ingest
