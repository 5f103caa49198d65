#include "services/local_live_chunk_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace stintra::services {
namespace {

using nlohmann::json;

LocalLiveTelemetrySample Sample(std::uint64_t seq) {
  LocalLiveTelemetrySample s;
  s.seq = seq;
  s.timeMs = 1'765'000'000'123 + static_cast<std::int64_t>(seq) * 20;
  s.driverId = std::numeric_limits<std::uint64_t>::max();
  s.position = {1.5F, -2.25F, 1e-7F};
  s.localVelocity = {0.1F, 3e38F, -0.0F};
  s.localAcceleration = {1.0F, 2.0F, 3.0F};
  s.throttle = 0.3F;
  s.brake = 1;
  s.steering = -0.7F;
  s.gear = -1;
  s.engineRpm = 8123.25F;
  s.fuel = 55.5F;
  s.fuelCapacity = 100;
  s.lapNumber = 3;
  s.elapsedTime = 92.125F;
  s.currentSector = 2;
  s.frontRideHeight = 0.05F;
  s.rearRideHeight = 0.07F;
  s.frontDownforce = 1200;
  s.rearDownforce = 1800;
  s.frontTireCompound = "Soft";
  s.rearTireCompound = "Medium";
  for (int w = 0; w < 4; ++w) {
    s.wheels[w] = {.brakeTemp = 400.0F + static_cast<float>(w),
                   .pressure = 170,
                   .wear = 0.98F,
                   .temperature = {350, 351.5F, 352}};
  }
  return s;
}

// Equal documents, numbers compared as the single-precision values the samples hold (the tree
// widens them to doubles, the text keeps the float's shortest form).
bool SameDocument(const json& got, const json& want) {
  if (got.is_number() && want.is_number()) {
    return static_cast<float>(got.get<double>()) == static_cast<float>(want.get<double>()) &&
           (!want.is_number_integer() || got == want);
  }
  if (got.type() != want.type() || got.size() != want.size()) return false;
  if (got.is_object()) {
    for (const auto& [key, value] : want.items()) {
      if (!got.contains(key) || !SameDocument(got[key], value)) return false;
    }
    return true;
  }
  if (got.is_array()) {
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!SameDocument(got[i], want[i])) return false;
    }
    return true;
  }
  return got == want;
}

// The cache file keeps this text, and the page reads it back: it must be the document the
// chunk's to_json describes, whatever the values.
TEST(TelemetryChunkJsonTest, ReadsBackAsTheChunkDocument) {
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  const auto inf = std::numeric_limits<float>::infinity();
  LocalLiveTelemetryChunk plain{"Server \"A\"", "rf2:1234", 7, 1'765'000'000'000, {}};
  plain.samples = {Sample(1), Sample(2)};

  LocalLiveTelemetryChunk odd = plain;
  odd.samples[0].throttle = nan;
  odd.samples[0].position.x = inf;
  odd.samples[0].wheels[2].temperature[1] = -inf;
  odd.samples[1].frontTireCompound = "Wet\n\\\x01";
  odd.samples[1].rearTireCompound = "H\xe9rd";  // Latin-1, not UTF-8
  odd.serverName = "";

  LocalLiveTelemetryChunk empty{"s", "ac:1", 0, -5000, {}};

  const struct {
    const char* name;
    const LocalLiveTelemetryChunk& chunk;
  } cases[] = {
      {"plain", plain}, {"non-finite numbers and awkward text", odd}, {"no samples", empty}};
  for (const auto& c : cases) {
    const std::string text = TelemetryChunkJson(c.chunk);
    const json parsed = json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << c.name << ": " << text;
    const json expected =
        json::parse(json(c.chunk).dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_TRUE(SameDocument(parsed, expected))
        << c.name << "\n got: " << text << "\nwant: " << expected.dump();
  }
}

}  // namespace
}  // namespace stintra::services
