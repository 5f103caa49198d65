#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "siminstaller/sim.h"

namespace stintra::siminstaller::rf2 {

// The shared-memory plug-in and the player profile that switches it on.
inline constexpr std::string_view kPluginFile = "rFactor2SharedMemoryMapPlugin64.dll";
inline constexpr std::string_view kProfileFile = "CustomPluginVariables.JSON";
// The profile's switch for a plug-in, with its leading space.
inline constexpr std::string_view kEnabledKey = " Enabled";

// Where one simulator keeps the plug-in and the profile, relative to its install directory
// (folders joined with the platform's separator), and how an executable maps to that directory.
struct Variant {
  siminstaller::Sim Sim;
  std::string PluginSubdir;
  std::string PlayerProfileDir;
  // Install directory of the simulator's executable `exe`, or "" when the path does not look
  // like one of its installs.
  std::string (*InstallDirFromExe)(std::string_view exe) = nullptr;
  // A file, relative to the install directory, that builds publishing the game's own shared
  // memory install beside it; empty for a simulator read only through the plug-in.
  std::string OwnInterfaceHeader{};
};

// rFactor 2: the plug-in in Bin64/Plugins, executables in Bin64 (the dedicated server may sit
// anywhere).
Variant RF2Variant();
// Le Mans Ultimate: the plug-in in Plugins, the executable in the install directory; builds
// with their own interface install its header in Support/SharedMemoryInterface.
Variant LMUVariant();

// The variant of `sim`; none for any other sim.
std::optional<Variant> VariantFor(const siminstaller::Sim& sim);

// rFactor 2's rule: the folder of "rFactor2 Dedicated.exe" (any case); otherwise the parent of
// a containing folder named "Bin64" (any case); otherwise "".
std::string RF2InstallDirFromExe(std::string_view exe);
// Le Mans Ultimate's rule: the folder that holds the executable.
std::string LMUInstallDirFromExe(std::string_view exe);

// The install directory of `exe` by the rule of `sim`; "" for any other sim.
std::string InstallDirFromExe(const siminstaller::Sim& sim, std::string_view exe);

// `installDir` / `PluginSubdir` / kPluginFile.
std::string PluginPath(const Variant& variant, std::string_view installDir);
// `installDir` / `PlayerProfileDir` / kProfileFile.
std::string ProfilePath(const Variant& variant, std::string_view installDir);

}  // namespace stintra::siminstaller::rf2
