#include "base/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

namespace stintra::base {
namespace {

// Writes `value` / 10^`digits` without trailing zeros in the fraction ("1.5", "2").
std::string FixedPoint(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = fmt::format("{}", value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction != 0) {
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Negating the most negative value is undefined; go through the unsigned range instead.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1'000'000) {
    out = FixedPoint(u, 3) + "µs";
  } else if (u < 1'000'000'000) {
    out = FixedPoint(u, 6) + "ms";
  } else {
    const std::uint64_t hours = u / 3'600'000'000'000ULL;
    u %= 3'600'000'000'000ULL;
    const std::uint64_t minutes = u / 60'000'000'000ULL;
    u %= 60'000'000'000ULL;
    const std::string seconds = FixedPoint(u, 9) + "s";
    if (hours > 0) {
      out = fmt::format("{}h{}m{}", hours, minutes, seconds);
    } else if (minutes > 0) {
      out = fmt::format("{}m{}", minutes, seconds);
    } else {
      out = seconds;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace stintra::base
