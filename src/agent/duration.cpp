#include "agent/duration.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

namespace stintra::agent {

namespace {

struct Unit {
  std::string_view name;
  double ns;
};

// Longest names first so that "ms" is not read as "m".
constexpr std::array<Unit, 6> kUnits{
    {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}}};

}  // namespace

base::Result<base::Duration> ParseDuration(std::string_view text) {
  const auto invalid = [&] {
    return base::Fail(base::Errorf("invalid duration {:?} (want e.g. 100ms, 1.5s, 1m30s)", text));
  };
  if (text == "0") return base::Duration::zero();
  if (text.empty()) return invalid();
  double total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    double value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || !std::isfinite(value) || value < 0 || rest.front() == '+' ||
        rest.front() == '-') {
      return invalid();
    }
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (rest.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return invalid();
    rest.remove_prefix(unit->name.size());
    total += value * unit->ns;
  }
  if (total > 1e18) return invalid();  // beyond any sensible setting, and near int64's end
  return base::Duration(static_cast<std::int64_t>(std::llround(total)));
}

}  // namespace stintra::agent
