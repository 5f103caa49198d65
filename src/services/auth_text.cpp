#include "services/auth_text.h"

#include <algorithm>
#include <cstddef>

#include "model/unicode.h"
#include "model/utf8.h"

namespace stintra::services {

std::string TrimSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const model::Rune rune = model::DecodeRune(s.substr(i));
    const bool space = rune.valid && model::unicode::IsSpace(rune.cp);
    if (!space) {
      begin = std::min(begin, i);
      end = i + rune.len;
    }
    i += rune.len;
  }
  return begin < end ? std::string(s.substr(begin, end - begin)) : std::string();
}

}  // namespace stintra::services
