#include "siminstaller/sim_installer.h"

namespace stintra::siminstaller {

nlohmann::ordered_json ToJson(const Status& status) {
  nlohmann::ordered_json json = {
      {"sim", status.Sim.String()},
      {"install_path", status.InstallPath},
      {"plugin_present", status.PluginPresent},
      {"plugin_version", status.PluginVersion},
      {"plugin_enabled", status.PluginEnabled},
      {"plugin_subdir", status.PluginSubdir},
      {"plugin_file", status.PluginFile},
      {"download_url", status.DownloadURL},
      {"needs_install", status.NeedsInstall},
      {"needs_enable", status.NeedsEnable},
      {"sim_running", status.SimRunning},
      {"interface", status.Interface},
      {"plugin_needed", status.PluginNeeded},
  };
  if (!status.Error.empty()) json["error"] = status.Error;
  return json;
}

}  // namespace stintra::siminstaller
