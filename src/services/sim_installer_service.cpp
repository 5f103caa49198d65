#include "services/sim_installer_service.h"

#include "base/context.h"
#include "services/config_service.h"
#include "services/registry.h"
#include "siminstaller/rf2/installer.h"
#include "siminstaller/rf2/variant.h"

namespace stintra::services {
namespace {

using nlohmann::json;
namespace rf2 = siminstaller::rf2;

// An operation of the arguments (sim, path).
template <typename Switch>
Operation SimPathOperation(Switch change) {
  return [change](const json& args) -> base::Result<json> {
    ArgReader reader(args, 2);
    const std::string sim = reader.String(0);
    const std::string path = reader.String(1);
    if (!reader.Ok()) return base::Fail(reader.Err());
    if (auto done = change(sim, path); !done) return base::Fail(std::move(done.error()));
    return json();
  };
}

}  // namespace

std::string PreferencesOverrideStore::Get(const siminstaller::Sim& sim) {
  return preferences_.GetSimInstallPath(sim.String());
}

base::Status PreferencesOverrideStore::Set(const siminstaller::Sim& sim, const std::string& path) {
  return preferences_.SetSimInstallPath(sim.String(), path);
}

SimInstallerService::SimInstallerService(Options options)
    : options_(std::move(options)),
      provider_(siminstaller::SteamLocator(options_.steam), options_.overrides),
      rf2Resolver_(provider_, siminstaller::Sim::RF2()),
      lmuResolver_(provider_, siminstaller::Sim::LMU()),
      manager_(provider_, *options_.processes, &rf2::InstallDirFromExe) {
  manager_.Register(std::make_shared<rf2::Installer>(rf2::RF2Variant(), rf2Resolver_,
                                                     *options_.processes, options_.downloadURL));
  manager_.Register(std::make_shared<rf2::Installer>(rf2::LMUVariant(), lmuResolver_,
                                                     *options_.processes, options_.downloadURL,
                                                     options_.lmuData));
}

base::Result<siminstaller::Sim> ParseSim(const std::string& text) {
  siminstaller::Sim sim(text);
  if (!sim.Valid()) return base::Fail(base::Errorf("invalid sim {:?}", text));
  return sim;
}

std::vector<siminstaller::Status> SimInstallerService::DetectAll() {
  return manager_.DetectAll(base::Context::Background());
}

base::Status SimInstallerService::Enable(const std::string& sim, const std::string& path) {
  auto parsed = ParseSim(sim);
  if (!parsed) return base::Fail(std::move(parsed.error()));
  return manager_.EnableAt(base::Context::Background(), *parsed, path);
}

base::Status SimInstallerService::Disable(const std::string& sim, const std::string& path) {
  auto parsed = ParseSim(sim);
  if (!parsed) return base::Fail(std::move(parsed.error()));
  return manager_.DisableAt(base::Context::Background(), *parsed, path);
}

base::Status SimInstallerService::SetInstallPath(const std::string& sim, const std::string& path) {
  auto parsed = ParseSim(sim);
  if (!parsed) return base::Fail(std::move(parsed.error()));
  return manager_.SetInstallPath(*parsed, path);
}

base::Status SimInstallerService::OpenPluginDownloadURL() {
  if (options_.downloadURL.empty()) return base::Fail("no plugin download page configured");
  return options_.browser->OpenURL(options_.downloadURL);
}

base::Status RegisterSimInstallerService(Registry& registry, SimInstallerService& service) {
  constexpr std::string_view kName = "SimInstallerService";
  const std::pair<std::string_view, Operation> operations[] = {
      {"DetectAll",
       [&service](const json& args) -> base::Result<json> {
         if (ArgReader reader(args, 0); !reader.Ok()) return base::Fail(reader.Err());
         json rows = json::array();
         for (const siminstaller::Status& status : service.DetectAll()) {
           rows.push_back(json(siminstaller::ToJson(status)));
         }
         return rows;
       }},
      {"Enable", SimPathOperation([&service](const std::string& sim, const std::string& path) {
         return service.Enable(sim, path);
       })},
      {"Disable", SimPathOperation([&service](const std::string& sim, const std::string& path) {
         return service.Disable(sim, path);
       })},
      {"SetInstallPath",
       SimPathOperation([&service](const std::string& sim, const std::string& path) {
         return service.SetInstallPath(sim, path);
       })},
      {"OpenPluginDownloadURL",
       [&service](const json& args) -> base::Result<json> {
         if (ArgReader reader(args, 0); !reader.Ok()) return base::Fail(reader.Err());
         if (auto opened = service.OpenPluginDownloadURL(); !opened) {
           return base::Fail(std::move(opened.error()));
         }
         return json();
       }},
  };
  for (const auto& [method, operation] : operations) {
    if (auto registered = registry.Register(kName, method, operation); !registered) {
      return registered;
    }
  }
  return {};
}

}  // namespace stintra::services
