#include "siminstaller/steam_roots.h"

#include <filesystem>

namespace stintra::siminstaller {

std::vector<std::string> DefaultSteamRoots(const EnvReader& env) {
  std::vector<std::string> roots;
  for (const char* programFiles : {"ProgramFiles(x86)", "ProgramFiles"}) {
    if (const std::string dir = env(programFiles); !dir.empty()) {
      roots.push_back((std::filesystem::path(dir) / "Steam").string());
    }
  }
  return roots;
}

}  // namespace stintra::siminstaller
