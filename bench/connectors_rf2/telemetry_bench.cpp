// The rF2 telemetry tick: decoding a 128-car buffer and turning it into model records, as the
// telemetry loop does every 20 ms; and the session tick for comparison.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "connectors/rf2/buffers.h"
#include "connectors/rf2/records.h"

namespace {

// Allocations made while a benchmark body runs: the records' own storage only.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Replacing the global allocation functions pairs malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace stintra::connectors;

template <typename T>
void Put(std::vector<std::byte>& b, std::size_t offset, T v) {
  std::memcpy(b.data() + offset, &v, sizeof v);
}
void Text(std::vector<std::byte>& b, std::size_t offset, std::string_view s) {
  std::memcpy(b.data() + offset, s.data(), s.size());
}

// A full field at the plug-in's published offsets.
std::vector<std::byte> TelemetryBuffer(int cars) {
  std::vector<std::byte> b(rf2::kTelemetrySize);
  Put<std::uint32_t>(b, 0, 41);
  Put<std::uint32_t>(b, 4, 41);
  Put<std::int32_t>(b, 12, cars);
  for (int i = 0; i < cars; ++i) {
    const std::size_t v = 16 + 1888 * static_cast<std::size_t>(i);
    Put<std::int32_t>(b, v, i);
    Text(b, v + 32, "Falcon 296 GT3 Evo #" + std::to_string(i));
    for (std::size_t k = 0; k < 3; ++k)
      Put<double>(b, v + 232 + 32 * k, 1.0);  // identity Ori
    Put<double>(b, v + 356, 7200.0 + i);
    Text(b, v + 620, "Medium");
    Text(b, v + 638, "Medium");
    for (std::size_t w = 0; w < 4; ++w) {
      for (std::size_t k = 0; k < 3; ++k) {
        Put<double>(b, v + 848 + 260 * w + 128 + 8 * k, 360.0);
      }
    }
  }
  return b;
}

std::vector<std::byte> ScoringBuffer(int cars) {
  std::vector<std::byte> b(rf2::kScoringSize);
  Put<std::int32_t>(b, 12 + 104, cars);
  Text(b, 12, "Simfeed Ring");
  Text(b, 12 + 296, "Simfeed Endurance Server");
  Put<std::uint8_t>(b, 12 + 284, 1);
  for (int i = 0; i < cars; ++i) {
    const std::size_t v = 560 + 584 * static_cast<std::size_t>(i);
    Put<std::int32_t>(b, v, i);
    Text(b, v + 4, "Driver Number " + std::to_string(i));
    Text(b, v + 36, "Falcon 296 GT3 Evo #" + std::to_string(i));
    Text(b, v + 200, "GT3");
    Put<std::uint8_t>(b, v + 198, i % 10 == 0);
  }
  return b;
}

void BM_RF2TelemetryTick(benchmark::State& state) {
  const int cars = static_cast<int>(state.range(0));
  const auto buffer = TelemetryBuffer(cars);
  auto snapshot = std::make_unique<rf2::RF2Telemetry>();
  const std::vector<std::int32_t> pits = {0, 10, 20};
  rf2::TickInfo tick;
  tick.source_id = "rf2:4242";
  tick.pit_ids = pits;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = g_allocations.load(std::memory_order_relaxed);
    TelemetryBatch batch;
    auto ok = rf2::ReadRF2TelemetrySnapshot(buffer, *snapshot);
    if (!ok || !*ok) state.SkipWithError("snapshot rejected");
    rf2::AppendTelemetry(*snapshot, tick, batch);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(batch.data());
    state.PauseTiming();
    batch = {};  // the consumer's cost, not the tick's
    state.ResumeTiming();
  }
  state.counters["allocs/tick"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["cars"] = cars;
}
BENCHMARK(BM_RF2TelemetryTick)->Arg(128)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_RF2TelemetryDecodeOnly(benchmark::State& state) {
  const auto buffer = TelemetryBuffer(128);
  auto snapshot = std::make_unique<rf2::RF2Telemetry>();
  for (auto _ : state) {
    auto ok = rf2::ReadRF2TelemetrySnapshot(buffer, *snapshot);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RF2TelemetryDecodeOnly)->Unit(benchmark::kMicrosecond);

void BM_RF2DedicatedTick(benchmark::State& state) {
  const auto buffer = ScoringBuffer(128);
  auto scoring = std::make_unique<rf2::RF2Scoring>();
  (void)rf2::ReadRF2Scoring(buffer, *scoring);
  const std::vector<std::int32_t> pits = {0, 10, 20};
  rf2::TickInfo tick;
  tick.source_id = "rf2:4242";
  tick.pit_ids = pits;
  for (auto _ : state) {
    TelemetryBatch batch;
    batch.reserve(128);
    for (int i = 0; i < 128; ++i) {
      rf2::ToDedicatedTelemetry(scoring->Vehicles[i], tick, batch.emplace_back());
    }
    benchmark::DoNotOptimize(batch.data());
    state.PauseTiming();
    batch = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RF2DedicatedTick)->Unit(benchmark::kMicrosecond);

void BM_RF2SessionTick(benchmark::State& state) {
  const auto scoring_bytes = ScoringBuffer(128);
  const std::vector<std::byte> extended_bytes(rf2::kExtendedSize);
  auto scoring = std::make_unique<rf2::RF2Scoring>();
  for (auto _ : state) {
    (void)rf2::ReadRF2Scoring(scoring_bytes, *scoring);
    rf2::RF2Extended extended;
    (void)rf2::ReadRF2Extended(extended_bytes, extended);
    auto session = rf2::BuildSession(*scoring, extended, nullptr, {}, "rf2:4242");
    benchmark::DoNotOptimize(session.Drivers.data());
  }
}
BENCHMARK(BM_RF2SessionTick)->Unit(benchmark::kMicrosecond);

}  // namespace
