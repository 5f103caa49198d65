#pragma once

// Driving a connector's loops from a test: ticks on the manual clock, records off its channels,
// and what the process holds (mappings, threads) once it has stopped.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "model/model.h"

namespace stintra::connectors::testing {

// Lets each of `loops` waiting loops run one tick of `period`.
inline void Tick(base::ManualClock& clock, std::size_t loops, base::Duration period) {
  ASSERT_TRUE(clock.BlockUntilWaiters(loops));
  clock.Advance(period);
}

// The next record, or nothing within ten seconds.
template <typename T>
std::optional<T> Receive(base::Channel<T>& ch) {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock());
  return ch.Recv(ctx);
}

// Lines of /proc/self/maps that map one of the emulator's objects.
inline int MappingsOf(const std::string& suffix) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    n += line.find(suffix) != std::string::npos;
  }
  return n;
}

inline int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      n += e->d_name[0] != '.';
    }
    closedir(d);
  }
  return n;
}

// Polls a condition that another thread makes true, for at most five seconds.
inline bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What a reader saw of a simulator that a writer keeps publishing, torn writes included.
struct TornCount {
  int batches = 0;
  int torn = 0;  // batches that mix two writes: cars of different elapsed times, or one unnamed
};

// Reads up to 300 telemetry batches of `cars` cars (for at most ten seconds) off `connector`
// while its sessions are drained, and counts the batches that mix two writes.
template <typename Connector>
TornCount CountTornBatches(Connector& connector, std::size_t cars) {
  TornCount count;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto telemetry = connector.ListenTelemetry(ctx);
  auto sessions = connector.ListenSession(ctx);
  EXPECT_TRUE(telemetry && sessions);
  if (!telemetry || !sessions) return count;
  std::thread sessionReader([&, s = *sessions] {
    while (s->Recv(ctx)) {
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count.batches < 300 && std::chrono::steady_clock::now() < until) {
    auto batch = Receive(**telemetry);
    EXPECT_TRUE(batch);
    if (!batch) break;
    ++count.batches;
    EXPECT_EQ(batch->size(), cars);
    for (const model::Telemetry& r : *batch) {
      if (std::abs(r.ElapsedTime - batch->front().ElapsedTime) > 1e-6 || r.VehicleName.empty()) {
        ++count.torn;
        break;
      }
    }
  }
  cancel();
  sessionReader.join();
  return count;
}

}  // namespace stintra::connectors::testing
