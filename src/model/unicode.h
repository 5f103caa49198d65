#pragma once

// Unicode helpers of the track key, without a locale: the same answers on every platform.
// Internal to the model module; exposed for its tests and benchmark.

#include <string>
#include <string_view>

namespace stintra::model::unicode {

// The Unicode White_Space property (what Go's unicode.IsSpace reports), including the
// non-breaking spaces U+00A0, U+2007 and U+202F that C library iswspace leaves out.
bool IsSpace(char32_t c);

// The simple (one code point to one code point) Unicode lower-case mapping.
char32_t ToLower(char32_t c);

// `s` without leading and trailing white space, lower-cased. Bytes that are not valid UTF-8
// are kept as they are and count as non-space.
std::string TrimLower(std::string_view s);

// TrimLower(s) appended to `out`.
void AppendTrimLower(std::string_view s, std::string& out);

}  // namespace stintra::model::unicode
