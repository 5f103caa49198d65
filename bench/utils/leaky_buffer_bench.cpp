#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "utils/leaky_buffer.h"

namespace stintra::utils {
namespace {

// Roughly the size of a telemetry sample, so the copy cost is realistic.
struct Sample {
  std::array<double, 160> values{};
};

std::unique_ptr<LeakyBuffer<Sample>> shared_full;  // shared by the threads of one run

void FillShared(const benchmark::State&) {
  shared_full = std::make_unique<LeakyBuffer<Sample>>(4000);
  for (int i = 0; i < 4000; ++i) shared_full->Add(Sample{});
}
void DropShared(const benchmark::State&) { shared_full.reset(); }

// Add into a full buffer: the steady state of a sender whose connection is down, with one and
// with four producers contending.
void BM_LeakyBufferAddFull(benchmark::State& state) {
  Sample s;
  for (auto _ : state) {
    s.values[0] += 1;
    shared_full->Add(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LeakyBufferAddFull)
    ->Setup(FillShared)
    ->Teardown(DropShared)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// Add with a consumer draining every 64 samples: the normal streaming case.
void BM_LeakyBufferAddDrain(benchmark::State& state) {
  LeakyBuffer<Sample> buffer(4000);
  Sample s;
  int n = 0;
  for (auto _ : state) {
    buffer.Add(s);
    if (++n == 64) {
      benchmark::DoNotOptimize(buffer.GetAll());
      n = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LeakyBufferAddDrain);

}  // namespace
}  // namespace stintra::utils
