// The local live view on the telemetry hot path: what each sample costs at 128 cars, with and
// without the cache mirror, measured as process CPU so the coalescer's and the cache writer's
// threads count too. The share of one core at 128 cars x 50 Hz is the CPU time per sample
// (one over items_per_second) times 6,400 a second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "services/local_cache_service.h"
#include "services/local_live_json.h"
#include "services/local_live_service.h"
#include "services/shell.h"

namespace stintra::services {
namespace {

constexpr int kCars = 128;

class CountingSink final : public EventSink {
 public:
  void Emit(std::string_view /*name*/, const nlohmann::json& /*payload*/) override {
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::int64_t> count{0};
};

model::Session RaceSession() {
  model::Session s;
  s.ServerName = "Bench Server";
  s.SourceID = "rf2:1";
  s.TrackName = "Spa";
  for (int id = 0; id < kCars; ++id) {
    model::Driver d;
    d.ID = id;
    d.Name = "Driver " + std::to_string(id);
    d.Place = static_cast<std::uint8_t>(id + 1);
    s.Drivers.push_back(d);
  }
  return s;
}

std::vector<model::Telemetry> CarSamples() {
  std::vector<model::Telemetry> cars(kCars);
  for (int id = 0; id < kCars; ++id) {
    auto& t = cars[static_cast<std::size_t>(id)];
    t.DriverID = static_cast<std::uint64_t>(id);
    t.Position = {id * 1.5, 2, id * -3.0};
    t.LocalVelocity = {40, 0.1, 2};
    t.Throttle = 0.8;
    t.Gear = 5;
    t.EngineRPM = 8000;
    t.FrontTireCompoundName = "Medium";
    t.RearTireCompoundName = "Medium";
    for (auto& w : t.Wheels) {
      w.Temperature = {360, 365, 362};
    }
  }
  return cars;
}

std::string TempDir() {
  std::string dir = (std::filesystem::temp_directory_path() / "stintra-bench-XXXXXX").string();
  return mkdtemp(dir.data()) != nullptr ? dir : std::string("/tmp");
}

void RunRace(benchmark::State& state, bool withCache) {
  CountingSink sink;
  const std::string dir = TempDir();
  auto cache = std::make_unique<LocalCacheService>(dir + "/cache.jsonl", base::SystemClock());
  auto live = std::make_unique<LocalLiveService>(sink, base::SystemClock());
  if (withCache) live->SetCacheService(cache.get());
  live->ObserveSession("rf2:1", RaceSession());
  auto cars = CarSamples();
  // Samples carry their own time, 20 ms apart per car, so 5-second buckets close as in a race.
  // Each iteration is one tick of the whole field, handed over at once as the connector does.
  auto time = base::SystemClock().Now();
  std::int64_t samples = 0;
  for (auto _ : state) {
    time += std::chrono::milliseconds(20);
    for (auto& t : cars) {
      t.Time = time;
    }
    live->ObserveTelemetryBatch("rf2:1", cars);
    samples += kCars;
  }
  live->DrainCache();
  state.SetItemsProcessed(samples);
  state.counters["events_per_1000_samples"] =
      1000.0 * static_cast<double>(sink.count.load()) / static_cast<double>(samples);
  live.reset();
  cache.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void BM_LocalLiveTelemetry(benchmark::State& state) {
  RunRace(state, false);
}
void BM_LocalLiveTelemetryWithCacheMirror(benchmark::State& state) {
  RunRace(state, true);
}
BENCHMARK(BM_LocalLiveTelemetry)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_LocalLiveTelemetryWithCacheMirror)->MeasureProcessCPUTime()->UseRealTime();

// Writes `record`'s JSON text per iteration: with `direct` when the benchmark's argument is 1,
// else by dumping a document tree, the way it used to be.
template <typename Record>
void MeasureJson(benchmark::State& state, const Record& record,
                 std::string (*direct)(const Record&)) {
  const bool useDirect = state.range(0) == 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = useDirect ? direct(record) : nlohmann::json(record).dump();
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The JSON text of one driver's five-second chunk (250 samples at 50 Hz), as the cache writer
// makes it for every driver of the field: written directly (1) or dumped from a document tree
// (0), the way it used to be.
void BM_TelemetryChunkJson(benchmark::State& state) {
  LocalLiveTelemetryChunk chunk{"Bench Server", "rf2:1", 7, 1'765'000'000'000, {}};
  for (int i = 0; i < 250; ++i) {
    LocalLiveTelemetrySample s;
    s.seq = static_cast<std::uint64_t>(i);
    s.timeMs = chunk.bucketStartMs + i * 20;
    s.driverId = 7;
    s.position = {static_cast<float>(i) * 1.37F, 2.5F, -0.33F * static_cast<float>(i)};
    s.localVelocity = {41.3F, 0.12F, 2.7F};
    s.throttle = 0.81F;
    s.engineRpm = 8012.5F;
    s.fuel = 61.2F - 0.01F * static_cast<float>(i);
    s.frontTireCompound = s.rearTireCompound = "Medium";
    for (auto& w : s.wheels) {
      w = {.brakeTemp = 512.3F, .pressure = 171.2F, .wear = 0.97F, .temperature = {361, 365, 362}};
    }
    chunk.samples.push_back(s);
  }
  MeasureJson(state, chunk, TelemetryChunkJson);
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 250,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TelemetryChunkJson)->Arg(0)->Arg(1)->ArgName("direct")->Unit(benchmark::kMicrosecond);

// The JSON text of a 128-car timing table, stored on every session snapshot and every lap:
// written directly (1) or dumped from a document tree (0).
void BM_LiveTableJson(benchmark::State& state) {
  constexpr int kDrivers = 128;
  LocalLiveTable table{.drivers = std::vector<LocalLiveTableDriver>{}, .sessionId = "local:rf2:1"};
  for (int i = 0; i < kDrivers; ++i) {
    LocalLiveTableDriver d;
    d.timeMs = 1'765'000'000'000 + i;
    d.position = static_cast<std::uint32_t>(i + 1);
    d.driverName = "Driver " + std::to_string(i);
    d.driverNation = "FI";
    d.vehicleName = "GT3 #" + std::to_string(i);
    d.tyreCompound = "Medium";
    d.bestLap = 92.417 + 0.013 * i;
    d.lastLap = 93.052 + 0.011 * i;
    d.bestSector1 = d.currentSector1 = d.lastSector1 = 30.112 + 0.003 * i;
    d.gap = 0.731 * i;
    d.interval = 0.731;
    d.laps = 17;
    d.topSpeed = 281.5;
    d.driverId = static_cast<std::uint64_t>(i);
    table.drivers->push_back(d);
  }
  MeasureJson(state, table, LiveTableJson);
}
BENCHMARK(BM_LiveTableJson)->Arg(0)->Arg(1)->ArgName("direct")->Unit(benchmark::kMicrosecond);

void BM_GetTelemetrySinceOneDriver(benchmark::State& state) {
  CountingSink sink;
  LocalLiveService live(sink, base::SystemClock());
  auto cars = CarSamples();
  for (int i = 0; i < 6000; ++i) {
    live.ObserveTelemetry("rf2:1", cars[static_cast<std::size_t>(i % kCars)]);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(live.GetTelemetrySince("", "rf2:1", {7}, 0));
  }
}
BENCHMARK(BM_GetTelemetrySinceOneDriver);

}  // namespace
}  // namespace stintra::services
