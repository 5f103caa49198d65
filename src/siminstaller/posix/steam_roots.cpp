#include "siminstaller/steam_roots.h"

#include <filesystem>

namespace stintra::siminstaller {
namespace fs = std::filesystem;

std::vector<std::string> DefaultSteamRoots(const EnvReader& env) {
  const std::string home = env("HOME");
  if (home.empty()) return {};
  const fs::path homeDir(home);
  const std::string dataHome = env("XDG_DATA_HOME");
  const fs::path flatpak = homeDir / ".var" / "app" / "com.valvesoftware.Steam";
  std::vector<std::string> roots;
  for (const fs::path& root :
       {homeDir / ".steam" / "steam",
        (dataHome.empty() ? homeDir / ".local" / "share" : fs::path(dataHome)) / "Steam",
        flatpak / ".local" / "share" / "Steam", flatpak / "data" / "Steam"}) {
    roots.push_back(root.string());
  }
  return roots;
}

}  // namespace stintra::siminstaller
