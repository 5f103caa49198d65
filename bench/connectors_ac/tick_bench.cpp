// The Assetto Corsa telemetry tick (physics and graphics pages decoded, the player's record
// built with the cached static values) and the session tick.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "connectors/ac/pages.h"
#include "connectors/ac/records.h"
#include "connectors/connector.h"

namespace {

using namespace stintra::connectors;

void BM_ACTelemetryTick(benchmark::State& state) {
  std::vector<std::byte> physics(ac::kPhysicsSize);
  std::vector<std::byte> graphics(ac::kGraphicsSize);
  const std::int32_t live = ac::kStatusLive;
  std::memcpy(graphics.data() + 4, &live, 4);
  ac::ACStatic cache;
  cache.CarModel = "ks_porsche_911_gt3_r_2016";
  cache.MaxRpm = 9250;
  cache.MaxFuel = 120;
  for (auto _ : state) {
    TelemetryBatch batch;
    auto p = ac::ReadACPhysics(physics);
    auto g = ac::ReadACGraphics(graphics);
    if (!p || !g || g->Status != ac::kStatusLive) state.SkipWithError("page");
    ac::ToTelemetry(*p, *g, {cache.CarModel, cache.MaxRpm, cache.MaxFuel}, {},
                    batch.emplace_back());
    benchmark::DoNotOptimize(batch.data());
  }
}
BENCHMARK(BM_ACTelemetryTick)->Unit(benchmark::kMicrosecond);

void BM_ACSessionTick(benchmark::State& state) {
  std::vector<std::byte> physics(ac::kPhysicsSize);
  std::vector<std::byte> graphics(ac::kGraphicsSize);
  std::vector<std::byte> page(ac::kStaticSize);
  const char16_t model[] = u"ks_porsche_911_gt3_r_2016";
  std::memcpy(page.data() + 68, model, sizeof model - 2);
  for (auto _ : state) {
    auto s = ac::ReadACStatic(page);
    auto g = ac::ReadACGraphics(graphics);
    auto p = ac::ReadACPhysics(physics);
    auto session = ac::BuildSession(0, *s, *g, *p, {});
    benchmark::DoNotOptimize(session.Drivers.data());
  }
}
BENCHMARK(BM_ACSessionTick)->Unit(benchmark::kMicrosecond);

}  // namespace
