#include <benchmark/benchmark.h>

#include "model/model.h"

namespace {

using stintra::model::TrackIdentityKey;

void BM_TrackIdentityKeyAscii(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(TrackIdentityKey("", " Spa-Francorchamps ", "GP", ""));
  }
}
BENCHMARK(BM_TrackIdentityKeyAscii);

void BM_TrackIdentityKeyNative(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(TrackIdentityKey("iracing", "Spa", "Grand Prix Pits", "163"));
  }
}
BENCHMARK(BM_TrackIdentityKeyNative);

void BM_TrackIdentityKeyUnicode(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        TrackIdentityKey("rf2", "\u00A0Autódromo José Carlos Pace\u3000", "ÉCOLE", ""));
  }
}
BENCHMARK(BM_TrackIdentityKeyUnicode);

}  // namespace
