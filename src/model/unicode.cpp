#include "model/unicode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "model/utf8.h"

namespace stintra::model::unicode {
namespace {

struct CaseRange {
  char32_t lo;
  char32_t hi;
  std::int32_t delta;
  std::uint8_t stride;  // 1: every code point of the range; 2: every other one, from lo
};

constexpr CaseRange kLowerRanges[] = {
#include "model/unicode_tables.inc"
};

static_assert(std::ranges::is_sorted(kLowerRanges, {}, &CaseRange::lo));

}  // namespace

bool IsSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t ToLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const auto* it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), c,
                                    [](char32_t v, const CaseRange& r) { return v < r.lo; });
  if (it == std::begin(kLowerRanges)) return c;
  --it;
  if (c > it->hi || (c - it->lo) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + it->delta);
}

void AppendTrimLower(std::string_view s, std::string& out) {
  const std::size_t start = out.size();
  std::size_t kept = start;  // end of the last non-space unit written
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // the common case: ASCII without decoding
      ++i;
      if (b == ' ' || (b >= '\t' && b <= '\r')) {
        if (out.size() != start) out.push_back(static_cast<char>(b));
        continue;
      }
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      kept = out.size();
      continue;
    }
    const Rune u = DecodeRune(s.substr(i));
    if (!u.valid) {
      out.push_back(s[i]);
      kept = out.size();
    } else if (IsSpace(u.cp)) {
      if (out.size() != start) out.append(s.substr(i, u.len));
    } else {
      AppendRune(ToLower(u.cp), out);
      kept = out.size();
    }
    i += u.len;
  }
  out.resize(kept);
}

std::string TrimLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendTrimLower(s, out);
  return out;
}

}  // namespace stintra::model::unicode
