// Cost and size of the telemetry stream for 64 cars sampled at 50 Hz in steady racing.
//
// BM_TelemetryEncode: per sample, what TelemetryClient::Send does on the caller's thread (rate
// control, conversion, detail delta, protobuf, gzip) before handing the envelope to the I/O
// thread. BM_TelemetryClientSend: the same through a real TelemetryClient::Send to the dev
// server on loopback, when it is built.
// BM_WireBytes: bytes per car per second on the wire against the naive baseline of one full
// Telemetry message per sample (gzip per batch as well, and raw).

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "../connectors_iracing/counting_allocator.h"
#include "base/clock.h"
#include "connect/envelope.h"
#include "connect/gzip.h"
#include "connect/testing/dev_server.h"
#include "convert/convert.h"
#include "ingest/telemetry_client.h"

namespace stintra::ingest {
namespace {

namespace ingestv1 = ::stintra::ingest::v1;
namespace pb = ::google::protobuf;

constexpr int kCars = 64;
constexpr auto kSampleEvery = std::chrono::milliseconds(20);  // 50 Hz

// A car lapping a 5 km circuit: speed, inputs and gears follow the lap; temperatures drift.
model::Telemetry CarSample(int car, base::WallTime t0, base::Duration at) {
  const double s = std::chrono::duration<double>(at).count();
  const double phase = s / 100.0 * 2 * std::numbers::pi + car * 0.1;  // ~100 s laps
  const double corner = std::sin(phase * 12);                         // 12 corners a lap
  model::Telemetry x;
  x.Time = t0 + at;
  x.DriverID = static_cast<std::uint64_t>(car + 1);
  x.VehicleName = "Porsche 911 GT3 R";
  const double speed = 55 + 20 * corner;
  x.Position = {800 * std::cos(phase), 3 * std::sin(phase * 3), 800 * std::sin(phase)};
  x.LocalVelocity = {0.3 * corner, 0.01, speed};
  x.LocalAcceleration = {9 * corner, 0.2, corner > 0.7 ? -25.0 : 6.0};
  x.LocalRotation = {0.01, 0.2 * corner, 0.002};
  x.Euler = {phase, 0.01 * corner, 0.005};
  x.Throttle = corner > 0.6 ? 0 : 1;
  x.Brake = corner > 0.7 ? 0.8 : 0;
  x.Steering = 0.3 * corner;
  x.Gear = 3 + static_cast<int>(2 * (1 - corner));
  x.EngineRPM = 6000 + 2000 * std::sin(phase * 40);
  x.EngineMaxRPM = 9000;
  x.EngineWaterTemp = 90 + 0.01 * s;
  x.EngineOilTemp = 100 + 0.01 * s;
  x.EngineTorque = 400 * x.Throttle;
  x.MaxGears = 6;
  x.FrontRideHeight = 0.05 + 0.002 * corner;
  x.RearRideHeight = 0.07 + 0.002 * corner;
  x.FrontDownforce = 2000 + 800 * corner;
  x.RearDownforce = 2600 + 900 * corner;
  x.Drag = 900;
  x.Fuel = 100 - 0.03 * s;
  x.FuelCapacity = 120;
  x.RearBrakeBias = 0.56;
  x.FrontTireCompoundName = "Medium";
  x.RearTireCompoundName = "Medium";
  for (std::size_t w = 0; w < 4; ++w) {
    auto& wh = x.Wheels[w];
    wh.SuspensionDeflection = 0.03 + 0.01 * corner;
    wh.RideHeight = 0.06;
    wh.SuspForce = 4000 + 1500 * corner;
    wh.BrakeTemp = 450 + 150 * corner;
    wh.Rotation = speed / 0.33;
    wh.LateralPatchVel = 0.2 * corner;
    wh.LongitudinalPatchVel = 0.1;
    wh.Camber = -0.05;
    wh.LateralForce = 3000 * corner;
    wh.LongitudinalForce = 1000 * x.Throttle - 3000 * x.Brake;
    wh.TireLoad = 4500 + 1200 * corner;
    wh.GripFract = 0.9;
    wh.Pressure = 175 + 0.05 * s;
    wh.Temperature = {85 + 0.02 * s, 88 + 0.02 * s, 86 + 0.02 * s};
    wh.Wear = 1 - 0.0001 * s;
    wh.TireCarcassTemperature = 80 + 0.01 * s;
  }
  x.LapNumber = 3 + static_cast<int>(s / 100);
  x.ElapsedTime = 300 + s;
  x.CurrentSector = 1 + static_cast<int>(std::fmod(s, 100) / 34);
  return x;
}

// The samples of one telemetry tick for every car, in arrival order: those whose 20 ms grid
// time falls in [tick * 33 ms, (tick + 1) * 33 ms).
std::vector<model::Telemetry> Tick(base::WallTime t0, int tick) {
  std::vector<model::Telemetry> out;
  const long from = tick * 33L, to = (tick + 1) * 33L;
  for (long k = (from + 19) / 20; k * 20 < to; ++k) {
    for (int car = 0; car < kCars; ++car)
      out.push_back(CarSample(car, t0, kSampleEvery * k));
  }
  return out;
}

// The dev server next to this source tree.
std::string DevServerScript() {
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  const auto script = root / "tools/dev-cloud/dist/server.js";
  return std::filesystem::exists(script) ? script.string() : std::string();
}

// Copies every present field of `src` to the field of the same name and kind in `dst`
// (sub-messages by name too): a motion frame plus a detail snapshot fill a full Telemetry.
void CopyByName(const pb::Message& src, pb::Message* dst) {
  const pb::Reflection* sr = src.GetReflection();
  const pb::Reflection* dr = dst->GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  sr->ListFields(src, &fields);
  for (const auto* f : fields) {
    const auto* g = dst->GetDescriptor()->FindFieldByName(f->name());
    if (g == nullptr || g->cpp_type() != f->cpp_type() || g->is_repeated() != f->is_repeated())
      continue;
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < sr->FieldSize(src, f); ++i)
          CopyByName(sr->GetRepeatedMessage(src, f, i), dr->AddMessage(dst, g));
      } else {
        CopyByName(sr->GetMessage(src, f), dr->MutableMessage(dst, g));
      }
      continue;
    }
#define STINTRA_COPY(T, Get, Set, GetR, Add)        \
  if (f->is_repeated()) {                           \
    for (int i = 0; i < sr->FieldSize(src, f); ++i) \
      dr->Add(dst, g, sr->GetR(src, f, i));         \
  } else {                                          \
    dr->Set(dst, g, sr->Get(src, f));               \
  }
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        STINTRA_COPY(double, GetDouble, SetDouble, GetRepeatedDouble, AddDouble) break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        STINTRA_COPY(float, GetFloat, SetFloat, GetRepeatedFloat, AddFloat) break;
      case pb::FieldDescriptor::CPPTYPE_INT32:
        STINTRA_COPY(int32, GetInt32, SetInt32, GetRepeatedInt32, AddInt32) break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        STINTRA_COPY(uint32, GetUInt32, SetUInt32, GetRepeatedUInt32, AddUInt32) break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        STINTRA_COPY(int64, GetInt64, SetInt64, GetRepeatedInt64, AddInt64) break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        STINTRA_COPY(uint64, GetUInt64, SetUInt64, GetRepeatedUInt64, AddUInt64) break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        STINTRA_COPY(bool, GetBool, SetBool, GetRepeatedBool, AddBool) break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        STINTRA_COPY(string, GetString, SetString, GetRepeatedString, AddString) break;
      default:
        break;
    }
#undef STINTRA_COPY
  }
}

ingestv1::Telemetry FullTelemetry(const model::Telemetry& t) {
  ingestv1::Telemetry out;
  CopyByName(convert::ToIngestMotion(t), &out);
  CopyByName(convert::ToIngestDetailSnapshot(t), &out);
  out.set_driver_id(t.DriverID);
  return out;
}

void BM_TelemetryEncode(benchmark::State& state) {
  const base::WallTime t0 = base::SystemClock().Now();
  constexpr int kTicks = 600;  // 20 s of racing
  std::vector<std::vector<model::Telemetry>> ticks;
  for (int i = 0; i < kTicks; ++i)
    ticks.push_back(Tick(t0, i));
  TelemetryClient client(nullptr, "http://unused", "key");
  connect::GzipCompressor gzip;
  // As the client's Send builds it: on an arena emptied before each batch.
  google::protobuf::Arena arena;
  std::string wire;
  std::string out;
  std::int64_t samples = 0;
  int i = 0;
  const std::uint64_t allocationsBefore = bench::allocations.load();
  for (auto _ : state) {
    const auto& tick = ticks[static_cast<std::size_t>(i++ % kTicks)];
    arena.Reset();
    auto* batch = google::protobuf::Arena::CreateMessage<ingestv1::TelemetrySampleBatch>(&arena);
    client.BuildBatch(tick, batch);
    wire.clear();
    batch->AppendToString(&wire);
    out.assign(connect::kEnvelopeHeaderSize, '\0');
    (void)gzip.Compress(wire, &out);
    benchmark::DoNotOptimize(out.data());
    samples += static_cast<std::int64_t>(tick.size());
  }
  state.SetItemsProcessed(samples);
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Heap allocations per tick of the whole field: what is left once the arena has grown.
  state.counters["allocs_per_tick"] =
      static_cast<double>(bench::allocations.load() - allocationsBefore) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_TelemetryEncode)->Unit(benchmark::kMicrosecond);

// The gzip of one tick's batch, in stream order, at the compressor level of the argument: the
// time per batch and the compressed share of its bytes, to choose the level.
void BM_TelemetryGzipLevel(benchmark::State& state) {
  const base::WallTime t0 = base::SystemClock().Now();
  constexpr int kTicks = 600;
  TelemetryClient client(nullptr, "http://unused", "key");
  ingestv1::TelemetrySampleBatch batch;
  std::vector<std::string> wires;
  for (int i = 0; i < kTicks; ++i) {
    client.BuildBatch(Tick(t0, i), &batch);
    wires.push_back(batch.SerializeAsString());
  }
  connect::GzipCompressor gzip(static_cast<int>(state.range(0)));
  std::string out;
  std::size_t in = 0;
  std::size_t packed = 0;
  int i = 0;
  for (auto _ : state) {
    const std::string& wire = wires[static_cast<std::size_t>(i++ % kTicks)];
    out.clear();
    (void)gzip.Compress(wire, &out);
    benchmark::DoNotOptimize(out.data());
    in += wire.size();
    packed += out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(in));
  state.counters["compressed_share"] = static_cast<double>(packed) / static_cast<double>(in);
}
BENCHMARK(BM_TelemetryGzipLevel)->DenseRange(1, 9, 1)->Unit(benchmark::kMicrosecond);

void BM_TelemetryClientSend(benchmark::State& state) {
  const std::string script = DevServerScript();
  if (script.empty()) {
    state.SkipWithError("ingest dev server not built");
    return;
  }
  std::string why;
  auto server = connect::testing::DevServer::Start({"--api-key", "bench"}, &why, script);
  if (!server) {
    state.SkipWithError(why.c_str());
    return;
  }
  connect::ClientOptions options;
  options.cleartext = true;
  auto http = connect::Client::New(options);
  TelemetryClient client(*http, "http://" + server->Endpoint(), "bench");
  StreamContext sctx;
  sctx.metadata = {{"x-server-name", "Bench"}, {"x-protocol-version", "1"}};
  (void)client.Connect(sctx);
  const base::WallTime t0 = base::SystemClock().Now();
  constexpr int kTicks = 600;
  std::vector<std::vector<model::Telemetry>> ticks;
  for (int i = 0; i < kTicks; ++i)
    ticks.push_back(Tick(t0, i));
  std::int64_t samples = 0;
  int i = 0;
  for (auto _ : state) {
    const auto& tick = ticks[static_cast<std::size_t>(i++ % kTicks)];
    if (auto st = client.Send(tick); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    samples += static_cast<std::int64_t>(tick.size());
  }
  state.SetItemsProcessed(samples);
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  (void)client.DrainError();
}
BENCHMARK(BM_TelemetryClientSend)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Steady racing for 60 s of sample time; counters are bytes per car per second.
void BM_WireBytes(benchmark::State& state) {
  const base::WallTime t0 = base::SystemClock().Now();
  constexpr int kTicks = 60'000 / 33;
  double ours = 0, naiveGzip = 0, naiveRaw = 0;
  for (auto _ : state) {
    TelemetryClient client(nullptr, "http://unused", "key");
    connect::GzipCompressor gzip;
    ingestv1::TelemetrySampleBatch batch;
    std::size_t oursBytes = 0, gzipBytes = 0, rawBytes = 0;
    std::string wire, out;
    for (int i = 0; i < kTicks; ++i) {
      const auto tick = Tick(t0, i);
      client.BuildBatch(tick, &batch);
      wire.clear();
      batch.AppendToString(&wire);
      out.clear();
      (void)gzip.Compress(wire, &out);
      oursBytes += connect::kEnvelopeHeaderSize + out.size();

      // The naive stream: one full Telemetry message per sample, batched per tick.
      std::string naive;
      for (const auto& t : tick) {
        std::string one = FullTelemetry(t).SerializeAsString();
        rawBytes += connect::kEnvelopeHeaderSize + one.size();
        naive += one;
      }
      out.clear();
      (void)gzip.Compress(naive, &out);
      gzipBytes += connect::kEnvelopeHeaderSize + out.size();
    }
    const double carSeconds = kCars * kTicks * 0.033;
    ours = static_cast<double>(oursBytes) / carSeconds;
    naiveGzip = static_cast<double>(gzipBytes) / carSeconds;
    naiveRaw = static_cast<double>(rawBytes) / carSeconds;
  }
  state.counters["ours_B_per_car_s"] = ours;
  state.counters["naive_gzip_B_per_car_s"] = naiveGzip;
  state.counters["naive_raw_B_per_car_s"] = naiveRaw;
  state.counters["ratio_vs_naive_gzip"] = ours / naiveGzip;
}
BENCHMARK(BM_WireBytes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace stintra::ingest
