// The AC server connector's work per datagram (decode and absorb) and per emit tick.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "../connectors_iracing/counting_allocator.h"
#include "connectors/acsp/messages.h"
#include "connectors/acsp/records.h"
#include "connectors/acsp/state.h"

namespace stintra::connectors::acsp {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
void Put(Bytes& b, T v) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  for (const std::uint8_t byte : raw)
    b.push_back(byte);
}
void Wide(Bytes& b, std::string_view s) {
  b.push_back(static_cast<std::uint8_t>(s.size()));
  for (char c : s)
    Put<std::uint32_t>(b, static_cast<unsigned char>(c));
}
void Narrow(Bytes& b, std::string_view s) {
  b.push_back(static_cast<std::uint8_t>(s.size()));
  for (const char c : s)
    b.push_back(static_cast<std::uint8_t>(c));
}

Bytes CarUpdateDatagram(std::uint8_t car) {
  Bytes b{53, car};
  for (float f : {1.5F, 2.5F, 3.5F, 10.0F, 0.1F, 20.0F})
    Put(b, f);
  b.push_back(4);
  Put<std::uint16_t>(b, 7200);
  Put(b, 0.42F);
  return b;
}

Bytes SessionDatagram(std::uint8_t id) {
  Bytes b{id, 4, 2, 2, 3};
  Wide(b, "Club Racing Sunday Cup");
  Narrow(b, "ks_nordschleife");
  Narrow(b, "endurance");
  Narrow(b, "Race");
  b.push_back(3);
  Put<std::uint16_t>(b, 0);
  Put<std::uint16_t>(b, 12);
  Put<std::uint16_t>(b, 60);
  b.push_back(21);
  b.push_back(30);
  Narrow(b, "3_clear");
  Put<std::int32_t>(b, 120000);
  return b;
}

Bytes LapDatagram(int entries) {
  Bytes b{73, 3};
  Put<std::uint32_t>(b, 91234);
  b.push_back(0);
  b.push_back(static_cast<std::uint8_t>(entries));
  for (int i = 0; i < entries; ++i) {
    b.push_back(static_cast<std::uint8_t>(i));
    Put<std::uint32_t>(b, 90000 + static_cast<std::uint32_t>(i) * 100);
    Put<std::uint16_t>(b, 5);
    b.push_back(0);
  }
  Put(b, 0.98F);
  return b;
}

Bytes ConnectionDatagram(std::uint8_t car) {
  Bytes b{51};
  Wide(b, "Driver Name");
  Wide(b, "76561198000000001");
  b.push_back(car);
  Narrow(b, "ks_porsche_911_gt3_r_2016");
  Narrow(b, "skin_01");
  return b;
}

void Decoding(benchmark::State& state, const Bytes& datagram) {
  const std::uint64_t before = bench::allocations.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(Decode(datagram));
  state.counters["allocs/datagram"] = benchmark::Counter(
      static_cast<double>(bench::allocations.load() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeCarUpdate(benchmark::State& state) {
  Decoding(state, CarUpdateDatagram(7));
}
BENCHMARK(BM_DecodeCarUpdate);

void BM_DecodeSessionInfo(benchmark::State& state) {
  Decoding(state, SessionDatagram(59));
}
BENCHMARK(BM_DecodeSessionInfo);

void BM_DecodeLapCompleted(benchmark::State& state) {
  Decoding(state, LapDatagram(24));
}
BENCHMARK(BM_DecodeLapCompleted);

// What the receive loop does with each car update.
void BM_DecodeAndAbsorbCarUpdate(benchmark::State& state) {
  ServerState server;
  const Bytes datagram = CarUpdateDatagram(7);
  const std::uint64_t before = bench::allocations.load();
  for (auto _ : state)
    server.Absorb(*Decode(datagram));
  state.counters["allocs/datagram"] = benchmark::Counter(
      static_cast<double>(bench::allocations.load() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndAbsorbCarUpdate);

// One emit tick of each loop with a full grid of 24 cars.
void BM_EmitTick(benchmark::State& state) {
  ServerState server;
  server.Absorb(*Decode(SessionDatagram(50)));
  for (std::uint8_t car = 0; car < 24; ++car) {
    server.Absorb(*Decode(ConnectionDatagram(car)));
    server.Absorb(*Decode(CarUpdateDatagram(car)));
  }
  server.Absorb(*Decode(LapDatagram(24)));
  auto snapshot = std::make_unique<ServerSnapshot>();
  for (auto _ : state) {
    server.Snapshot(*snapshot);
    TelemetryBatch batch;
    TelemetryRecords(*snapshot, "ac_dedicated", {}, batch);
    benchmark::DoNotOptimize(batch);
    benchmark::DoNotOptimize(SessionRecord(*snapshot, "ac_dedicated", {}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitTick);

}  // namespace
}  // namespace stintra::connectors::acsp
