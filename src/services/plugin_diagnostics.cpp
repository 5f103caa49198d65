#include "services/plugin_diagnostics.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "siminstaller/rf2/own_interface.h"
#include "siminstaller/rf2/profile.h"
#include "siminstaller/rf2/variant.h"
#include "siminstaller/sim.h"

namespace stintra::services {

namespace rf2 = siminstaller::rf2;

rf2::Variant VariantOf(const monitor::Instance& instance) {
  const auto lmu = siminstaller::ExecutablesOf(siminstaller::Sim::LMU());
  if (std::ranges::find(lmu, instance.ProcessName) != lmu.end()) return rf2::LMUVariant();
  return rf2::RF2Variant();
}

base::Result<PluginInstallPath> RF2InstallPath(siminstaller::ProcessSource& processes,
                                               std::uint32_t pid, const std::string& configuredPath,
                                               const rf2::Variant& variant) {
  const std::string& sim = variant.Sim.String();
  if (pid == 0) {
    if (!configuredPath.empty()) return PluginInstallPath{configuredPath, "config"};
    return base::Fail(base::Errorf(
        "missing process pid and no sim_installer.install_paths.{} override configured", sim));
  }
  auto exe = processes.ImagePath(pid);
  if (!exe) {
    if (!configuredPath.empty()) return PluginInstallPath{configuredPath, "config"};
    return base::Fail(base::Error::WrapMessage(
        fmt::format("could not resolve process exe path: {}; configure "
                    "sim_installer.install_paths.{} to let the agent check the plugin DLL and "
                    "CustomPluginVariables.JSON",
                    exe.error(), sim),
        exe.error()));
  }
  std::string dir = variant.InstallDirFromExe(*exe);
  if (dir.empty()) {
    return base::Fail(
        base::Errorf("could not infer rF2 install directory from exe path {:?}", *exe));
  }
  return PluginInstallPath{std::move(dir), "process"};
}

std::vector<std::string> PluginIssues(const std::string& dir, const rf2::Variant& variant) {
  std::vector<std::string> issues;
  const std::string dll = rf2::PluginPath(variant, dir);
  std::error_code ec;
  const auto status = std::filesystem::status(dll, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    issues.push_back(fmt::format("plugin DLL missing at {}", dll));
  } else if (ec) {
    issues.push_back(fmt::format("plugin DLL check failed at {}: {}", dll, ec.message()));
  } else if (status.type() == std::filesystem::file_type::directory) {
    issues.push_back(fmt::format("plugin DLL path is a directory at {}", dll));
  }
  const std::string profile = rf2::ProfilePath(variant, dir);
  auto enabled = rf2::IsPluginEnabled(profile, rf2::kPluginFile);
  if (!enabled && enabled.error().Is(rf2::kErrProfileNotFound)) {
    issues.push_back(fmt::format("CustomPluginVariables.JSON missing at {}", profile));
  } else if (!enabled) {
    issues.push_back(
        fmt::format("CustomPluginVariables.JSON check failed at {}: {}", profile, enabled.error()));
  } else if (!*enabled) {
    issues.push_back(fmt::format("CustomPluginVariables.JSON must contain {:?} with {:?}:1 at {}",
                                 rf2::kPluginFile, rf2::kEnabledKey, profile));
  }
  return issues;
}

namespace {

bool IsRF2Family(monitor::Game game) {
  return game == monitor::Game::kRF2 || game == monitor::Game::kRF2Client ||
         game == monitor::Game::kLMU;
}

}  // namespace

void DiagnoseInstance(siminstaller::ProcessSource& processes,
                      const std::map<std::string, std::string>& installPaths,
                      const monitor::Instance& instance, const rf2::MappingProbe& ownMapping) {
  if (!IsRF2Family(instance.Game)) return;
  const rf2::Variant variant = VariantOf(instance);
  const auto configured = installPaths.find(variant.Sim.String());
  auto path = RF2InstallPath(processes, instance.PID,
                             configured != installPaths.end() ? configured->second : "", variant);
  std::vector<base::log::Attr> attrs{
      {"source", instance.SourceID()}, {"process", instance.ProcessName}, {"pid", instance.PID}};
  if (path) {
    attrs.emplace_back("install_path", path->dir);
    attrs.emplace_back("install_path_source", path->origin);
  }
  // A game that publishes its own interface is read without the plug-in: nothing to warn of.
  if (rf2::UsesOwnInterface(variant, path ? path->dir : "", ownMapping)) {
    attrs.emplace_back("interface", rf2::InterfaceName(true));
    base::log::Info("rf2 shared memory plugin not needed", std::move(attrs));
    return;
  }
  if (!path) {
    attrs.emplace_back("err", path.error().Message());
    base::log::Warn("rf2 shared memory plugin check skipped", std::move(attrs));
    return;
  }
  const auto issues = PluginIssues(path->dir, variant);
  if (issues.empty()) {
    base::log::Info("rf2 shared memory plugin ready", std::move(attrs));
    return;
  }
  attrs.emplace_back("issues", fmt::format("{}", fmt::join(issues, "; ")));
  base::log::Warn("rf2 shared memory plugin not ready", std::move(attrs));
}

monitor::HandlerFactory PluginDiagnosticsFactory(siminstaller::ProcessSource& processes,
                                                 std::map<std::string, std::string> installPaths,
                                                 rf2::MappingProbe ownMapping) {
  return [&processes, installPaths = std::move(installPaths), ownMapping = std::move(ownMapping)](
             const monitor::Instance& instance) -> std::shared_ptr<monitor::DataHandler> {
    DiagnoseInstance(processes, installPaths, instance, ownMapping);
    return nullptr;
  };
}

}  // namespace stintra::services
