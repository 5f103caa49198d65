#include "services/local_live_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace stintra::services {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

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

LocalLiveTableDriver Driver(std::uint64_t id) {
  LocalLiveTableDriver d;
  d.timeMs = 1'765'000'000'123;
  d.position = 3;
  d.driverNation = "FI";
  d.driverColor = "#ff8800";
  d.driverName = "Driver " + std::to_string(id);
  d.driverNo = 44;
  d.vehicleName = "GT3 #44";
  d.tyreCompound = "Soft";
  d.tyreLaps = 12;
  d.bestLap = 92.123456789;
  d.lastLap = 93.0;
  d.currentSector1 = 0.1;
  d.currentSector2 = 1e-9;
  d.currentSector3 = 1e21;
  d.bestSector1 = 30.5;
  d.gap = -1.25;
  d.gapLaps = 1;
  d.interval = 0.333333333333;
  d.laps = 17;
  d.pits = 2;
  d.topSpeed = 287.4;
  d.drsState = -1;
  d.driverId = id;
  d.lastSector1 = 31.75;
  d.status = 2;
  d.statusReason = "dnf";
  d.startPosition = 9;
  d.posGained = -6;
  d.inPits = true;
  d.classKey = "lmp2";
  d.classDisplay = "LMP2 \"Pro/Am\"";
  return d;
}

// How numbers must agree: the chunk's samples hold floats, which the tree widens to doubles
// and the text keeps in the float's shortest form; the table holds doubles.
enum class Numbers : std::uint8_t { kAsFloats, kAsDoubles };

// Equal documents with their members in the same order.
bool SameDocument(const ordered_json& got, const ordered_json& want, Numbers numbers) {
  if (got.is_number() && want.is_number()) {
    if (want.is_number_integer()) return got == want;
    return numbers == Numbers::kAsFloats
               ? static_cast<float>(got.get<double>()) == static_cast<float>(want.get<double>())
               : got.get<double>() == want.get<double>();
  }
  if (got.type() != want.type() || got.size() != want.size()) return false;
  if (got.is_object()) {
    auto g = got.items().begin();
    for (const auto& [key, value] : want.items()) {
      if (g.key() != key || !SameDocument(g.value(), value, numbers)) return false;
      ++g;
    }
    return true;
  }
  if (got.is_array()) {
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!SameDocument(got[i], want[i], numbers)) return false;
    }
    return true;
  }
  return got == want;
}

// The cache file keeps these texts, and the page reads them back: each must be the document the
// record's to_json describes, whatever the values.
template <typename Record>
void ExpectTheRecordsDocument(const char* name, const std::string& text, const Record& record,
                              Numbers numbers) {
  const auto parsed = ordered_json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << name << ": " << text;
  const auto expected =
      ordered_json::parse(json(record).dump(-1, ' ', false, json::error_handler_t::replace));
  EXPECT_TRUE(SameDocument(parsed, expected, numbers))
      << name << "\n got: " << text << "\nwant: " << expected.dump();
}

TEST(LocalLiveJsonTest, AChunkReadsBackAsItsDocument) {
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
    ExpectTheRecordsDocument(c.name, TelemetryChunkJson(c.chunk), c.chunk, Numbers::kAsFloats);
  }
}

TEST(LocalLiveJsonTest, ATableReadsBackAsItsDocument) {
  LocalLiveTable full{.drivers = std::vector{Driver(1), Driver(2)}, .sessionId = "local:rf2:S:t"};
  LocalLiveTable odd = full;
  (*odd.drivers)[0].gap = std::numeric_limits<double>::quiet_NaN();
  (*odd.drivers)[0].bestLap = -std::numeric_limits<double>::infinity();
  (*odd.drivers)[1].driverName = "M\xfcller \"Q\"";  // Latin-1, not UTF-8, and quotes
  (*odd.drivers)[1].driverId = std::numeric_limits<std::uint64_t>::max();
  const LocalLiveTable noDrivers{.drivers = std::nullopt, .sessionId = ""};
  const LocalLiveTable emptyList{.drivers = std::vector<LocalLiveTableDriver>{}, .sessionId = "x"};

  const struct {
    const char* name;
    const LocalLiveTable& table;
  } cases[] = {{"two drivers", full},
               {"non-finite numbers and awkward text", odd},
               {"no driver list", noDrivers},
               {"an empty driver list", emptyList}};
  for (const auto& c : cases) {
    ExpectTheRecordsDocument(c.name, LiveTableJson(c.table), c.table, Numbers::kAsDoubles);
  }
}

TEST(LocalLiveJsonTest, PositionsReadBackAsTheirDocument) {
  const LocalLivePositions some{
      .positions = std::vector<LocalLivePosition>{{7, 1.5F, -2.25F, 3.1F, 71.3F, 4},
                                                  {9, std::numeric_limits<float>::infinity(), 0,
                                                   -0.0F, 0, 0}},
      .serverTimeMs = 1'765'000'000'123,
      .trackKey = "spa",
      .trackName = "Spa \"GP\"",
      .trackMapBuiltAtMs = 0};
  const LocalLivePositions none{.positions = std::nullopt, .serverTimeMs = 5};

  const struct {
    const char* name;
    const LocalLivePositions& positions;
  } cases[] = {{"two cars", some}, {"no position list", none}};
  for (const auto& c : cases) {
    ExpectTheRecordsDocument(c.name, LivePositionsJson(c.positions), c.positions,
                             Numbers::kAsFloats);
  }
}

}  // namespace
}  // namespace stintra::services
