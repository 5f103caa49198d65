#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "siminstaller/sim.h"

namespace stintra::siminstaller {

// Where to look for Steam on a machine.
struct SteamPlaces {
  // The folder the Steam client registered for itself (Windows: "SteamPath" under
  // HKEY_CURRENT_USER\Software\Valve\Steam). Absent, or failing with
  // syscalls::kErrRegistryUnsupported, where the platform has no registry.
  std::function<base::Result<std::string>()> RegisteredPath;
  // Folders Steam installs itself into, tried when no folder is registered.
  std::vector<std::string> DefaultRoots;
};

// The registry's Steam folder. Errors: "open Steam registry key: %w", "read SteamPath: %w".
base::Result<std::string> RegisteredSteamPath();

// The places of this platform: the registry, then DefaultSteamRoots (siminstaller/steam_roots.h).
// Elsewhere than on Windows Steam runs the simulators under Proton, with their Windows folder
// layout inside its libraries.
SteamPlaces PlatformSteamPlaces();

// Finds games in the Steam libraries of a machine. The folders are scanned on the first lookup
// and their outcome (roots or error) is kept, except after a damaged libraryfolders.vdf: what
// could be read of it serves, the fault is logged once, and the next lookup scans again. Not
// thread-safe: its owner serialises the calls.
class SteamLocator {
 public:
  explicit SteamLocator(SteamPlaces places) : places_(std::move(places)) {}

  // The install folder of `game` in the first library (Steam's own folder first, then the
  // libraries of libraryfolders.vdf) that holds both its app manifest and its folder under
  // steamapps/common; "" when none does. A failed scan is returned by every call.
  base::Result<std::string> FindGame(const SteamGame& game);
  // Whether the last scan read every library list whole: what it found may then be kept.
  bool Complete() const { return scanned_ && !faulty_ && !scanErr_; }

 private:
  void Scan();
  std::vector<std::string> SteamRoots();
  void AddLibraries(const std::string& steamRoot);
  void Fault(const std::filesystem::path& file, const base::Error& error);

  SteamPlaces places_;
  std::vector<std::string> roots_;  // Steam's folders, then libraries; cleaned, no duplicates
  bool scanned_ = false;
  bool faulty_ = false;  // a library list of the last scan was read in part
  std::set<std::string> toldFaults_;
  std::optional<base::Error> scanErr_;
};

}  // namespace stintra::siminstaller
