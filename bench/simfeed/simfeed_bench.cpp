// The cost of emulating a full rFactor 2 field: 128 cars, telemetry at 50 Hz with scoring,
// extended and weather at their own rates. One iteration is one 20 ms period of real time.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "simfeed/rf2_publisher.h"

namespace stintra::simfeed {
namespace {

using namespace std::chrono_literals;

// Share of one core at one iteration per 20 ms: seconds per iteration × 50 × 100.
benchmark::Counter CoreShareAt50Hz() {
  return benchmark::Counter(
      1.0 / 5000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Rf2FullField50Hz(benchmark::State& state) {
  FeedOptions options;
  options.race.cars = 128;
  options.race.seed = 1;
  options.time_scale = static_cast<double>(state.range(0));
  options.name_suffix = "-simfeed-bench-" + std::to_string(::getpid());
  auto publisher = Rf2Publisher::Create(options);
  if (!publisher) {
    state.SkipWithError(publisher.error().Message().c_str());
    return;
  }
  (*publisher)->Step(0ms);
  for (int i = 0; i < 500; ++i) {
    (*publisher)->Step(20ms);  // past the start
  }
  for (auto _ : state) {
    (*publisher)->Step(20ms);
  }
  state.counters["core_%_at_50Hz"] = CoreShareAt50Hz();
}
BENCHMARK(BM_Rf2FullField50Hz)
    ->Arg(1)
    ->Arg(30)
    ->ArgName("time_scale")
    ->Unit(benchmark::kMicrosecond);

// The model alone: integrating 128 cars over 20 ms and sampling each once.
void BM_RaceModel128Cars(benchmark::State& state) {
  Race race(RaceOptions{.cars = 128, .seed = 1});
  double t = 10;
  race.AdvanceTo(t);
  for (auto _ : state) {
    t += 0.02;
    race.AdvanceTo(t);
    for (int car = 0; car < race.Cars(); ++car) {
      benchmark::DoNotOptimize(race.Sample(car, t));
    }
  }
}
BENCHMARK(BM_RaceModel128Cars)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace stintra::simfeed
