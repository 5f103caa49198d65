#pragma once

#include <string>
#include <string_view>

namespace stintra::services {

// `s` without leading and trailing Unicode white space (bytes that are not UTF-8 count as text).
std::string TrimSpace(std::string_view s);

// True when nothing but white space is left.
inline bool IsBlank(std::string_view s) {
  return TrimSpace(s).empty();
}

}  // namespace stintra::services
