#include "siminstaller/discovery.h"

#include <filesystem>
#include <set>

#include "siminstaller/paths.h"

namespace stintra::siminstaller {
namespace fs = std::filesystem;

std::string DefaultPathProvider::UserOverride(const Sim& sim) {
  return overrides_ != nullptr ? overrides_->Get(sim) : std::string();
}

base::Result<std::string> DefaultPathProvider::SteamLookup(const Sim& sim) {
  if (!sim.Valid()) return std::string();
  const std::lock_guard lock(mu_);
  if (const auto cached = steamCache_.find(sim); cached != steamCache_.end()) {
    return cached->second;
  }
  auto found = steam_.FindGame(SteamGameOf(sim));
  if (found && steam_.Complete()) steamCache_.emplace(sim, *found);
  return found;
}

base::Status DefaultPathProvider::SetOverride(const Sim& sim, const std::string& path) {
  std::string clean;
  if (!path.empty()) {
    if (!fs::path(path).is_absolute()) return base::Fail("install path must be absolute");
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) return base::Fail(base::Error::Wrap("invalid install path", base::Error(ec.message())));
    if (!fs::is_directory(status)) return base::Fail("install path must be a directory");
    clean = CleanPath(path);
  }
  if (overrides_ == nullptr) return base::Fail("no override store configured");
  return overrides_->Set(sim, clean);
}

base::Result<std::string> ProviderResolver::Resolve() {
  if (std::string path = provider_.UserOverride(sim_); !path.empty()) return path;
  return provider_.SteamLookup(sim_);
}

std::vector<std::string> DiscoverInstalls(PathProvider& provider, ProcessSource& processes,
                                          const Sim& sim, InstallDirRule installDirFromExe) {
  std::vector<std::string> paths;
  if (const std::string path = provider.UserOverride(sim); !path.empty()) {
    paths.push_back(CleanPath(path));
  }
  if (auto steam = provider.SteamLookup(sim); steam && !steam->empty()) {
    paths.push_back(CleanPath(*steam));
  }
  if (installDirFromExe != nullptr) {
    if (auto running = FindRunningProcesses(processes, sim)) {
      for (const RunningProcess& process : *running) {
        const std::string dir = installDirFromExe(sim, process.Exe);
        if (!dir.empty()) paths.push_back(CleanPath(dir));
      }
    }
  }
  return DedupePaths(paths);
}

std::vector<std::string> DedupePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    if (seen.insert(PathKey(path)).second) kept.push_back(path);
  }
  return kept;
}

}  // namespace stintra::siminstaller
