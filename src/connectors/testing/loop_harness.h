#pragma once

// Driving a connector's loops from a test: ticks on the manual clock, records off its channels,
// and what the process holds (mappings, threads) once it has stopped.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"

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

}  // namespace stintra::connectors::testing
