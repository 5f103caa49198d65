// Le Mans Ultimate's mapping: copying and validating both blocks and converting what passes.
//
// Input: one mode byte, then bytes laid over a full-size zeroed image of the mapping, the
// first 64 at the event counters and the rest from the telemetry block on (its count byte
// first), so that short inputs reach the vehicle records. Mode bit 0 hands over a view one byte
// short instead; bit 1 adds a lock mapping whose busy word is the mode's top bit; bits 2..7 set
// the scoring count.

#include "connectors/rf2/lmu_data.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "connectors/rf2/records.h"

using namespace stintra::connectors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* telemetry = new rf2::RF2Telemetry;
  static auto* scoring = new rf2::RF2Scoring;
  static auto* image = new std::vector<std::byte>(rf2::kLMUDataSize);
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::span input(reinterpret_cast<const std::byte*>(data + 1), size - 1);

  std::fill(image->begin(), image->end(), std::byte{0});
  const std::size_t events = std::min<std::size_t>(input.size(), 64);
  std::memcpy(image->data(), input.data(), events);
  input = input.subspan(events);
  std::memcpy(image->data() + rf2::lmu::kTelemetry, input.data(),
              std::min(input.size(), image->size() - rf2::lmu::kTelemetry));
  const std::int32_t count = mode >> 2;
  std::memcpy(image->data() + rf2::lmu::kScoringInfo + 104, &count, sizeof count);

  const std::byte lock[8] = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0},
                             std::byte{static_cast<unsigned char>(mode >> 7)}};
  rf2::LMUViews views{.data = *image, .lock = {}};
  if ((mode & 1) != 0) views.data = views.data.first(views.data.size() - 1);
  if ((mode & 2) != 0) views.lock = lock;

  rf2::TickInfo tick;
  tick.source_id = "rf2:1";
  if (auto ok = rf2::ReadLMUTelemetry(views, *telemetry); ok && *ok) {
    TelemetryBatch batch;
    rf2::AppendTelemetry(*telemetry, tick, batch);
  }
  if (auto ok = rf2::ReadLMUScoring(views, *scoring); ok && *ok) {
    rf2::RF2Extended extended;
    (void)rf2::BuildSession(*scoring, extended, nullptr, {}, "rf2:1", true);
  }
  return 0;
}
