#pragma once

// UTF-8 handling for text headed into protobuf string fields. Those must hold valid UTF-8: a
// peer rejects a message (and with it the whole batch) that carries anything else, and the model
// cannot promise that every simulator's bytes are clean.

#include <cstddef>
#include <string>
#include <string_view>

namespace stintra::convert {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t cp;
  std::size_t len;  // bytes taken from the input
};

// The code point at the start of the non-empty `s`. A byte that does not start a well-formed
// sequence (stray continuation, overlong form, surrogate, beyond U+10FFFF, truncated) decodes as
// U+FFFD of length 1.
Rune DecodeRune(std::string_view s);

void AppendRune(char32_t c, std::string* out);

bool IsValidUtf8(std::string_view s);

// `*out` = `s` when it is valid UTF-8; otherwise `s` with every byte that does not start a
// well-formed sequence replaced by U+FFFD. Reuses the capacity of `*out`.
void AssignText(std::string_view s, std::string* out);

}  // namespace stintra::convert
