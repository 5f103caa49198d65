#pragma once

// From the emulator's write of a sample to the ingest service's receipt of its motion frame.

#include <cstddef>
#include <string>
#include <vector>

namespace stintra::bench {

// Wall-clock milliseconds of each write of `stream` in a simfeed stamps file, in order.
std::vector<double> ReadWriteTimes(const std::string& path, const std::string& stream);

// For each motion frame (read by the agent at `readAtMs`, received at `receivedAtMs`): its
// receipt less the time of the last write at or before the read, the write the read saw.
// Frames read before the first write are left out.
struct MotionFrameTimes {
  double readAtMs = 0;
  double receivedAtMs = 0;
};
std::vector<double> WriteToReceiptMs(const std::vector<double>& writesMs,
                                     const std::vector<MotionFrameTimes>& frames);

struct Spread {
  std::size_t count = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};
Spread Summarize(std::vector<double> values);

}  // namespace stintra::bench
