#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace stintra::monitor {

// What the tracker knows about one live instance.
struct InstanceStatus {
  std::string SourceID{};
  std::string Game{};         // "rf2", "iracing", "ac" or "ac_dedicated"
  std::string ProcessName{};  // empty for server instances
  std::uint32_t PID = 0;      // 0 for server instances
  bool Streaming = false;     // true once the first telemetry record has been handled
  std::string ServerName{};   // of the latest session record
  int Drivers = 0;            // in the latest session record
  // Which of its simulator's interfaces the connector reads ("LMU shared memory" or
  // "rF2 plug-in" for Le Mans Ultimate); empty when there is no choice or nothing is read yet.
  std::string Interface{};

  friend bool operator==(const InstanceStatus&, const InstanceStatus&) = default;
};

inline void to_json(nlohmann::json& j, const InstanceStatus& s) {
  j = nlohmann::json{{"sourceID", s.SourceID},       {"game", s.Game},
                     {"processName", s.ProcessName}, {"pid", s.PID},
                     {"streaming", s.Streaming},     {"serverName", s.ServerName},
                     {"drivers", s.Drivers}};
  if (!s.Interface.empty()) j["interface"] = s.Interface;
}

inline void from_json(const nlohmann::json& j, InstanceStatus& s) {
  s.SourceID = j.value("sourceID", std::string());
  s.Game = j.value("game", std::string());
  s.ProcessName = j.value("processName", std::string());
  s.PID = j.value("pid", std::uint32_t{0});
  s.Streaming = j.value("streaming", false);
  s.ServerName = j.value("serverName", std::string());
  s.Drivers = j.value("drivers", 0);
  s.Interface = j.value("interface", std::string());
}

}  // namespace stintra::monitor
