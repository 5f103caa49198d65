#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "connectors/acsp/messages.h"

namespace stintra::connectors::acsp {

inline constexpr std::size_t kCarSlots = 256;  // car ids are one byte

// What the server last reported, by car id. Records are shared, never changed once decoded.
struct ServerSnapshot {
  std::shared_ptr<const NewSession> Session;
  std::array<std::shared_ptr<const CarInfo>, kCarSlots> Cars{};
  std::array<std::optional<CarUpdate>, kCarSlots> Updates{};
  std::array<std::optional<std::uint32_t>, kCarSlots> BestLaps{};  // milliseconds
  std::array<std::optional<std::uint16_t>, kCarSlots> TotalLaps{};
  // The time of each car's last completed lap, milliseconds, from its own LapCompleted.
  std::array<std::optional<std::uint32_t>, kCarSlots> LastLaps{};
};

// The server's state as the receive loop absorbs its messages; the emit loops copy it out.
class ServerState {
 public:
  void Absorb(Message message);

  // Copies the state into `out` (reusing its storage) and returns true, or returns false while
  // the server has sent no session yet.
  bool Snapshot(ServerSnapshot& out) const;

 private:
  mutable std::shared_mutex mu_;
  ServerSnapshot state_;
};

}  // namespace stintra::connectors::acsp
