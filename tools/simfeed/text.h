#pragma once

// Conversions of the model's UTF-8 texts into the encodings the simulators publish.

#include <string>
#include <string_view>

namespace stintra::simfeed {

// Invalid UTF-8 sequences become U+FFFD.
std::u32string DecodeUtf8(std::string_view utf8);
std::u16string ToUtf16(std::string_view utf8);
// Code points above U+00FF become '?': what a simulator writing its Windows code page does with
// a name it cannot represent.
std::string ToLatin1(std::string_view utf8);

}  // namespace stintra::simfeed
