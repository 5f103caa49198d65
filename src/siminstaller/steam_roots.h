#pragma once

// The folders Steam installs itself into by default; one definition per platform (posix/ and
// win32/, chosen by CMake).

#include <functional>
#include <string>
#include <vector>

namespace stintra::siminstaller {

// Reads an environment variable; empty when it is not set.
using EnvReader = std::function<std::string(const char* name)>;

// Windows: Steam under Program Files (x86, then 64-bit). Elsewhere, where Steam runs the
// simulators under Proton: ~/.steam/steam, ~/.local/share/Steam (or $XDG_DATA_HOME/Steam) and
// the Flatpak's folders under ~/.var/app/com.valvesoftware.Steam.
std::vector<std::string> DefaultSteamRoots(const EnvReader& env);

}  // namespace stintra::siminstaller
