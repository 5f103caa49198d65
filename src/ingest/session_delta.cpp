#include "ingest/session_delta.h"

#include <cmath>
#include <unordered_map>

namespace stintra::ingest::internal {
namespace {

// Strictly beyond the tolerance; a NaN on either side never passes.
bool Beyond(double a, double b, double tolerance) {
  return std::fabs(a - b) > tolerance;
}

}  // namespace

bool shouldForceSessionSnapshot(const ingestv1::Session* prev, const ingestv1::Session* cur) {
  if (prev == nullptr || cur == nullptr) return true;
  return prev->type() != cur->type() || prev->track_name() != cur->track_name() ||
         prev->max_laps() != cur->max_laps();
}

std::optional<ingestv1::DriverDelta> computeDriverDelta(const ingestv1::Driver& prev,
                                                        const ingestv1::Driver& cur) {
  ingestv1::DriverDelta d;
  d.set_id(cur.id());
  bool changed = false;
#define STINTRA_DIFFERS(field)       \
  if (prev.field() != cur.field()) { \
    d.set_##field(cur.field());      \
    changed = true;                  \
  }
#define STINTRA_BEYOND(field)                     \
  if (Beyond(prev.field(), cur.field(), 0.001)) { \
    d.set_##field(cur.field());                   \
    changed = true;                               \
  }
  STINTRA_DIFFERS(total_laps)
  STINTRA_DIFFERS(sector)
  STINTRA_DIFFERS(status)
  STINTRA_BEYOND(best_sector1)
  STINTRA_BEYOND(best_sector2)
  STINTRA_BEYOND(best_lap_time)
  STINTRA_BEYOND(last_sector1)
  STINTRA_BEYOND(last_sector2)
  STINTRA_BEYOND(last_lap_time)
  STINTRA_BEYOND(cur_sector1)
  STINTRA_BEYOND(cur_sector2)
  STINTRA_DIFFERS(pits)
  STINTRA_DIFFERS(in_pits)
  STINTRA_DIFFERS(place)
  STINTRA_BEYOND(time_behind_next)
  STINTRA_DIFFERS(laps_behind_next)
  STINTRA_BEYOND(time_behind_leader)
  STINTRA_DIFFERS(laps_behind_leader)
  STINTRA_BEYOND(time_lap_started)
  STINTRA_DIFFERS(count_lap)
  STINTRA_DIFFERS(start_position)
#undef STINTRA_DIFFERS
#undef STINTRA_BEYOND
  if (!changed) return std::nullopt;
  return d;
}

std::optional<ingestv1::SessionDelta> computeSessionDelta(const ingestv1::Session& prev,
                                                          const ingestv1::Session& cur) {
  ingestv1::SessionDelta d;
  *d.mutable_time() = cur.time();
  bool changed = false;
  if (prev.num_players() != cur.num_players()) {
    d.set_num_players(cur.num_players());
    changed = true;
  }
  if (Beyond(prev.session_time(), cur.session_time(), 0.5)) {
    d.set_session_time(cur.session_time());
    changed = true;
  }
  if (prev.track_name() != cur.track_name()) {
    d.set_track_name(cur.track_name());
    changed = true;
  }
  if (Beyond(prev.raining(), cur.raining(), 0.001)) {
    d.set_raining(cur.raining());
    changed = true;
  }
  if (Beyond(prev.ambient_temp(), cur.ambient_temp(), 0.1)) {
    d.set_ambient_temp(cur.ambient_temp());
    changed = true;
  }
  if (Beyond(prev.track_temp(), cur.track_temp(), 0.1)) {
    d.set_track_temp(cur.track_temp());
    changed = true;
  }
  // A later driver with the same id replaces an earlier one.
  std::unordered_map<std::int32_t, const ingestv1::Driver*> byID;
  for (const auto& driver : prev.drivers())
    byID[driver.id()] = &driver;
  for (const auto& driver : cur.drivers()) {
    auto it = byID.find(driver.id());
    if (it == byID.end()) continue;
    if (auto dd = computeDriverDelta(*it->second, driver)) {
      *d.add_drivers() = std::move(*dd);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return d;
}

}  // namespace stintra::ingest::internal
