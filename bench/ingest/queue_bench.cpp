// Handing one connector tick of a full field to the sender's telemetry queue and taking it out
// again, as the telemetry loop does every tick: the samples copied into the queue (as the queue
// once held them) against references into the shared tick.

#include <benchmark/benchmark.h>

#include <memory>
#include <span>
#include <vector>

#include "ingest/sender.h"
#include "model/model.h"
#include "model/telemetry_tick.h"
#include "utils/leaky_buffer.h"

namespace stintra::ingest {
namespace {

std::vector<model::Telemetry> FieldTick(std::int64_t cars) {
  std::vector<model::Telemetry> tick(static_cast<std::size_t>(cars));
  for (std::size_t i = 0; i < tick.size(); ++i) {
    tick[i].DriverID = i + 1;
    tick[i].VehicleName = "Oreca 07 Gibson #" + std::to_string(i + 1);  // beyond the short text
    tick[i].FrontTireCompoundName = "Medium";
    tick[i].RearTireCompoundName = "Medium";
  }
  return tick;
}

void BM_QueueTickCopied(benchmark::State& state) {
  const std::vector<model::Telemetry> tick = FieldTick(state.range(0));
  utils::LeakyBuffer<model::Telemetry> queue(kTelemetryBufferCapacity);
  std::vector<model::Telemetry> taken;
  for (auto _ : state) {
    queue.AddCopies(tick);
    queue.TakeAll(taken);
    benchmark::DoNotOptimize(taken.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueueTickCopied)->Arg(1)->Arg(64)->Arg(128);

void BM_QueueTickShared(benchmark::State& state) {
  const model::TelemetryTick tick =
      std::make_shared<const std::vector<model::Telemetry>>(FieldTick(state.range(0)));
  utils::LeakyBuffer<model::SharedTelemetry> queue(kTelemetryBufferCapacity);
  std::vector<model::SharedTelemetry> taken;
  for (auto _ : state) {
    queue.AddEachOf(std::span(*tick), [&tick](const model::Telemetry& sample) {
      return model::SharedTelemetry(tick, &sample);
    });
    queue.TakeAll(taken);
    benchmark::DoNotOptimize(taken.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueueTickShared)->Arg(1)->Arg(64)->Arg(128);

}  // namespace
}  // namespace stintra::ingest
