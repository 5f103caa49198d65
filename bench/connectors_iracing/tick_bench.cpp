// The iRacing polling loops' work per tick, on a mapping laid out in memory as the simulator
// lays it out: 250 variables, 64-car arrays, three rotating tick buffers and a 40-driver
// session text.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <iterator>
#include <string>
#include <vector>

#include "../connectors_iracing/counting_allocator.h"
#include "connectors/connector.h"
#include "connectors/iracing/records.h"
#include "connectors/iracing/test_tick.h"
#include "connectors/iracing/tick_reader.h"

namespace stintra::connectors::iracing {
namespace {

constexpr std::size_t kTable = 144;
constexpr std::int32_t kText = 0x10000;
constexpr std::int32_t kFirstBuf = 0x90000;
constexpr std::int32_t kCars = 64;

std::string SessionText(int drivers) {
  std::string out;
  auto w = std::back_inserter(out);
  fmt::format_to(w,
                 "---\nWeekendInfo:\n TrackName: spa up\n TrackID: 163\n TrackLength: 6.93 km\n"
                 " TrackDisplayName: Circuit de Spa-Francorchamps\n TrackConfigName: Grand Prix\n"
                 " SubSessionID: 70123456\n Official: 1\n MaxDrivers: 60\n"
                 " WeekendOptions:\n  NumStarters: {}\n  WindSpeed: 3.22 km/h\n"
                 "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionLaps: unlimited\n"
                 "   SessionType: Practice\n - SessionNum: 2\n   SessionLaps: 25\n"
                 "   SessionType: Race\nDriverInfo:\n DriverCarIdx: 3\n"
                 " DriverCarSLLastRPM: 7900.000\n DriverCarFuelMaxLtr: 110.000\n Drivers:\n",
                 drivers);
  for (int i = 0; i < drivers; ++i) {
    fmt::format_to(w,
                   " - CarIdx: {0}\n   UserName: Driver Number {0}\n   AbbrevName: Number, D\n"
                   "   UserID: {1}\n   TeamName: Team {0}\n   CarNumber: \"{0}\"\n"
                   "   CarNumberRaw: {0}\n   CarPath: porsche992rgt3\n   CarClassID: 4029\n"
                   "   CarIsPaceCar: 0\n   CarScreenName: Porsche 911 GT3 R (992)\n"
                   "   CarScreenNameShort: 911 GT3 R\n   CarClassShortName: GT3\n"
                   "   IRating: 2500\n   LicString: A 3.41\n   IsSpectator: 0\n",
                   i, 100000 + i);
  }
  out +=
      "SplitTimeInfo:\n Sectors:\n - SectorNum: 0\n   SectorStartPct: 0.0\n"
      " - SectorNum: 1\n   SectorStartPct: 0.33\n - SectorNum: 2\n   SectorStartPct: 0.66\n...\n";
  return out;
}

// The mapping: the variables the connector reads, per-car arrays and filler up to 250.
testing::Image Mapping() {
  testing::Image image;
  std::vector<std::pair<std::string, std::int32_t>> vars;
  for (const char* name : {"PlayerCarIdx", "SessionNum", "Gear", "Lap", "EngineWarnings",
                           "OnPitRoad", "TrackWetness"}) {
    vars.emplace_back(name, kInt);
  }
  for (const char* name : {"VelocityX",
                           "VelocityY",
                           "VelocityZ",
                           "LongAccel",
                           "VertAccel",
                           "LatAccel",
                           "RollRate",
                           "YawRate",
                           "PitchRate",
                           "Yaw",
                           "Pitch",
                           "Roll",
                           "Throttle",
                           "Brake",
                           "Clutch",
                           "SteeringWheelAngle",
                           "ThrottleRaw",
                           "BrakeRaw",
                           "RPM",
                           "WaterTemp",
                           "OilTemp",
                           "FuelLevel",
                           "LapDeltaToBestLap",
                           "LapDistPct",
                           "AirTemp",
                           "TrackTemp",
                           "TrackTempCrew",
                           "Precipitation"}) {
    vars.emplace_back(name, kFloat);
  }
  vars.emplace_back("SessionTime", kDouble);
  vars.emplace_back("SessionTimeRemain", kDouble);
  for (const char* wheel : {"LF", "RF", "LR", "RR"}) {
    for (const char* suffix : {"coldPressure", "shockDefl", "brakeLinePress", "tempCL", "tempCM",
                               "tempCR", "wearL", "wearM", "wearR"}) {
      vars.emplace_back(std::string(wheel) + suffix, kFloat);
    }
  }
  std::int32_t offset = 0;
  std::size_t i = 0;
  const auto add = [&](const std::string& name, std::int32_t type, std::int32_t count) {
    image.Var(kTable, i++, name, type, offset, count);
    offset += static_cast<std::int32_t>(ElementSize(type)) * count;
  };
  for (const auto& [name, type] : vars) {
    add(name, type, 1);
  }
  for (const char* name : {"CarIdxLap", "CarIdxLapCompleted", "CarIdxPosition"}) {
    add(name, kInt, kCars);
  }
  add("CarIdxOnPitRoad", kBool, kCars);
  for (const char* name :
       {"CarIdxBestLapTime", "CarIdxLastLapTime", "CarIdxEstTime", "CarIdxF2Time"}) {
    add(name, kFloat, kCars);
  }
  while (i < 250) {
    add(fmt::format("Filler{}", i), kFloat, 1);
  }
  const std::string text = SessionText(40);
  image.Status(1).VarTableAt(static_cast<std::int32_t>(i), kTable);
  image.Text(static_cast<std::size_t>(kText), text)
      .SessionInfo(1, kText, static_cast<std::int32_t>(text.size()) + 1);
  image.Buffers(3, offset);
  for (std::size_t k = 0; k < 3; ++k) {
    image.VarBuf(k, static_cast<std::int32_t>(k + 1),
                 kFirstBuf + static_cast<std::int32_t>(k) * 0x4000);
  }
  return image;
}

void BM_TelemetryTick(benchmark::State& state) {
  const testing::Image image = Mapping();
  TickReader reader;
  std::vector<std::byte> scratch;
  const base::WallTime now{};
  const std::uint64_t before = bench::allocations.load();
  for (auto _ : state) {
    auto snapshot = reader.TakeSnapshot(image.View(), scratch);
    auto info = reader.CurrentSessionInfo(image.View(), snapshot->Header);
    TelemetryBatch batch;
    batch.push_back(TelemetryRecord(*snapshot, info.get(), now));
    benchmark::DoNotOptimize(batch);
  }
  state.counters["allocs/tick"] = benchmark::Counter(
      static_cast<double>(bench::allocations.load() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TelemetryTick);

void BM_SessionTick(benchmark::State& state) {
  const testing::Image image = Mapping();
  TickReader reader;
  std::vector<std::byte> scratch;
  for (auto _ : state) {
    auto snapshot = reader.TakeSnapshot(image.View(), scratch);
    auto info = reader.CurrentSessionInfo(image.View(), snapshot->Header);
    benchmark::DoNotOptimize(SessionRecord(*snapshot, info.get(), {}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionTick);

// Only when SessionInfoUpdate moves.
void BM_ParseSessionInfo(benchmark::State& state) {
  const std::string text = SessionText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseSessionInfo(text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseSessionInfo)->Arg(40)->Arg(64);

}  // namespace
}  // namespace stintra::connectors::iracing
