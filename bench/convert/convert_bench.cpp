// Cost of the conversions on the sender's hot paths, per call.
//
// "Value" cases return a new message; "Reused" cases fill one message again and again, as a
// sender that keeps its messages does.

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include "convert/detail.h"
#include "convert/live.h"
#include "convert/motion.h"
#include "convert/session.h"
#include "convert/test_records.h"

namespace stintra::convert {
namespace {

using testing_records::DistinctDriver;
using testing_records::DistinctTelemetry;

// The next sample of a car at speed: motion moves on, a few slow values drift.
model::Telemetry NextSample(const model::Telemetry& prev) {
  model::Telemetry t = prev;
  t.Time += std::chrono::milliseconds(20);
  t.Position.X += 1.2;
  t.EngineRPM += 35;
  t.Fuel -= 0.02;
  t.EngineWaterTemp += 0.6;
  for (auto& w : t.Wheels) {
    w.BrakeTemp += 0.8;
    w.Rotation += 0.5;
    w.Temperature[1] += 0.01;
  }
  return t;
}

model::Session SessionOf(int drivers) {
  model::Session s;
  s.Time = testing_records::SampleTime();
  s.ServerName = "Endurance Server";
  s.ServerIP = {10, 1, 2, 3};
  s.TrackName = "Spa-Francorchamps";
  s.GameType = "rf2_dedicated";
  s.SourceID = "rf2:1234";
  for (int i = 0; i < drivers; ++i)
    s.Drivers.push_back(DistinctDriver(i));
  return s;
}

void BM_MotionValue(benchmark::State& state) {
  const model::Telemetry t = DistinctTelemetry();
  for (auto _ : state)
    benchmark::DoNotOptimize(ToIngestMotion(t));
}
BENCHMARK(BM_MotionValue);

void BM_MotionReused(benchmark::State& state) {
  const model::Telemetry t = DistinctTelemetry();
  ingestv1::MotionFrame frame;
  for (auto _ : state) {
    ToIngestMotion(t, &frame);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_MotionReused);

// A telemetry batch of 64 motion frames built as the sender builds one, on an arena that is reset
// after each batch, or in a batch message that is cleared and refilled; per_frame is the cost of
// one frame.
template <bool kArena>
void BM_MotionBatch(benchmark::State& state) {
  constexpr int kFrames = 64;
  const model::Telemetry t = DistinctTelemetry();
  google::protobuf::Arena arena;
  ingestv1::TelemetrySampleBatch reused;
  for (auto _ : state) {
    auto* batch =
        kArena ? google::protobuf::Arena::CreateMessage<ingestv1::TelemetrySampleBatch>(&arena)
               : &reused;
    batch->Clear();
    for (int i = 0; i < kFrames; ++i) {
      ingestv1::TelemetrySample* sample = batch->add_samples();
      sample->set_driver_id(static_cast<std::uint64_t>(i));
      ToIngestMotion(t, sample->mutable_motion());
    }
    benchmark::DoNotOptimize(batch);
    if (kArena) arena.Reset();
  }
  state.counters["per_frame"] = benchmark::Counter(
      kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MotionBatch<true>)->Name("BM_MotionBatch/arena");
BENCHMARK(BM_MotionBatch<false>)->Name("BM_MotionBatch/reused");

template <bool kServer>
void BM_DetailSnapshotReused(benchmark::State& state) {
  model::Telemetry t = DistinctTelemetry();
  if (kServer) t.DetailProfile = model::TelemetryDetailProfile::kReduced;
  ingestv1::DetailFrame frame;
  for (auto _ : state) {
    ToIngestDetailSnapshotForProfile(t, &frame);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_DetailSnapshotReused<false>)->Name("BM_DetailSnapshotReused/full");
BENCHMARK(BM_DetailSnapshotReused<true>)->Name("BM_DetailSnapshotReused/rf2_server");

void BM_DetailSnapshotValue(benchmark::State& state) {
  const model::Telemetry t = DistinctTelemetry();
  for (auto _ : state)
    benchmark::DoNotOptimize(ToIngestDetailSnapshotForProfile(t));
}
BENCHMARK(BM_DetailSnapshotValue);

template <bool kServer>
void BM_DetailDeltaReused(benchmark::State& state) {
  model::Telemetry prev = DistinctTelemetry();
  if (kServer) prev.DetailProfile = model::TelemetryDetailProfile::kReduced;
  const model::Telemetry cur = NextSample(prev);
  ingestv1::DetailFrame frame;
  for (auto _ : state) {
    ComputeDetailDeltaForProfile(prev, cur, &frame);
    benchmark::DoNotOptimize(DetailFrameEmpty(&frame));
  }
}
BENCHMARK(BM_DetailDeltaReused<false>)->Name("BM_DetailDeltaReused/full");
BENCHMARK(BM_DetailDeltaReused<true>)->Name("BM_DetailDeltaReused/rf2_server");

void BM_DetailDeltaUnchanged(benchmark::State& state) {
  const model::Telemetry t = DistinctTelemetry();
  ingestv1::DetailFrame frame;
  for (auto _ : state) {
    ComputeDetailDelta(t, t, &frame);
    benchmark::DoNotOptimize(DetailFrameEmpty(&frame));
  }
}
BENCHMARK(BM_DetailDeltaUnchanged);

void BM_DetailDeltaValue(benchmark::State& state) {
  const model::Telemetry prev = DistinctTelemetry();
  const model::Telemetry cur = NextSample(prev);
  for (auto _ : state)
    benchmark::DoNotOptimize(ComputeDetailDeltaForProfile(prev, cur));
}
BENCHMARK(BM_DetailDeltaValue);

void BM_SessionValue(benchmark::State& state) {
  const model::Session s = SessionOf(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(ToIngestSession(s));
}
BENCHMARK(BM_SessionValue)->Arg(64);

void BM_SessionReused(benchmark::State& state) {
  const model::Session s = SessionOf(static_cast<int>(state.range(0)));
  ingestv1::Session msg;
  for (auto _ : state) {
    ToIngestSession(s, &msg);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_SessionReused)->Arg(64);

void BM_LiveTable(benchmark::State& state) {
  const model::Session s = SessionOf(static_cast<int>(state.range(0)));
  const base::WallTime now = testing_records::SampleTime();
  for (auto _ : state)
    benchmark::DoNotOptimize(LiveTableFromModel(s, now));
}
BENCHMARK(BM_LiveTable)->Arg(64);

void BM_LiveTelemetry(benchmark::State& state) {
  const model::Telemetry t = DistinctTelemetry();
  for (auto _ : state)
    benchmark::DoNotOptimize(LiveTelemetry(t));
}
BENCHMARK(BM_LiveTelemetry);

}  // namespace
}  // namespace stintra::convert
