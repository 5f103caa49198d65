#include "siminstaller/rf2/variant.h"

#include <filesystem>

#include "siminstaller/paths.h"

namespace stintra::siminstaller::rf2 {
namespace {

// The folder part of a split; a file directly below a root keeps the root.
std::string FolderOf(std::string_view path) {
  const PathSplit split = SplitLast(path);
  if (split.dir.empty() && path.size() > split.name.size()) return std::string(path.substr(0, 1));
  return std::string(split.dir);
}

std::string Joined(std::string_view dir, const std::string& subdir, std::string_view file) {
  return (std::filesystem::path(dir) / subdir / file).string();
}

}  // namespace

Variant RF2Variant() {
  return {Sim::RF2(), (std::filesystem::path("Bin64") / "Plugins").string(),
          (std::filesystem::path("UserData") / "player").string(), &RF2InstallDirFromExe};
}

Variant LMUVariant() {
  return {Sim::LMU(), "Plugins", (std::filesystem::path("UserData") / "player").string(),
          &LMUInstallDirFromExe,
          (std::filesystem::path("Support") / "SharedMemoryInterface" / "SharedMemoryInterface.hpp")
              .string()};
}

std::optional<Variant> VariantFor(const siminstaller::Sim& sim) {
  if (sim == Sim::RF2()) return RF2Variant();
  if (sim == Sim::LMU()) return LMUVariant();
  return std::nullopt;
}

std::string RF2InstallDirFromExe(std::string_view exe) {
  const PathSplit file = SplitLast(exe);
  if (file.name.empty()) return {};
  if (EqualFold(file.name, "rFactor2 Dedicated.exe")) return FolderOf(exe);
  const PathSplit folder = SplitLast(file.dir);
  if (file.dir.empty() || !EqualFold(folder.name, "Bin64")) return {};
  return FolderOf(file.dir);
}

std::string LMUInstallDirFromExe(std::string_view exe) {
  if (SplitLast(exe).name.empty()) return {};
  return FolderOf(exe);
}

std::string InstallDirFromExe(const siminstaller::Sim& sim, std::string_view exe) {
  const auto variant = VariantFor(sim);
  return variant ? variant->InstallDirFromExe(exe) : std::string();
}

std::string PluginPath(const Variant& variant, std::string_view installDir) {
  return Joined(installDir, variant.PluginSubdir, kPluginFile);
}

std::string ProfilePath(const Variant& variant, std::string_view installDir) {
  return Joined(installDir, variant.PlayerProfileDir, kProfileFile);
}

}  // namespace stintra::siminstaller::rf2
