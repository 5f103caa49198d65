#include "model/unicode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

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

struct Unit {
  char32_t cp;
  std::size_t len;  // bytes taken from the input
  bool valid;
};

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Decodes one code point at s[i]; a byte that does not start a well-formed sequence (overlong,
// surrogate, beyond U+10FFFF, truncated) is one invalid unit of one byte.
Unit Decode(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && IsContinuation(at(1))) {
      return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (at(1) & 0x3Fu)), 2, true};
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3) {
      const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
      if (at(1) >= lo && at(1) <= hi && IsContinuation(at(2))) {
        return {
            static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu)),
            3, true};
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4) {
      const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
      if (at(1) >= lo && at(1) <= hi && IsContinuation(at(2)) && IsContinuation(at(3))) {
        return {static_cast<char32_t>(((b0 & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) |
                                      ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu)),
                4, true};
      }
    }
  }
  return {b0, 1, false};
}

void Encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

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
    const Unit u = Decode(s, i);
    if (!u.valid) {
      out.push_back(s[i]);
      kept = out.size();
    } else if (IsSpace(u.cp)) {
      if (out.size() != start) out.append(s.substr(i, u.len));
    } else {
      Encode(ToLower(u.cp), out);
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
