#pragma once

#include <chrono>
#include <string>

namespace stintra::base {

using Duration = std::chrono::nanoseconds;
// A point on the monotonic time line: what waits, tickers and intervals measure.
using Instant = std::chrono::steady_clock::time_point;
// A point in wall-clock time: what records carry and the logs print.
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A duration in compact unit form: "0s", "750ms", "1.5s", "2m0s", "1h0m30s".
std::string FormatDuration(Duration d);

}  // namespace stintra::base
