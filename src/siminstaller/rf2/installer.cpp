#include "siminstaller/rf2/installer.h"

#include <cstdint>
#include <filesystem>

#include "siminstaller/paths.h"
#include "siminstaller/rf2/profile.h"
#include "syscalls/file_version.h"

namespace stintra::siminstaller::rf2 {
namespace fs = std::filesystem;
namespace {

enum class DLLState : std::uint8_t { kPresent, kMissing };

// Whether the DLL is in place. A directory of the DLL's name is no DLL: it counts as missing.
base::Result<DLLState> ExamineDLL(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return DLLState::kMissing;
  if (ec) return base::Fail(base::Errorf("examine {}: {}", path, ec.message()));
  return fs::is_directory(status) ? DLLState::kMissing : DLLState::kPresent;
}

}  // namespace

Installer::Installer(rf2::Variant variant, PathResolver& resolver, ProcessSource& processes,
                     std::string downloadURL, MappingProbe ownMapping)
    : variant_(std::move(variant)),
      resolver_(resolver),
      processes_(processes),
      downloadURL_(std::move(downloadURL)),
      ownMapping_(std::move(ownMapping)) {}

Status Installer::BaseStatus(const std::string& path) const {
  Status status;
  status.Sim = variant_.Sim;
  status.InstallPath = path;
  status.PluginSubdir = variant_.PluginSubdir;
  status.PluginFile = std::string(kPluginFile);
  status.DownloadURL = downloadURL_;
  status.Interface = std::string(InterfaceName(false));
  return status;
}

void Installer::MarkOwnInterface(Status& status) {
  status.Interface = std::string(InterfaceName(true));
  status.PluginNeeded = false;
  status.NeedsInstall = false;
  status.NeedsEnable = false;
  status.Error.clear();
}

base::Result<Status> Installer::Detect(const base::Context& ctx) {
  auto path = resolver_.Resolve();
  if (path && !path->empty()) return DetectAt(ctx, *path);
  Status status = BaseStatus({});
  if (path) {
    status.NeedsInstall = true;
  } else {
    status.Error = path.error().Message();
  }
  // Without a known install only the running game can tell.
  if (RunsWithOwnInterface()) MarkOwnInterface(status);
  return status;
}

bool Installer::RunsWithOwnInterface() const {
  return !variant_.OwnInterfaceHeader.empty() &&
         IsSimRunning(processes_, variant_.Sim).value_or(false) &&
         UsesOwnInterface(variant_, {}, ownMapping_);
}

base::Result<Status> Installer::DetectAt(const base::Context& /*ctx*/, const std::string& path) {
  Status status = BaseStatus(path);
  status.SimRunning = IsSimRunningInDir(processes_, variant_, path).value_or(false);
  // The mapping is the game's, not an install's: it speaks for this one only while it runs.
  if (UsesOwnInterface(variant_, path, status.SimRunning ? ownMapping_ : MappingProbe{})) {
    MarkOwnInterface(status);
    return status;
  }
  if (path.empty()) {
    status.NeedsInstall = true;
    return status;
  }
  CheckPlugin(path, status);
  CheckProfile(path, status);
  return status;
}

void Installer::CheckPlugin(const std::string& path, Status& status) const {
  const std::string dll = PluginPath(variant_, path);
  auto state = ExamineDLL(dll);
  if (!state) {
    status.Error = state.error().Message();
  } else if (*state == DLLState::kMissing) {
    status.NeedsInstall = true;
  } else {
    status.PluginPresent = true;
    status.PluginVersion = ReadDLLVersion(dll).value_or("");
  }
}

void Installer::CheckProfile(const std::string& path, Status& status) const {
  auto enabled = IsPluginEnabled(ProfilePath(variant_, path), kPluginFile);
  if (!enabled) {
    if (enabled.error().Is(kErrProfileNotFound)) status.NeedsEnable = true;
    status.Error = enabled.error().Message();
    return;
  }
  status.PluginEnabled = *enabled;
  status.NeedsEnable = !*enabled;
}

base::Result<std::string> Installer::ResolvedPath() {
  auto path = resolver_.Resolve();
  if (!path) return base::Fail(std::move(path.error()));
  if (path->empty()) return base::Fail(kErrNoInstallDir);
  return path;
}

base::Status Installer::Enable(const base::Context& ctx) {
  auto path = ResolvedPath();
  if (!path) return base::Fail(std::move(path.error()));
  return EnableAt(ctx, *path);
}

base::Status Installer::EnableAt(const base::Context& /*ctx*/, const std::string& path) {
  if (path.empty()) return base::Fail(kErrNoInstallDir);
  auto state = ExamineDLL(PluginPath(variant_, path));
  if (!state) return base::Fail(std::move(state.error()));
  if (*state == DLLState::kMissing) return base::Fail(kErrPluginNotInstalled);
  return SetPluginEnabled(ProfilePath(variant_, path), kPluginFile, true);
}

base::Status Installer::Disable(const base::Context& ctx) {
  auto path = ResolvedPath();
  if (!path) return base::Fail(std::move(path.error()));
  return DisableAt(ctx, *path);
}

base::Status Installer::DisableAt(const base::Context& /*ctx*/, const std::string& path) {
  if (path.empty()) return base::Fail(kErrNoInstallDir);
  return SetPluginEnabled(ProfilePath(variant_, path), kPluginFile, false);
}

base::Result<std::string> ReadDLLVersion(const std::string& path) {
  return syscalls::FileVersion(path);
}

base::Result<bool> IsSimRunningInDir(ProcessSource& processes, const rf2::Variant& variant,
                                     const std::string& dir) {
  if (dir.empty() || variant.InstallDirFromExe == nullptr) return false;
  auto running = FindRunningProcesses(processes, variant.Sim);
  if (!running) return base::Fail(std::move(running.error()));
  for (const RunningProcess& process : *running) {
    const std::string processDir = variant.InstallDirFromExe(process.Exe);
    if (!processDir.empty() && SamePath(processDir, dir)) return true;
  }
  return false;
}

}  // namespace stintra::siminstaller::rf2
