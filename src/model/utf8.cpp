#include "model/utf8.h"

namespace stintra::model {
namespace {

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

constexpr Rune kInvalid{kReplacementChar, 1, false};

}  // namespace

Rune DecodeRune(std::string_view s) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (s.size() >= 2 && IsContinuation(at(1))) {
      return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (at(1) & 0x3Fu)), 2, true};
    }
    return kInvalid;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 needs A0.. to rule out overlong forms; ED stops at 9F to rule out surrogates.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (s.size() >= 3 && at(1) >= lo && at(1) <= hi && IsContinuation(at(2))) {
      return {
          static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu)), 3,
          true};
    }
    return kInvalid;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90.. (overlong); F4 stops at 8F (U+10FFFF).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() >= 4 && at(1) >= lo && at(1) <= hi && IsContinuation(at(2)) &&
        IsContinuation(at(3))) {
      return {static_cast<char32_t>(((b0 & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) |
                                    ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu)),
              4, true};
    }
  }
  return kInvalid;
}

void AppendRune(char32_t c, std::string& out) {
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

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

}  // namespace stintra::model
