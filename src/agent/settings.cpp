#include "agent/settings.h"

#include <charconv>
#include <filesystem>
#include <string_view>

#include "agent/config_file.h"
#include "agent/status_server.h"
#include "runtime/buildconfig/buildconfig.h"

namespace stintra::agent {

namespace {

// "host:port" or "[v6]:port" with a port of 1..65535.
base::Status CheckHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  const auto bad = [&] {
    return base::Fail(base::Errorf("ingest address {:?} must be HOST:PORT", address));
  };
  if (colon == std::string_view::npos || colon == 0) return bad();
  const std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return bad();
  }
  return {};
}

// The lap spool's folder: --spool-dir, else "lap-spool" beside the configuration file, else none.
std::string LapSpoolDir(const Flags& flags) {
  if (flags.spoolDir) return *flags.spoolDir;
  if (!flags.configFile) return {};
  return (std::filesystem::path(*flags.configFile).parent_path() / "lap-spool").string();
}

template <typename T>
void Override(T& field, const std::optional<T>& value) {
  if (value) field = *value;
}

}  // namespace

base::Result<Settings> Resolve(const Flags& flags, const EnvLookup& env) {
  const std::string profileName =
      flags.profile.value_or(std::string(buildconfig::BuiltInProfileName()));
  auto profile = buildconfig::Load(profileName, buildconfig::BuiltInChannelOverride(),
                                   buildconfig::BuiltInPublicKeyOverride());
  if (!profile) return base::Fail(profile.error());

  Settings s;
  s.environment = profile->Environment;
  runtime::IngestConfig& ingest = s.runtime.Ingest;
  ingest.URL = profile->Agent.IngestURL;
  ingest.TLS = profile->Agent.IngestTLS;
  ingest.TLSPins = profile->Agent.TLSPins;

  std::optional<std::string> apiKeyFile;
  if (flags.configFile) {
    auto file = ReadConfigFile(*flags.configFile);
    if (!file) return base::Fail(file.error());
    Override(ingest.URL, file->ingestURL);
    Override(ingest.TLS, file->ingestTLS);
    Override(ingest.TLSPins, file->tlsPins);
    apiKeyFile = file->apiKeyFile;
    s.statusAddr = file->statusAddr;
    s.logFormat = file->logFormat;
    Override(s.staleAfter, file->staleAfter);
    s.runtime.SimInstallPaths = file->simInstallPaths;
    s.runtime.ACSP = file->acsp;
  }

  Override(ingest.URL, flags.ingest);
  Override(ingest.TLS, flags.ingestTLS);
  if (flags.apiKeyFile) apiKeyFile = flags.apiKeyFile;
  if (flags.statusAddr) s.statusAddr = flags.statusAddr;
  if (flags.logFormat) s.logFormat = flags.logFormat;
  Override(s.staleAfter, flags.staleAfter);
  if (flags.rf2Path) s.runtime.SimInstallPaths["rf2"] = *flags.rf2Path;
  ingest.LapSpoolDir = LapSpoolDir(flags);
  s.duration = flags.duration;
  s.pids = flags.pids;

  if (auto ok = CheckHostPort(ingest.URL); !ok) return base::Fail(ok.error());
  if (s.statusAddr) {
    if (auto addr = ParseLoopbackAddress(*s.statusAddr); !addr) return base::Fail(addr.error());
  }
  auto key = ReadAPIKey(apiKeyFile, env);
  if (!key) return base::Fail(key.error());
  s.runtime.APIKey = std::move(*key);
  return s;
}

}  // namespace stintra::agent
