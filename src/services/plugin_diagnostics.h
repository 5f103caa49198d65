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

namespace stintra::services {

struct PluginInstallPath {
  std::string dir{};
  std::string origin{};  // "process" (from the running executable) or "config" (the user's)
};

// The install folder of an rFactor 2 instance: from its process's executable when it has one
// (a running process wins over the user's setting), else the user's "rf2" install path.
base::Result<PluginInstallPath> RF2InstallPath(siminstaller::ProcessSource& processes,
                                               std::uint32_t pid,
                                               const std::string& configuredPath);

// What keeps the plug-in of the install folder `dir` from working, in checking order; empty
// when it is ready.
std::vector<std::string> PluginIssues(const std::string& dir);

// Checks one instance and logs one structured line; instances of other games are ignored.
// Never fails: every problem becomes the log line.
void DiagnoseInstance(siminstaller::ProcessSource& processes,
                      const std::map<std::string, std::string>& installPaths,
                      const monitor::Instance& instance);

// A handler factory that runs the check for each new instance on the discovery thread and
// contributes no handler. `processes` must outlive the factory.
monitor::HandlerFactory PluginDiagnosticsFactory(siminstaller::ProcessSource& processes,
                                                 std::map<std::string, std::string> installPaths);

}  // namespace stintra::services
