// Telemetry buffer decoding and conversion to model records.
//
// Input: one mode byte, then buffer bytes. Mode bit 0 hands the bytes over as the whole view
// (mostly short views); otherwise they are laid at the start of a full-size zeroed buffer, with
// bit 1 making the two version counters agree so that vehicles get decoded and converted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "connectors/rf2/buffers.h"
#include "connectors/rf2/records.h"

using namespace stintra::connectors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* snapshot = new rf2::RF2Telemetry;
  static auto* buffer = new std::vector<std::byte>(rf2::kTelemetrySize);
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span input(reinterpret_cast<const std::byte*>(data + 1), size - 1);

  std::span<const std::byte> view = input;
  if ((mode & 1) == 0) {
    std::fill(buffer->begin(), buffer->end(), std::byte{0});
    std::memcpy(buffer->data(), input.data(), std::min(input.size(), buffer->size()));
    if ((mode & 2) != 0) std::memcpy(buffer->data() + 4, buffer->data(), 4);
    view = *buffer;
  }
  auto ok = rf2::ReadRF2TelemetrySnapshot(view, *snapshot);
  if (!ok || !*ok) return 0;

  const std::int32_t pits[] = {0, 1, 7};
  rf2::TickInfo tick;
  tick.source_id = "rf2:1";
  tick.pit_ids = pits;
  tick.detected_mode = mode >> 4;
  TelemetryBatch batch;
  rf2::AppendTelemetry(*snapshot, tick, batch);
  return 0;
}
