#pragma once

// Why an rFactor 2 instance may deliver no data: looks, for every new rFactor 2 instance, at
// its install folder and logs whether the shared-memory plug-in is installed and switched on.

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "monitor/handler.h"
#include "monitor/instance.h"
#include "siminstaller/processes.h"
#include "siminstaller/rf2/own_interface.h"
#include "siminstaller/rf2/variant.h"

namespace stintra::services {

struct PluginInstallPath {
  std::string dir{};
  std::string origin{};  // "process" (from the running executable) or "config" (the user's)
};

// The simulator an "rf2" instance runs: Le Mans Ultimate for its executable, rFactor 2 (the
// game or a dedicated server) for any other.
siminstaller::rf2::Variant VariantOf(const monitor::Instance& instance);

// The install folder of an rFactor 2 instance: from its process's executable by the rule of
// `variant` when it has one (a running process wins over the user's setting), else the user's
// install path of that simulator.
base::Result<PluginInstallPath> RF2InstallPath(
    siminstaller::ProcessSource& processes, std::uint32_t pid, const std::string& configuredPath,
    const siminstaller::rf2::Variant& variant = siminstaller::rf2::RF2Variant());

// What keeps the plug-in of the install folder `dir` of `variant` from working, in checking
// order; empty when it is ready.
std::vector<std::string> PluginIssues(
    const std::string& dir,
    const siminstaller::rf2::Variant& variant = siminstaller::rf2::RF2Variant());

// Checks one rFactor 2 instance (a dedicated server, or the rFactor 2 or Le Mans Ultimate game)
// and logs one structured line; instances of other games are ignored. A Le Mans Ultimate whose
// install or running game (`ownMapping`; none: never) publishes its own interface needs no
// plug-in and gets an information line saying so.
// Never fails: every problem becomes the log line.
void DiagnoseInstance(siminstaller::ProcessSource& processes,
                      const std::map<std::string, std::string>& installPaths,
                      const monitor::Instance& instance,
                      const siminstaller::rf2::MappingProbe& ownMapping = {});

// A handler factory that runs the check for each new instance on the discovery thread and
// contributes no handler. `processes` must outlive the factory.
monitor::HandlerFactory PluginDiagnosticsFactory(siminstaller::ProcessSource& processes,
                                                 std::map<std::string, std::string> installPaths,
                                                 siminstaller::rf2::MappingProbe ownMapping = {});

}  // namespace stintra::services
