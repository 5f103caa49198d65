#include "runtime/buildconfig/buildconfig.h"

#include <yaml-cpp/yaml.h>

#include <utility>

#include "runtime/buildconfig/embedded_profiles.h"

namespace stintra::buildconfig {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string Quoted(std::string_view s) { return fmt::format("{:?}", s); }

// Reads key `key` of `node` into `out` when present; absent keys keep the zero value.
template <typename T>
void Read(const YAML::Node& node, const char* key, T& out) {
  if (const YAML::Node value = node[key]; value && !value.IsNull()) out = value.as<T>();
}

base::Result<Config> Parse(std::string_view yaml) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    Config c;
    if (!root.IsMap() && !root.IsNull()) return base::Fail("profile is not a YAML mapping");
    Read(root, "environment", c.Environment);
    if (const YAML::Node m = root["monitor"]) {
      Read(m, "ingest_url", c.Monitor.IngestURL);
      Read(m, "ingest_tls", c.Monitor.IngestTLS);
      Read(m, "web_base_url", c.Monitor.WebBaseURL);
      Read(m, "api_base_url", c.Monitor.APIBaseURL);
      Read(m, "update_feed_base_url", c.Monitor.UpdateFeedBaseURL);
      Read(m, "plugin_download_url", c.Monitor.PluginDownloadURL);
    }
    if (const YAML::Node a = root["agent"]) {
      Read(a, "ingest_url", c.Agent.IngestURL);
      Read(a, "ingest_tls", c.Agent.IngestTLS);
      Read(a, "update_feed_base_url", c.Agent.UpdateFeedBaseURL);
      Read(a, "update_channel", c.Agent.UpdateChannel);
      Read(a, "update_public_key", c.Agent.UpdatePublicKey);
      Read(a, "update_allow_unsigned", c.Agent.UpdateAllowUnsigned);
      Read(a, "tls_pins", c.Agent.TLSPins);
    }
    return c;
  } catch (const YAML::Exception& e) {
    return base::Fail(e.what());
  }
}

base::Status Validate(const Config& c) {
  const std::pair<const std::string*, const char*> required[] = {
      {&c.Environment, "environment is required"},
      {&c.Monitor.IngestURL, "monitor.ingest_url is required"},
      {&c.Monitor.WebBaseURL, "monitor.web_base_url is required"},
      {&c.Monitor.APIBaseURL, "monitor.api_base_url is required"},
      {&c.Monitor.UpdateFeedBaseURL, "monitor.update_feed_base_url is required"},
      {&c.Agent.IngestURL, "agent.ingest_url is required"},
      {&c.Agent.UpdateFeedBaseURL, "agent.update_feed_base_url is required"},
      {&c.Agent.UpdateChannel, "agent.update_channel is required"},
  };
  for (const auto& [value, message] : required) {
    if (value->empty()) return base::Fail(message);
  }
  return {};
}

// Trims the name and refuses paths; an empty name means the development profile.
base::Result<std::string> ProfileName(std::string_view raw) {
  std::string name(TrimSpace(raw));
  if (name.empty()) name = "dev";
  if (name.find_first_of("/\\") != std::string::npos) {
    return base::Fail(fmt::format("build profile {} must be a profile name, not a path", Quoted(name)));
  }
  return name;
}

base::Result<Config> Finish(const std::string& name, std::string_view yaml,
                            std::string_view channel_override,
                            std::string_view public_key_override) {
  auto parsed = Parse(yaml);
  if (!parsed) {
    return base::Fail(base::Error::Wrap(fmt::format("parse build profile {}", Quoted(name)),
                                        std::move(parsed.error())));
  }
  Config c = std::move(*parsed);
  if (!channel_override.empty()) c.Agent.UpdateChannel = channel_override;
  if (!public_key_override.empty()) c.Agent.UpdatePublicKey = public_key_override;
  if (auto valid = Validate(c); !valid) {
    return base::Fail(
        base::Error::Wrap(fmt::format("build profile {}", Quoted(name)), std::move(valid.error())));
  }
  return c;
}

}  // namespace

base::Result<Config> Load(std::string_view profile_name, std::string_view channel_override,
                          std::string_view public_key_override) {
  auto name = ProfileName(profile_name);
  if (!name) return base::Fail(std::move(name.error()));
  const std::string path = "profiles/" + *name + ".yaml";
  for (const auto& file : EmbeddedProfiles()) {
    if (file.path == path) return Finish(*name, file.text, channel_override, public_key_override);
  }
  return base::Fail(base::Error::Wrap(fmt::format("read build profile {}", Quoted(*name)),
                                      base::Errorf("open {}: file does not exist", path)));
}

base::Result<Config> LoadFromText(std::string_view profile_name, std::string_view yaml,
                                  std::string_view channel_override,
                                  std::string_view public_key_override) {
  auto name = ProfileName(profile_name);
  if (!name) return base::Fail(std::move(name.error()));
  return Finish(*name, yaml, channel_override, public_key_override);
}

std::string_view BuiltInProfileName() { return STINTRA_BUILD_PROFILE; }
std::string_view BuiltInChannelOverride() { return STINTRA_UPDATE_CHANNEL_OVERRIDE; }
std::string_view BuiltInPublicKeyOverride() { return STINTRA_UPDATE_PUBLIC_KEY_OVERRIDE; }

const base::Result<Config>& Current() {
  // The published build configuration: loaded once, never changed afterwards.
  static const base::Result<Config> current =
      Load(BuiltInProfileName(), BuiltInChannelOverride(), BuiltInPublicKeyOverride());
  return current;
}

std::string FeedURL(std::string_view base, std::string_view channel, std::string_view file) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!channel.empty() && channel.front() == '/') channel.remove_prefix(1);
  while (!channel.empty() && channel.back() == '/') channel.remove_suffix(1);
  while (!file.empty() && file.front() == '/') file.remove_prefix(1);
  std::string out;
  out.reserve(base.size() + channel.size() + file.size() + 2);
  out.append(base).append("/").append(channel).append("/").append(file);
  return out;
}

}  // namespace stintra::buildconfig
