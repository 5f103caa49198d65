#include "siminstaller/steam.h"

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "siminstaller/file_io.h"
#include "siminstaller/keyvalues.h"
#include "siminstaller/paths.h"
#include "siminstaller/steam_roots.h"
#include "syscalls/registry.h"

namespace stintra::siminstaller {
namespace fs = std::filesystem;
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  return value != nullptr ? value : "";
}

// A folder name taken from a manifest is used only when it is one plain name, so that the
// manifest cannot point the lookup outside steamapps/common.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string::npos;
}

// The folder names to try for `game` in a library: the manifest's "installdir", then the
// game's usual folder.
std::vector<std::string> GameFolders(const fs::path& manifest, const SteamGame& game) {
  std::vector<std::string> folders;
  if (auto text = ReadWholeFile(manifest.string())) {
    if (auto dir = InstallDirFromManifest(*text); dir && IsPlainName(*dir)) {
      folders.push_back(*dir);
    }
  }
  if (folders.empty() || folders.front() != game.FolderName) folders.push_back(game.FolderName);
  return folders;
}

bool Known(const std::vector<std::string>& paths, const std::string& path) {
  for (const std::string& known : paths) {
    if (SamePath(known, path)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> RegisteredSteamPath() {
  auto key = syscalls::UserRegistryKey::Open("Software\\Valve\\Steam");
  if (!key) return base::Fail(base::Error::Wrap("open Steam registry key", std::move(key.error())));
  auto path = key->ReadString("SteamPath");
  if (!path) return base::Fail(base::Error::Wrap("read SteamPath", std::move(path.error())));
  return std::move(*path);
}

SteamPlaces PlatformSteamPlaces() {
  return SteamPlaces{.RegisteredPath = RegisteredSteamPath, .DefaultRoots = DefaultSteamRoots(Env)};
}

std::vector<std::string> SteamLocator::SteamRoots() {
  std::optional<base::Error> registryErr;
  if (places_.RegisteredPath) {
    auto registered = places_.RegisteredPath();
    if (registered && !registered->empty()) return {CleanPath(*registered)};
    if (!registered && !registered.error().Is(syscalls::kErrRegistryUnsupported)) {
      registryErr = std::move(registered.error());
    }
  }
  std::vector<std::string> roots;
  for (const std::string& root : places_.DefaultRoots) {
    if (!IsDirectory(root)) continue;
    // ~/.steam/steam is usually a link to ~/.local/share/Steam: one Steam, listed once.
    const bool seen = std::any_of(roots.begin(), roots.end(), [&](const std::string& known) {
      std::error_code ec;
      return fs::equivalent(known, root, ec);
    });
    if (!seen) roots.push_back(CleanPath(root));
  }
  if (roots.empty() && registryErr) scanErr_ = std::move(registryErr);
  return roots;
}

void SteamLocator::AddLibraries(const std::string& steamRoot) {
  const fs::path file = fs::path(steamRoot) / "steamapps" / "libraryfolders.vdf";
  auto text = ReadWholeFile(file.string());
  if (!text) {
    if (!text.error().Is(kErrFileNotFound)) {
      Fault(file, base::Error::Wrap("open libraryfolders.vdf", std::move(text.error())));
    }
    return;
  }
  auto libraries = LibraryFoldersFrom(*text);
  if (libraries.Fault) {
    Fault(file, base::Error::Wrap("scan libraryfolders.vdf", std::move(*libraries.Fault)));
  }
  for (const std::string& library : libraries.Folders) {
    const std::string clean = CleanPath(library);
    // Only absolute folders: a relative one would be looked up from wherever we run.
    if (fs::path(clean).is_absolute() && !Known(roots_, clean)) roots_.push_back(clean);
  }
}

void SteamLocator::Fault(const fs::path& file, const base::Error& error) {
  faulty_ = true;
  // Steam rewrites the file now and then: the same fault is told once, a new one again.
  if (!toldFaults_.insert(error.Message()).second) return;
  base::log::Printf("steam: {} read in part, its other libraries are looked for again later: {}",
                    file.string(), error);
}

void SteamLocator::Scan() {
  scanned_ = true;
  faulty_ = false;
  const std::vector<std::string> steamRoots = SteamRoots();
  roots_ = steamRoots;
  for (const std::string& root : steamRoots) {
    AddLibraries(root);
  }
}

base::Result<std::string> SteamLocator::FindGame(const SteamGame& game) {
  if (!scanned_ || faulty_) Scan();
  if (scanErr_) return base::Fail(*scanErr_);
  for (const std::string& root : roots_) {
    const fs::path steamapps = fs::path(root) / "steamapps";
    const fs::path manifest = steamapps / ("appmanifest_" + game.AppID + ".acf");
    if (!IsRegularFile(manifest)) continue;
    for (const std::string& folder : GameFolders(manifest, game)) {
      const fs::path dir = steamapps / "common" / folder;
      if (IsDirectory(dir)) return CleanPath(dir.string());
    }
  }
  return std::string();
}

}  // namespace stintra::siminstaller
