#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "siminstaller/processes.h"
#include "siminstaller/sim.h"
#include "siminstaller/steam.h"

namespace stintra::siminstaller {

// The install folders the user chose, per sim (the desktop preferences keep them).
class OverrideStore {
 public:
  virtual ~OverrideStore() = default;
  // The stored folder, "" when none.
  virtual std::string Get(const Sim& sim) = 0;
  virtual base::Status Set(const Sim& sim, const std::string& path) = 0;
};

// The two places an install folder comes from besides running processes.
class PathProvider {
 public:
  virtual ~PathProvider() = default;
  virtual std::string UserOverride(const Sim& sim) = 0;
  virtual base::Result<std::string> SteamLookup(const Sim& sim) = 0;
  virtual base::Status SetOverride(const Sim& sim, const std::string& path) = 0;
};

// The user's folders from an OverrideStore and the Steam libraries of the machine.
// Thread-safe: `mu_` guards the Steam locator and the cache for a whole lookup, so the locator
// has one caller at a time; overrides are read fresh from the store at every call.
class DefaultPathProvider final : public PathProvider {
 public:
  // `overrides` may be null (no user folders); it must outlive the provider.
  DefaultPathProvider(SteamLocator steam, OverrideStore* overrides)
      : overrides_(overrides), steam_(std::move(steam)) {}

  std::string UserOverride(const Sim& sim) override;
  // The sim's Steam folder; looked up once per sim and kept ("" included), so a game
  // installed later is found after a restart. A failed lookup is not kept, nor one made while
  // a library list could be read only in part.
  base::Result<std::string> SteamLookup(const Sim& sim) override;
  // A non-empty folder must be an absolute path of an existing directory ("install path must
  // be absolute", "invalid install path: %w", "install path must be a directory"); it is
  // stored cleaned. "" clears the folder. Without a store: "no override store configured".
  base::Status SetOverride(const Sim& sim, const std::string& path) override;

 private:
  OverrideStore* const overrides_;
  std::mutex mu_;
  SteamLocator steam_;                     // guarded by mu_
  std::map<Sim, std::string> steamCache_;  // guarded by mu_
};

// Gives the one install folder of operations not given a path.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  virtual base::Result<std::string> Resolve() = 0;
};

// The user's folder when set, otherwise the Steam lookup as it comes (error included).
class ProviderResolver final : public PathResolver {
 public:
  ProviderResolver(PathProvider& provider, Sim sim) : provider_(provider), sim_(std::move(sim)) {}
  base::Result<std::string> Resolve() override;

 private:
  PathProvider& provider_;
  const Sim sim_;
};

// Maps a sim's executable to its install folder ("" when it cannot).
using InstallDirRule = std::string (*)(const Sim& sim, std::string_view exe);

// The candidate install folders of `sim`, best first and cleaned: the user's folder, the Steam
// folder, then the folders of its running processes by `installDirFromExe` (skipped when null).
// A source that fails adds nothing; duplicates (ignoring case) are dropped.
std::vector<std::string> DiscoverInstalls(PathProvider& provider, ProcessSource& processes,
                                          const Sim& sim, InstallDirRule installDirFromExe);

// `paths` without empty entries and without later entries that name the same folder ignoring
// case and trailing separators; the first spelling is kept.
std::vector<std::string> DedupePaths(const std::vector<std::string>& paths);

}  // namespace stintra::siminstaller
