#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace stintra::utils {

// The text of a fixed-size, zero-terminated field: the bytes before the first zero, or the
// whole field when it holds none. Bytes are taken as they are, without character-set
// conversion.
std::string CToGoString(std::span<const char> bytes);
std::string CToGoString(std::span<const std::uint8_t> bytes);

}  // namespace stintra::utils
