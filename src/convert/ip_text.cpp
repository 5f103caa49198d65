/*
 * Formats raw address bytes as text. V4Part recognises a 4-byte address or the IPv4 tail of an
 * IPv4-mapped one. IpText and IsUnspecifiedIp both go through it before treating 16 bytes as IPv6,
 * which V6Text compresses.
 */
#include "convert/ip_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace stintra::convert {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The IPv4 part of a 4-byte address or of an IPv4-mapped 16-byte one; empty otherwise.
std::span<const std::uint8_t> V4Part(std::span<const std::uint8_t> a) {
  if (a.size() == 4) return a;
  if (a.size() == 16 && std::ranges::equal(a.first(12), kV4MappedPrefix)) return a.last(4);
  return {};
}

std::string V6Text(std::span<const std::uint8_t> a) {
  std::array<unsigned, 8> groups{};
  // Each group is two bytes read big-endian; callers pass exactly 16 bytes.
  for (std::size_t i = 0; i < groups.size(); ++i)
    groups[i] = (a[2 * i] << 8u) | a[2 * i + 1];

  // The longest run of zero groups (the first of equal ones) becomes "::", but never a single one.
  std::size_t best_start = groups.size();
  // Starting at 1 with a strict > keeps lone zeros and lets the first of equal runs win. For
  // example, 1:0:0:1:0:0:0:1 picks start 4 and length 3, giving 1:0:0:1::1.
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0)
      ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }

  std::string out;
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == best_start) {
      out += "::";
      // Jumps to the run's last group; the loop's increment then moves past it.
      i += best_len - 1;
      continue;
    }
    // Adds a separator only between groups; none is added right after "::".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    fmt::format_to(it, "{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::string IpText(std::span<const std::uint8_t> address) {
  if (const auto v4 = V4Part(address); !v4.empty()) {
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  if (address.size() == 16) return V6Text(address);
  return {};
}

bool IsUnspecifiedIp(std::span<const std::uint8_t> address) {
  const auto zero = [](std::uint8_t b) { return b == 0; };
  if (const auto v4 = V4Part(address); !v4.empty()) return std::ranges::all_of(v4, zero);
  return address.size() == 16 && std::ranges::all_of(address, zero);
}

}  // namespace stintra::convert
