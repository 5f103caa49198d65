#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace stintra::runtime {

struct InstanceReadiness {
  std::string Name{};                    // the source ID
  std::string Connector{};               // the game
  std::string State{};                   // "attached", "sending" or "stale"
  std::optional<double> LastSendAgeS{};  // absent until the first record

  friend bool operator==(const InstanceReadiness&, const InstanceReadiness&) = default;
};

struct Readiness {
  bool Ready = false;
  std::vector<InstanceReadiness> Instances{};
};

inline void to_json(nlohmann::json& j, const InstanceReadiness& r) {
  j = nlohmann::json{{"name", r.Name},
                     {"connector", r.Connector},
                     {"state", r.State},
                     {"last_send_age_s",
                      r.LastSendAgeS ? nlohmann::json(*r.LastSendAgeS) : nlohmann::json(nullptr)}};
}

inline void to_json(nlohmann::json& j, const Readiness& r) {
  j = nlohmann::json{{"ready", r.Ready}, {"instances", r.Instances}};
}

}  // namespace stintra::runtime
