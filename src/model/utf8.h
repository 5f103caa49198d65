#pragma once

// UTF-8 decoding and encoding shared by everything that handles simulator text: the simulators'
// bytes are not always valid UTF-8, and protobuf string fields must be.

#include <cstddef>
#include <string>
#include <string_view>

namespace stintra::model {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t cp;
  std::size_t len;  // bytes taken from the input
  bool valid;
};

// The code point at the start of the non-empty `s`. A byte that does not start a well-formed
// sequence (stray continuation, overlong form, surrogate, beyond U+10FFFF, truncated) decodes as
// an invalid U+FFFD of length 1.
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 form of the code point `c`.
void AppendRune(char32_t c, std::string& out);

bool IsValidUtf8(std::string_view s);

}  // namespace stintra::model
