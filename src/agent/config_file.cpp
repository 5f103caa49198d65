#include "agent/config_file.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

#include "agent/duration.h"
#include "runtime/acsp_servers.h"

namespace stintra::agent {

namespace {

using Keys = std::initializer_list<std::string_view>;

// Every key of `node` must be one of `known`; `where` names the mapping in errors.
base::Status CheckKeys(const YAML::Node& node, std::string_view where, Keys known) {
  if (!node.IsMap()) return base::Fail(base::Errorf("{} must be a mapping", where));
  const std::set<std::string_view> allowed(known);
  for (const auto& entry : node) {
    const auto key = entry.first.as<std::string>();
    if (!allowed.contains(key)) {
      return base::Fail(base::Errorf("unknown key {:?} in {}", key, where));
    }
  }
  return {};
}

template <typename T>
base::Result<std::optional<T>> Scalar(const YAML::Node& parent, const char* key,
                                      std::string_view where) {
  const YAML::Node node = parent[key];
  if (!node || node.IsNull()) return std::optional<T>();
  if (!node.IsScalar()) return base::Fail(base::Errorf("{}.{} must be a single value", where, key));
  try {
    return std::optional<T>(node.as<T>());
  } catch (const YAML::Exception&) {
    return base::Fail(base::Errorf("{}.{}: invalid value {:?}", where, key, node.Scalar()));
  }
}

base::Result<std::optional<base::Duration>> DurationValue(const YAML::Node& parent, const char* key,
                                                          std::string_view where) {
  auto text = Scalar<std::string>(parent, key, where);
  if (!text) return base::Fail(text.error());
  if (!*text) return std::optional<base::Duration>();
  auto d = ParseDuration(**text);
  if (!d) return base::Fail(base::Error::Wrap(fmt::format("{}.{}", where, key), d.error()));
  return std::optional<base::Duration>(*d);
}

// Assigns a parsed optional to `field`, or returns the parse error from the enclosing function.
#define STINTRA_TAKE(field, expr)                   \
  do {                                              \
    auto taken_ = (expr);                           \
    if (!taken_) return base::Fail(taken_.error()); \
    if (*taken_) field = **taken_;                  \
  } while (false)

base::Result<runtime::ACSPInstance> ParseServer(const YAML::Node& node, std::string_view where) {
  if (auto ok = CheckKeys(node, where,
                          {"name", "listen_udp_port", "server_address", "realtime_interval",
                           "car_info_slots", "source_id"});
      !ok) {
    return base::Fail(ok.error());
  }
  runtime::ACSPInstance s;
  STINTRA_TAKE(s.Name, Scalar<std::string>(node, "name", where));
  STINTRA_TAKE(s.ListenUDPPort, Scalar<int>(node, "listen_udp_port", where));
  STINTRA_TAKE(s.ServerAddress, Scalar<std::string>(node, "server_address", where));
  STINTRA_TAKE(s.RealtimeInterval, DurationValue(node, "realtime_interval", where));
  STINTRA_TAKE(s.CarInfoSlots, Scalar<int>(node, "car_info_slots", where));
  STINTRA_TAKE(s.SourceID, Scalar<std::string>(node, "source_id", where));
  if (s.Name.empty()) return base::Fail(base::Errorf("{}.name is required", where));
  if (!node["listen_udp_port"]) {
    return base::Fail(base::Errorf("{}.listen_udp_port is required", where));
  }
  if (s.ListenUDPPort < 0 || s.ListenUDPPort > 65535) {
    return base::Fail(base::Errorf("{}.listen_udp_port must be 0..65535", where));
  }
  if (s.ServerAddress.empty()) {
    return base::Fail(base::Errorf("{}.server_address is required", where));
  }
  return s;
}

base::Result<ConfigFile> Parse(const YAML::Node& root) {
  ConfigFile c;
  if (!root || root.IsNull()) return c;  // an empty file
  if (auto ok = CheckKeys(root, "the file",
                          {"ingest", "api_key_file", "status_addr", "log_format", "stale_after",
                           "sim_install_paths", "acsp"});
      !ok) {
    return base::Fail(ok.error());
  }
  if (const YAML::Node ingest = root["ingest"]; ingest && !ingest.IsNull()) {
    if (auto ok = CheckKeys(ingest, "ingest", {"url", "tls", "tls_pins"}); !ok) {
      return base::Fail(ok.error());
    }
    STINTRA_TAKE(c.ingestURL, Scalar<std::string>(ingest, "url", "ingest"));
    STINTRA_TAKE(c.ingestTLS, Scalar<bool>(ingest, "tls", "ingest"));
    if (const YAML::Node pins = ingest["tls_pins"]; pins && !pins.IsNull()) {
      if (!pins.IsSequence()) return base::Fail("ingest.tls_pins must be a list");
      std::vector<std::string> list;
      for (const auto& pin : pins)
        list.push_back(pin.as<std::string>());
      c.tlsPins = std::move(list);
    }
  }
  STINTRA_TAKE(c.apiKeyFile, Scalar<std::string>(root, "api_key_file", "the file"));
  STINTRA_TAKE(c.statusAddr, Scalar<std::string>(root, "status_addr", "the file"));
  STINTRA_TAKE(c.staleAfter, DurationValue(root, "stale_after", "the file"));
  if (auto format = Scalar<std::string>(root, "log_format", "the file"); !format) {
    return base::Fail(format.error());
  } else if (*format) {
    auto parsed = ParseLogFormat(**format);
    if (!parsed) return base::Fail(base::Error::Wrap("log_format", parsed.error()));
    c.logFormat = *parsed;
  }
  if (const YAML::Node paths = root["sim_install_paths"]; paths && !paths.IsNull()) {
    if (!paths.IsMap()) return base::Fail("sim_install_paths must be a mapping");
    for (const auto& entry : paths) {
      c.simInstallPaths[entry.first.as<std::string>()] = entry.second.as<std::string>();
    }
  }
  if (const YAML::Node servers = root["acsp"]; servers && !servers.IsNull()) {
    if (!servers.IsSequence()) return base::Fail("acsp must be a list of servers");
    std::set<std::string> sourceIDs;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      auto server = ParseServer(servers[i], fmt::format("acsp[{}]", i));
      if (!server) return base::Fail(server.error());
      if (!sourceIDs.insert(runtime::ACSPSourceID(*server)).second) {
        return base::Fail(base::Errorf("acsp[{}]: source ID {:?} is used twice", i,
                                       runtime::ACSPSourceID(*server)));
      }
      c.acsp.push_back(std::move(*server));
    }
  }
  return c;
}

#undef STINTRA_TAKE

}  // namespace

base::Result<ConfigFile> ParseConfigFile(std::string_view name, std::string_view yaml) {
  try {
    auto parsed = Parse(YAML::Load(std::string(yaml)));
    if (!parsed) return base::Fail(base::Error::Wrap(name, parsed.error()));
    return parsed;
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf("{}: {}", name, e.what()));
  }
}

base::Result<ConfigFile> ReadConfigFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::Errorf("read config file {:?}: cannot open it", path));
  std::ostringstream text;
  text << in.rdbuf();
  return ParseConfigFile(path, text.str());
}

}  // namespace stintra::agent
