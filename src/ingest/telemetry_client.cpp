#include "ingest/telemetry_client.h"

#include <cmath>
#include <memory>
#include <utility>

#include "convert/convert.h"

namespace stintra::ingest {

namespace ingestv1 = ::stintra::ingest::v1;

namespace {

constexpr base::Duration kSnapshotEvery = std::chrono::seconds(5);
constexpr base::Duration kDetailFloor = std::chrono::milliseconds(40);
constexpr base::Duration kHeartbeat = std::chrono::seconds(1);
constexpr base::Duration kEventBoost = std::chrono::seconds(2);
constexpr double kBrakeTempJump = 20;

// A batch of 128 samples takes about 100 KB; blocks stay below the size the allocator would map
// and unmap on every batch.
constexpr std::size_t kArenaBlockBytes = std::size_t{64} * 1024;

// The sample itself, whether the list holds samples or references into their ticks.
const model::Telemetry& SampleOf(const model::Telemetry& sample) {
  return sample;
}
const model::Telemetry& SampleOf(const model::SharedTelemetry& sample) {
  return *sample;
}

google::protobuf::ArenaOptions BatchArenaOptions(char* initialBlock) {
  google::protobuf::ArenaOptions options;
  options.initial_block = initialBlock;
  options.initial_block_size = kArenaBlockBytes;
  options.start_block_size = kArenaBlockBytes;
  options.max_block_size = kArenaBlockBytes;
  return options;
}

}  // namespace

TelemetryClient::TelemetryClient(std::shared_ptr<connect::Client> http, std::string_view baseURL,
                                 std::string apiKey)
    : StreamClient(std::move(http), baseURL, kTelemetryPath, std::move(apiKey)),
      arenaBlock_(std::make_unique_for_overwrite<char[]>(kArenaBlockBytes)),
      arena_(BatchArenaOptions(arenaBlock_.get())) {}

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

template <typename Sample>
void TelemetryClient::buildBatch(std::span<const Sample> samples,
                                 ingestv1::TelemetrySampleBatch* out) {
  out->Clear();
  if (samples.empty()) return;
  std::lock_guard lock(mu_);
  const base::WallTime last = SampleOf(samples.back()).Time;
  const bool snapshotDue = !lastSnapshot || last - *lastSnapshot >= kSnapshotEvery;
  google::protobuf::Arena* arena = out->GetArena();
  // Filled for each sample, handed to the batch when its frame goes out.
  ingestv1::DetailFrame* spare = nullptr;
  for (const Sample& sample : samples) {
    const model::Telemetry& t = SampleOf(sample);
    const std::uint64_t id = t.DriverID;
    if (shouldEmitMotion(id, t)) {
      auto* s = out->add_samples();
      s->set_driver_id(id);
      convert::ToIngestMotion(t, s->mutable_motion());
    }
    if (t.MotionOnly) continue;
    if (spare == nullptr) {
      spare = google::protobuf::Arena::CreateMessage<ingestv1::DetailFrame>(arena);
    }
    if (buildDetail(id, t, snapshotDue, spare)) {
      auto* s = out->add_samples();
      s->set_driver_id(id);
      // Same arena (or both on the heap): the sample takes the frame over without a copy.
      s->unsafe_arena_set_allocated_detail(std::exchange(spare, nullptr));
    }
  }
  if (arena == nullptr) delete spare;
  if (snapshotDue) lastSnapshot = last;
}

void TelemetryClient::BuildBatch(std::span<const model::SharedTelemetry> samples,
                                 ingestv1::TelemetrySampleBatch* out) {
  buildBatch(samples, out);
}

void TelemetryClient::BuildBatch(std::span<const model::Telemetry> samples,
                                 ingestv1::TelemetrySampleBatch* out) {
  buildBatch(samples, out);
}

template <typename Sample>
base::Status TelemetryClient::send(std::span<const Sample> samples) {
  if (!HasStream()) return base::Fail(base::Error::Of(connect::kErrEndOfStream));
  if (samples.empty()) return {};
  arena_.Reset();
  auto* batch = google::protobuf::Arena::CreateMessage<ingestv1::TelemetrySampleBatch>(&arena_);
  buildBatch(samples, batch);
  return SendMessage(*batch);
}

base::Status TelemetryClient::Send(std::span<const model::SharedTelemetry> samples) {
  return send(samples);
}

base::Status TelemetryClient::Send(std::span<const model::Telemetry> samples) {
  return send(samples);
}

}  // namespace stintra::ingest
