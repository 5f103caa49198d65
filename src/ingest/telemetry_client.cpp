#include "ingest/telemetry_client.h"

#include <cmath>

#include "convert/convert.h"

namespace stintra::ingest {

namespace ingestv1 = ::stintra::ingest::v1;

namespace {

constexpr base::Duration kSnapshotEvery = std::chrono::seconds(5);
constexpr base::Duration kDetailFloor = std::chrono::milliseconds(40);
constexpr base::Duration kHeartbeat = std::chrono::seconds(1);
constexpr base::Duration kEventBoost = std::chrono::seconds(2);
constexpr double kBrakeTempJump = 20;

}  // namespace

TelemetryClient::TelemetryClient(std::shared_ptr<connect::Client> http, std::string_view baseURL,
                                 std::string apiKey)
    : StreamClient(std::move(http), baseURL, kTelemetryPath, std::move(apiKey)) {}

void TelemetryClient::SetRateThresholds(const ratectrl::Thresholds& thresholds) {
  std::lock_guard lock(mu_);
  rateThresholds = thresholds;
  motionRate.clear();
}

void TelemetryClient::ResetState() {
  std::lock_guard lock(mu_);
  prevDetail.clear();
  lastDetailSent.clear();
  eventBoostUntil.clear();
  motionRate.clear();
  lastSnapshot.reset();
}

bool TelemetryClient::shouldEmitMotion(std::uint64_t driverID, const model::Telemetry& t) {
  auto it = motionRate.find(driverID);
  if (it == motionRate.end())
    it = motionRate.emplace(driverID, ratectrl::RateController(rateThresholds)).first;
  const auto& v = t.LocalVelocity;
  const ratectrl::Inputs in{
      .SpeedMS = std::sqrt(v.X * v.X + v.Y * v.Y + v.Z * v.Z),
      .InPitLane = t.InPitLane,
      .SessionPhase = t.SessionPhase,
      .Brake = t.Brake,
      .Gear = t.Gear,
      .LapNumber = t.LapNumber,
      .Sector = t.CurrentSector,
  };
  return it->second.Step(t.Time, in).second;
}

bool TelemetryClient::buildDetail(std::uint64_t driverID, const model::Telemetry& t,
                                  bool snapshotDue, ingestv1::DetailFrame* out) {
  const base::WallTime now = t.Time;
  auto prevIt = prevDetail.find(driverID);
  if (snapshotDue || prevIt == prevDetail.end()) {
    prevDetail.insert_or_assign(driverID, t);
    lastDetailSent[driverID] = now;
    convert::ToIngestDetailSnapshotForProfile(t, out);
    return true;
  }
  const model::Telemetry& prev = prevIt->second;
  const auto sentIt = lastDetailSent.find(driverID);
  const base::WallTime lastSent =
      sentIt == lastDetailSent.end() ? base::WallTime{} : sentIt->second;

  // Any difference counts, a NaN on either side included.
  const bool impact = !(t.LastImpactMagnitude == prev.LastImpactMagnitude);
  if (impact || (t.Overheating && !prev.Overheating)) {
    eventBoostUntil[driverID] = now + kEventBoost;
  } else {
    for (std::size_t w = 0; w < t.Wheels.size(); ++w) {
      if (t.Wheels[w].BrakeTemp - prev.Wheels[w].BrakeTemp > kBrakeTempJump) {
        eventBoostUntil[driverID] = now + kEventBoost;
        break;
      }
    }
  }
  const auto boostIt = eventBoostUntil.find(driverID);
  const base::WallTime boostUntil =
      boostIt == eventBoostUntil.end() ? base::WallTime{} : boostIt->second;
  if (!(now < boostUntil) && now - lastSent < kDetailFloor) return false;

  convert::ComputeDetailDeltaForProfile(prev, t, out);
  if (convert::DetailFrameEmpty(out) && now - lastSent < kHeartbeat) return false;

  prevDetail.insert_or_assign(driverID, t);
  lastDetailSent[driverID] = now;
  return true;
}

void TelemetryClient::BuildBatch(std::span<const model::Telemetry> samples,
                                 ingestv1::TelemetrySampleBatch* out) {
  out->Clear();
  if (samples.empty()) return;
  std::lock_guard lock(mu_);
  const base::WallTime last = samples.back().Time;
  const bool snapshotDue = !lastSnapshot || last - *lastSnapshot >= kSnapshotEvery;
  ingestv1::DetailFrame detail;
  for (const auto& t : samples) {
    const std::uint64_t id = t.DriverID;
    if (shouldEmitMotion(id, t)) {
      auto* s = out->add_samples();
      s->set_driver_id(id);
      convert::ToIngestMotion(t, s->mutable_motion());
    }
    if (t.MotionOnly) continue;
    if (buildDetail(id, t, snapshotDue, &detail)) {
      auto* s = out->add_samples();
      s->set_driver_id(id);
      s->mutable_detail()->Swap(&detail);
    }
  }
  if (snapshotDue) lastSnapshot = last;
}

base::Status TelemetryClient::Send(std::span<const model::Telemetry> samples) {
  if (!HasStream()) return base::Fail(base::Error::Of(connect::kErrEndOfStream));
  if (samples.empty()) return {};
  BuildBatch(samples, &batch_);
  return SendMessage(batch_);
}

}  // namespace stintra::ingest
