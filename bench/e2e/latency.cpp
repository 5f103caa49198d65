#include "latency.h"

#include <algorithm>
#include <cmath>

#include "simfeed/feed.h"

namespace stintra::bench {

std::vector<double> ReadWriteTimes(const std::string& path, const std::string& stream) {
  std::vector<double> out;
  for (const simfeed::StampLine& line : simfeed::ReadStamps(path)) {
    if (line.stream == stream) out.push_back(static_cast<double>(line.wall_ns) / 1e6);
  }
  std::ranges::sort(out);
  return out;
}

std::vector<double> WriteToReceiptMs(const std::vector<double>& writesMs,
                                     const std::vector<MotionFrameTimes>& frames) {
  std::vector<double> out;
  out.reserve(frames.size());
  for (const MotionFrameTimes& f : frames) {
    const auto after = std::ranges::upper_bound(writesMs, f.readAtMs);
    if (after == writesMs.begin()) continue;
    out.push_back(f.receivedAtMs - *std::prev(after));
  }
  return out;
}

Spread Summarize(std::vector<double> values) {
  if (values.empty()) return {};
  std::ranges::sort(values);
  auto rank = [&](double p) {
    const auto i =
        static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(i, 1, values.size()) - 1];
  };
  return {values.size(), rank(50), rank(99), values.back()};
}

}  // namespace stintra::bench
