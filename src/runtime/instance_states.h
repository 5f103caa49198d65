#pragma once

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "runtime/readiness.h"

namespace stintra::runtime {

// The readiness of every instance the runtime made a sender for: "attached" until its first
// record, then "sending", reported "stale" once its last record is older than asked.
class InstanceStates {
 public:
  explicit InstanceStates(base::Clock& clock) : clock_(clock) {}

  // A fresh "attached" state, replacing an earlier one of the same source.
  void Attach(std::string sourceID, std::string game);
  // The source sent a record now; unknown sources are ignored.
  void MarkSent(std::string_view sourceID);
  // Forgets every source not in `listed`.
  void Retain(const std::set<std::string, std::less<>>& listed);

  Readiness Report(base::Duration maxAge) const;

 private:
  struct State {
    std::string game;
    std::string state;
    std::optional<base::Instant> lastSendAt;
  };

  base::Clock& clock_;
  mutable std::shared_mutex mu_;  // guards states_
  std::map<std::string, State, std::less<>> states_;
};

}  // namespace stintra::runtime
