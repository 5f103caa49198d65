#include "runtime/instance_states.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace stintra::runtime {

namespace {
constexpr std::string_view kAttached = "attached";
constexpr std::string_view kSending = "sending";
constexpr std::string_view kStale = "stale";
}  // namespace

void InstanceStates::Attach(std::string sourceID, std::string game) {
  std::unique_lock lock(mu_);
  states_.insert_or_assign(std::move(sourceID),
                           State{std::move(game), std::string(kAttached), std::nullopt});
}

void InstanceStates::MarkSent(std::string_view sourceID) {
  const base::Instant now = clock_.Monotonic();
  std::unique_lock lock(mu_);
  auto it = states_.find(sourceID);
  if (it == states_.end()) return;
  it->second.state = kSending;
  it->second.lastSendAt = now;
}

void InstanceStates::Retain(const std::set<std::string, std::less<>>& listed) {
  std::unique_lock lock(mu_);
  std::erase_if(states_, [&](const auto& entry) { return !listed.contains(entry.first); });
}

Readiness InstanceStates::Report(base::Duration maxAge) const {
  const base::Instant now = clock_.Monotonic();
  Readiness out;
  std::shared_lock lock(mu_);
  out.Instances.reserve(states_.size());
  for (const auto& [sourceID, s] : states_) {
    InstanceReadiness r{sourceID, s.game, s.state, std::nullopt};
    if (s.lastSendAt) {
      const base::Duration age = now - *s.lastSendAt;
      r.LastSendAgeS = std::chrono::duration<double>(age).count();
      if (age > maxAge) r.State = kStale;
    }
    out.Instances.push_back(std::move(r));
  }
  out.Ready = !out.Instances.empty();
  for (const auto& r : out.Instances) {
    if (r.State != kSending && r.State != kAttached) out.Ready = false;
  }
  return out;
}

}  // namespace stintra::runtime
