#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stintra::buildconfig {

struct MonitorConfig {
  std::string IngestURL;  // host:port, no scheme
  bool IngestTLS = false;
  std::string WebBaseURL;
  std::string APIBaseURL;
  std::string UpdateFeedBaseURL;
  std::string PluginDownloadURL;  // the rF2 shared-memory plug-in's download page
};

struct AgentConfig {
  std::string IngestURL;
  bool IngestTLS = false;
  std::string UpdateFeedBaseURL;
  std::string UpdateChannel;
  std::string UpdatePublicKey;
  bool UpdateAllowUnsigned = false;
  std::vector<std::string> TLSPins;
};

struct Config {
  std::string Environment;
  MonitorConfig Monitor;
  AgentConfig Agent;
};

// Loads and validates one embedded profile. An empty (or all-blank) name means "dev"; non-empty
// overrides replace the agent's update channel and public key.
base::Result<Config> Load(std::string_view profile_name, std::string_view channel_override = {},
                          std::string_view public_key_override = {});

// Loads from a YAML text instead of the embedded files (for tests of the parsing rules).
base::Result<Config> LoadFromText(std::string_view profile_name, std::string_view yaml,
                                  std::string_view channel_override = {},
                                  std::string_view public_key_override = {});

// The profile this executable was built with and the build-time overrides.
std::string_view BuiltInProfileName();
std::string_view BuiltInChannelOverride();
std::string_view BuiltInPublicKeyOverride();

// The process's configuration: loaded once from the built-in profile on first use, read-only
// afterwards. A build whose profile fails to load must not start: call this early and exit on
// error.
const base::Result<Config>& Current();

// base + "/" + channel + "/" + file, each joint with exactly one slash.
std::string FeedURL(std::string_view base, std::string_view channel, std::string_view file);

}  // namespace stintra::buildconfig
