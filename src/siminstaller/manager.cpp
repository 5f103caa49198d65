#include "siminstaller/manager.h"

#include <filesystem>

#include "siminstaller/file_io.h"
#include "siminstaller/paths.h"

namespace stintra::siminstaller {
namespace fs = std::filesystem;
namespace {

// True when `dir` holds one of `sim`'s executables where its installs keep them.
bool HoldsExecutable(const Sim& sim, const std::string& dir) {
  for (const std::string& exe : ExecutablesOf(sim)) {
    if (IsRegularFile(fs::path(dir) / exe) || IsRegularFile(fs::path(dir) / "Bin64" / exe)) {
      return true;
    }
  }
  return false;
}

// The row of an install whose detection failed outright.
Status FailedStatus(const Sim& sim, const std::string& path, const base::Error& error) {
  Status status;
  status.Sim = sim;
  status.InstallPath = path;
  status.Error = error.Message();
  return status;
}

}  // namespace

void Manager::Register(std::shared_ptr<SimInstaller> installer) {
  const Sim sim = installer->Sim();
  const std::lock_guard lock(mu_);
  installers_[sim] = std::move(installer);
}

base::Result<std::shared_ptr<SimInstaller>> Manager::FindInstaller(const Sim& sim) {
  const std::lock_guard lock(mu_);
  const auto found = installers_.find(sim);
  if (found == installers_.end()) {
    return base::Fail(base::Errorf("no installer registered for sim {:?}", sim.String()));
  }
  return found->second;
}

std::vector<std::string> Manager::Installs(const Sim& sim) {
  return DiscoverInstalls(provider_, processes_, sim, installDirFromExe_);
}

Status Manager::StatusWithoutInstall(const base::Context& ctx, SimInstaller& installer) {
  const Sim sim = installer.Sim();
  auto detected = installer.Detect(ctx);
  Status status = detected.value_or(Status{});
  if (!detected && status.Error.empty()) status.Error = detected.error().Message();
  status.Sim = sim;
  status.SimRunning = true;
  if (!status.PluginNeeded) return status;
  status.NeedsInstall = true;
  status.NeedsEnable = true;
  if (status.Error.empty()) {
    status.Error = fmt::format(
        "{}; configure sim_installer.install_paths.{} so the agent can check the plugin DLL "
        "and CustomPluginVariables.JSON",
        kErrNoInstallDir.text, sim.String());
  }
  return status;
}

std::vector<Status> Manager::DetectAll(const base::Context& ctx) {
  std::map<Sim, std::shared_ptr<SimInstaller>> installers;
  {
    const std::lock_guard lock(mu_);
    installers = installers_;
  }
  std::vector<Status> statuses;
  for (const auto& [sim, installer] : installers) {
    auto* perInstall = dynamic_cast<PerInstallSimInstaller*>(installer.get());
    if (perInstall == nullptr) {
      auto detected = installer->Detect(ctx);
      statuses.push_back(detected ? *detected : FailedStatus(sim, {}, detected.error()));
      continue;
    }
    const std::vector<std::string> paths = Installs(sim);
    for (const std::string& path : paths) {
      auto detected = perInstall->DetectAt(ctx, path);
      statuses.push_back(detected ? *detected : FailedStatus(sim, path, detected.error()));
    }
    if (paths.empty() && IsSimRunning(processes_, sim).value_or(false)) {
      statuses.push_back(StatusWithoutInstall(ctx, *installer));
    }
  }
  return statuses;
}

base::Status Manager::Switch(const base::Context& ctx, const Sim& sim, bool on) {
  auto installer = FindInstaller(sim);
  if (!installer) return base::Fail(std::move(installer.error()));
  auto* perInstall = dynamic_cast<PerInstallSimInstaller*>(installer->get());
  const std::vector<std::string> paths =
      perInstall != nullptr ? Installs(sim) : std::vector<std::string>{};
  const std::lock_guard write(writeMu_);
  if (paths.empty()) return on ? (*installer)->Enable(ctx) : (*installer)->Disable(ctx);
  return ForEachPath(paths, [&](const std::string& path) {
    return on ? perInstall->EnableAt(ctx, path) : perInstall->DisableAt(ctx, path);
  });
}

base::Result<std::string> Manager::AcceptedInstall(const Sim& sim, const std::string& path) {
  if (path.empty()) return base::Fail(kErrNoInstallDir);
  for (const std::string& install : Installs(sim)) {
    if (SamePath(install, path)) return install;
  }
  if (fs::path(path).is_absolute() && IsDirectory(path) && HoldsExecutable(sim, path)) {
    return CleanPath(path);
  }
  return base::Fail(
      base::Errorf("{:?} is not a detected or configured {} install", path, sim.String()));
}

base::Status Manager::SwitchAt(const base::Context& ctx, const Sim& sim, const std::string& path,
                               bool on) {
  auto installer = FindInstaller(sim);
  if (!installer) return base::Fail(std::move(installer.error()));
  auto* perInstall = dynamic_cast<PerInstallSimInstaller*>(installer->get());
  if (perInstall == nullptr) {
    const std::lock_guard write(writeMu_);
    return on ? (*installer)->Enable(ctx) : (*installer)->Disable(ctx);
  }
  auto install = AcceptedInstall(sim, path);
  if (!install) return base::Fail(std::move(install.error()));
  const std::lock_guard write(writeMu_);
  return on ? perInstall->EnableAt(ctx, *install) : perInstall->DisableAt(ctx, *install);
}

base::Status Manager::Enable(const base::Context& ctx, const Sim& sim) {
  return Switch(ctx, sim, true);
}

base::Status Manager::Disable(const base::Context& ctx, const Sim& sim) {
  return Switch(ctx, sim, false);
}

base::Status Manager::EnableAt(const base::Context& ctx, const Sim& sim, const std::string& path) {
  return SwitchAt(ctx, sim, path, true);
}

base::Status Manager::DisableAt(const base::Context& ctx, const Sim& sim, const std::string& path) {
  return SwitchAt(ctx, sim, path, false);
}

base::Status Manager::SetInstallPath(const Sim& sim, const std::string& path) {
  if (!sim.Valid()) return base::Fail("invalid sim");
  return provider_.SetOverride(sim, path);
}

base::Status ForEachPath(const std::vector<std::string>& paths,
                         const std::function<base::Status(const std::string&)>& operation) {
  std::vector<base::Error> failures;
  for (const std::string& path : paths) {
    if (auto done = operation(path); !done) {
      failures.push_back(base::Error::Wrap(path, std::move(done.error())));
    }
  }
  if (failures.empty()) return {};
  if (failures.size() == 1) return base::Fail(std::move(failures.front()));
  std::string joined;
  for (const base::Error& failure : failures) {
    if (!joined.empty()) joined += "\n";
    joined += failure.Message();
  }
  return base::Fail(base::Error(std::move(joined)));
}

}  // namespace stintra::siminstaller
