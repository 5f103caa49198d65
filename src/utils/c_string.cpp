#include "utils/c_string.h"

#include <algorithm>

namespace stintra::utils {

std::string CToGoString(std::span<const char> bytes) {
  return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), '\0'));
}

std::string CToGoString(std::span<const std::uint8_t> bytes) {
  return CToGoString(std::span(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace stintra::utils
