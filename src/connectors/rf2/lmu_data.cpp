#include "connectors/rf2/lmu_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace stintra::connectors::rf2 {
namespace {

using Events = std::array<std::uint32_t, kLMUEventCount>;

// What the writer's side looked like at one moment.
struct WriterState {
  Events events{};
  bool busy = false;
};

WriterState ReadWriterState(const LMUViews& views) {
  WriterState state;
  for (std::size_t i = 0; i < kLMUEventCount; ++i) {
    state.events[i] = LiveU32(views.data.data() + lmu::kEvents + 4 * i);
  }
  if (views.lock.size() >= lmu::kLockSize) {
    state.busy = LiveU32(views.lock.data() + lmu::kLockBusy) != 0;
  }
  // The copy that follows reads nothing older than this state.
  std::atomic_thread_fence(std::memory_order_acquire);
  return state;
}

// After the copy: the lock stayed free and no update was announced meanwhile.
bool Settled(const LMUViews& views, const WriterState& before) {
  if (before.busy) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  const WriterState after = ReadWriterState(views);
  return !after.busy && after.events == before.events;
}

// A torn copy can pair one car's ID with another's slot; two slots with one ID give it away.
template <typename Record>
bool IDsUnique(std::span<const Record> records) {
  std::array<std::int32_t, kLMUMaxVehicles> ids{};
  const std::size_t n = records.size();
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = records[i].ID;
  }
  std::sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
  return std::adjacent_find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n)) ==
         ids.begin() + static_cast<std::ptrdiff_t>(n);
}

base::Status CheckSize(std::span<const std::byte> data) {
  if (data.size() >= kLMUDataSize) return {};
  return base::Fail(base::Error::Of(
      kErrShortInput,
      fmt::format("lmu shared memory: short input: {} of {} bytes", data.size(), kLMUDataSize)));
}

}  // namespace

std::uint32_t LMUEventCount(std::span<const std::byte> data, LMUEvent event) {
  const std::size_t at = lmu::kEvents + 4 * static_cast<std::size_t>(event);
  if (data.size() < at + 4) return 0;
  return LiveU32(data.data() + at);
}

base::Result<bool> ReadLMUTelemetry(const LMUViews& views, RF2Telemetry& out) {
  if (auto ok = CheckSize(views.data); !ok) return base::Fail(std::move(ok.error()));
  const std::byte* base = views.data.data();
  const WriterState before = ReadWriterState(views);
  if (before.busy) return false;
  const auto n =
      static_cast<std::size_t>(std::to_integer<std::uint8_t>(base[lmu::kActiveVehicles]));
  if (n > kLMUMaxVehicles) return false;
  for (std::size_t i = 0; i < n; ++i) {
    DecodeVehicleTelemetry(base + lmu::kTelemInfo + i * kVehicleTelemetrySize, out.Vehicles[i],
                           TelemetryTail::kLMU);
  }
  if (!Settled(views, before)) return false;
  out.NumVehicles = static_cast<std::int32_t>(n);
  out.VersionUpdateBegin = before.events[static_cast<std::size_t>(LMUEvent::kUpdateTelemetry)];
  out.VersionUpdateEnd = out.VersionUpdateBegin;
  out.BytesUpdatedHint = 0;
  return IDsUnique(std::span<const RF2VehicleTelemetry>(out.Vehicles.data(), n));
}

base::Result<bool> ReadLMUScoring(const LMUViews& views, RF2Scoring& out) {
  if (auto ok = CheckSize(views.data); !ok) return base::Fail(std::move(ok.error()));
  const std::byte* base = views.data.data();
  const WriterState before = ReadWriterState(views);
  if (before.busy) return false;
  DecodeScoringInfo(base + lmu::kScoringInfo, out.ScoringInfo);
  const std::int32_t count = out.ScoringInfo.NumVehicles;
  if (count < 0 || static_cast<std::size_t>(count) > kLMUMaxVehicles) return false;
  const auto n = static_cast<std::size_t>(count);
  for (std::size_t i = 0; i < n; ++i) {
    DecodeVehicleScoring(base + lmu::kVehicleScoring + i * kVehicleScoringSize, out.Vehicles[i]);
  }
  if (!Settled(views, before)) return false;
  out.VersionUpdateBegin = before.events[static_cast<std::size_t>(LMUEvent::kUpdateScoring)];
  out.VersionUpdateEnd = out.VersionUpdateBegin;
  out.BytesUpdatedHint = 0;
  return IDsUnique(std::span<const RF2VehicleScoring>(out.Vehicles.data(), n));
}

}  // namespace stintra::connectors::rf2
