#pragma once

// How the sender's three loops share one reconnection. The first loop whose send fails leads it;
// loops that fail while it runs follow it and wait for its end; and a failure of clients that a
// reconnection has already replaced (say the lap loop's confirmation failing on the old streams
// while the new ones were being opened) starts nothing, so it cannot tear the new streams down.
// Clients carry the generation under which they were published.

#include <cstdint>
#include <memory>
#include <mutex>

#include "ingest/signal.h"

namespace stintra::ingest {

class ReconnectGate {
 public:
  enum class Role { kLead, kFollow, kStale };
  struct Ticket {
    Role role;
    std::shared_ptr<OneShot> done;  // fired when the reconnection ends (lead and follow)
  };

  // New clients are in place: their generation.
  std::uint64_t Publish() {
    std::lock_guard lock(mu_);
    return ++generation_;
  }

  // A loop's send failed on clients of generation `failed`.
  Ticket Join(std::uint64_t failed) {
    std::lock_guard lock(mu_);
    if (running_) return {Role::kFollow, running_};
    if (failed != generation_) return {Role::kStale, nullptr};
    running_ = std::make_shared<OneShot>();
    return {Role::kLead, running_};
  }

  // The leader's reconnection has ended (whatever its outcome); its followers go on.
  void Finish(const Ticket& lead) {
    {
      std::lock_guard lock(mu_);
      if (running_ == lead.done) running_.reset();
    }
    lead.done->Fire();
  }

 private:
  std::mutex mu_;  // guards generation_ and running_
  std::uint64_t generation_ = 0;
  std::shared_ptr<OneShot> running_;
};

}  // namespace stintra::ingest
