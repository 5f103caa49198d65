#include "monitor/lap_frame_emitter.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace stintra::monitor {
namespace {

namespace ingestv1 = ::stintra::ingest::v1;

// 1000 × seconds, halves away from zero, as a signed 32-bit value; NaN gives 0 and values out
// of range saturate instead of wrapping.
std::int32_t MsFromSecondsSigned(double seconds) {
  const double ms = std::round(seconds * 1000);
  if (std::isnan(ms)) return 0;
  if (ms <= std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (ms >= std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(ms);
}

void SetTime(base::WallTime t, google::protobuf::Timestamp* out) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  out->set_seconds(seconds.time_since_epoch().count());
  out->set_nanos(static_cast<std::int32_t>((t - seconds).count()));
}

// The frame of the lap a driver just closed, or none when its time is unknown.
std::shared_ptr<ingestv1::LapFrame> BuildLapFrame(const model::Session& session,
                                                  const model::Driver& driver, base::WallTime now) {
  const std::uint32_t lap_ms = MsFromSeconds(driver.LastLapTime);
  if (lap_ms == 0) return nullptr;
  const std::uint32_t s1_ms = MsFromSeconds(driver.LastSector1);
  // Sector-2 times are cumulative from the start of the lap.
  const std::uint32_t s2_end_ms = MsFromSeconds(driver.LastSector2);

  auto frame = std::make_shared<ingestv1::LapFrame>();
  frame->set_driver_id(static_cast<std::uint32_t>(driver.ID));
  frame->set_driver_name(driver.Name);
  frame->set_vehicle_name(driver.VehicleName);
  frame->set_track_name(session.TrackName);
  frame->set_track_layout_name(session.TrackLayoutName);
  frame->set_track_native_id(session.TrackNativeID);
  frame->set_lap_number(driver.TotalLaps);
  frame->set_lap_time_ms(lap_ms);
  frame->set_sector1_ms(s1_ms);
  frame->set_sector2_ms(s2_end_ms > s1_ms ? s2_end_ms - s1_ms : 0);
  frame->set_sector3_ms(s2_end_ms < lap_ms ? lap_ms - s2_end_ms : 0);
  frame->set_place_at_close(driver.Place);
  frame->set_laps_behind_leader(driver.LapsBehindLeader);
  frame->set_gap_to_leader_ms(MsFromSecondsSigned(driver.TimeBehindLeader));
  frame->set_count_lap(static_cast<ingestv1::CountLap>(driver.CountLap));
  frame->set_in_pits(driver.InPits);
  SetTime(now, frame->mutable_closed_at());
  return frame;
}

}  // namespace

std::uint32_t MsFromSeconds(double seconds) {
  if (!(seconds > 0) || std::isinf(seconds)) return 0;
  const double ms = std::round(seconds * 1000);
  if (ms >= std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(ms);
}

LapFrameEmitter::LapFrameEmitter(std::shared_ptr<Sender> sender, base::Clock& clock)
    : sender_(std::move(sender)), clock_(clock) {}

void LapFrameEmitter::HandleSession(const model::Session& session) {
  if (session.ServerName.empty()) return;
  std::lock_guard lock(mu_);
  auto server = watermarks_.find(session.ServerName);
  if (server == watermarks_.end())
    server = watermarks_.emplace(session.ServerName, Watermarks{}).first;
  Watermarks& watermarks = server->second;
  for (const model::Driver& driver : session.Drivers) {
    auto [it, first_sighting] = watermarks.try_emplace(driver.ID, driver.TotalLaps);
    // A driver's first sighting never closes a lap.
    if (first_sighting || it->second >= driver.TotalLaps) continue;
    it->second = driver.TotalLaps;
    // The watermark moves on even when the lap's time is unknown: such a lap is not retried.
    auto frame = BuildLapFrame(session, driver, clock_.Now());
    if (frame && sender_) sender_->SendLapFrame(std::move(frame));
  }
}

}  // namespace stintra::monitor
