// Scoring, extended and weather buffer decoding, the session snapshot built from them and the
// motion-only telemetry of a dedicated server.
//
// Input: one mode byte, then bytes laid at the start of each of the three zeroed buffers (bit 0
// leaves the weather buffer out; bit 1 makes the scoring counters agree; bit 2 hands the bytes
// over as the whole scoring view, mostly a short one).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "connectors/rf2/buffers.h"
#include "connectors/rf2/records.h"

using namespace stintra::connectors;

namespace {

std::span<const std::byte> Lay(std::vector<std::byte>& buffer, std::span<const std::byte> input) {
  std::fill(buffer.begin(), buffer.end(), std::byte{0});
  std::memcpy(buffer.data(), input.data(), std::min(input.size(), buffer.size()));
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* scoring = new rf2::RF2Scoring;
  static auto* scoring_bytes = new std::vector<std::byte>(rf2::kScoringSize);
  static auto* extended_bytes = new std::vector<std::byte>(rf2::kExtendedSize);
  static auto* weather_bytes = new std::vector<std::byte>(rf2::kWeatherSize);
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span input(reinterpret_cast<const std::byte*>(data + 1), size - 1);

  std::span<const std::byte> view = input;
  if ((mode & 4) == 0) {
    view = Lay(*scoring_bytes, input);
    if ((mode & 2) != 0) std::memcpy(scoring_bytes->data() + 4, scoring_bytes->data(), 4);
  }
  auto ok = rf2::ReadRF2Scoring(view, *scoring);
  if (!ok || !*ok) return 0;

  rf2::RF2Extended extended;
  if (!rf2::ReadRF2Extended(Lay(*extended_bytes, input), extended)) return 0;
  rf2::RF2Weather weather;
  const bool with_weather =
      (mode & 1) == 0 && rf2::ReadRF2Weather(Lay(*weather_bytes, input), weather);

  const auto session =
      rf2::BuildSession(*scoring, extended, with_weather ? &weather : nullptr, {}, "rf2:1");
  (void)rf2::PhaseFromScoring(scoring->ScoringInfo);
  (void)rf2::DetectedModeFromScoring(scoring->ScoringInfo);

  rf2::TickInfo tick;
  tick.source_id = "rf2:1";
  for (std::size_t i = 0; i < session.Drivers.size(); ++i) {
    stintra::model::Telemetry t;
    rf2::ToDedicatedTelemetry(scoring->Vehicles[i], tick, t);
  }
  return 0;
}
