#include "connectors/acsp/state.h"

#include <mutex>
#include <type_traits>

namespace stintra::connectors::acsp {
namespace {

// A car's lap is counted by its own LapCompleted, which also carries the lap's time, so that the
// count and the time of a lap always change together. The leaderboard's counts of the other
// cars are taken only for cars not counted yet: when two cars close a lap at once, the first
// message's leaderboard already counts the second car's lap, whose time comes a moment later.
void AbsorbLap(ServerSnapshot& s, const LapCompleted& lap) {
  bool listed = false;
  for (const LeaderboardEntry& e : lap.Leaderboard) {
    auto& best = s.BestLaps[e.CarID];
    if (e.BestLapMS != 0 && (!best || e.BestLapMS < *best)) best = e.BestLapMS;
    if (e.CarID == lap.CarID) {
      listed = true;
      s.TotalLaps[e.CarID] = e.TotalLaps;
    } else if (!s.TotalLaps[e.CarID]) {
      s.TotalLaps[e.CarID] = e.TotalLaps;
    }
  }
  auto& total = s.TotalLaps[lap.CarID];
  if (!listed) total = static_cast<std::uint16_t>(total.value_or(0) + 1);
  s.LastLaps[lap.CarID] = lap.LaptimeMS;
}

}  // namespace

void ServerState::Absorb(Message message) {
  std::unique_lock lock(mu_);
  ServerSnapshot& s = state_;
  std::visit(
      [&s](auto&& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, NewSession>) {
          s = ServerSnapshot{};
          s.Session = std::make_shared<const NewSession>(std::move(m));
        } else if constexpr (std::is_same_v<T, SessionInfo>) {
          s.Session = std::make_shared<const NewSession>(std::move(m.Session));
        } else if constexpr (std::is_same_v<T, ConnectionEvent>) {
          if (m.Closed) {
            s.Cars[m.CarID].reset();
            s.Updates[m.CarID].reset();
          } else {
            s.Cars[m.CarID] = std::make_shared<const CarInfo>(
                CarInfo{m.CarID, true, std::move(m.CarModel), std::move(m.CarSkin),
                        std::move(m.DriverName), "", std::move(m.DriverGUID)});
          }
        } else if constexpr (std::is_same_v<T, CarInfo>) {
          if (m.IsConnected) {
            const std::uint8_t id = m.CarID;
            s.Cars[id] = std::make_shared<const CarInfo>(std::move(m));
          } else {
            s.Cars[m.CarID].reset();
            s.Updates[m.CarID].reset();
          }
        } else if constexpr (std::is_same_v<T, CarUpdate>) {
          s.Updates[m.CarID] = m;
        } else if constexpr (std::is_same_v<T, LapCompleted>) {
          AbsorbLap(s, m);
        }
        // The end of a session and the server's other datagrams change nothing.
      },
      std::move(message));
}

bool ServerState::Snapshot(ServerSnapshot& out) const {
  std::shared_lock lock(mu_);
  if (!state_.Session) return false;
  out = state_;
  return true;
}

}  // namespace stintra::connectors::acsp
