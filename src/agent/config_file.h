#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/flags.h"
#include "base/error.h"
#include "base/time.h"
#include "runtime/config.h"

namespace stintra::agent {

// The agent's YAML configuration file; keys that are absent stay unset.
struct ConfigFile {
  std::optional<std::string> ingestURL{};
  std::optional<bool> ingestTLS{};
  std::optional<std::vector<std::string>> tlsPins{};
  std::optional<std::string> apiKeyFile{};
  std::optional<std::string> statusAddr{};
  std::optional<LogFormat> logFormat{};
  std::optional<base::Duration> staleAfter{};
  std::map<std::string, std::string> simInstallPaths{};
  std::vector<runtime::ACSPInstance> acsp{};
};

// Parses `yaml`; `name` (the file's path) prefixes every error. Unknown keys are refused so
// that a misspelt setting does not go unnoticed.
base::Result<ConfigFile> ParseConfigFile(std::string_view name, std::string_view yaml);
base::Result<ConfigFile> ReadConfigFile(const std::string& path);

}  // namespace stintra::agent
