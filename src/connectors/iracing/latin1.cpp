/*
 * Returns valid UTF-8 unchanged; otherwise each byte is taken as a Latin-1 code point and encoded,
 * so bytes 0x80–0xFF become two UTF-8 bytes.
 */
#include "connectors/iracing/latin1.h"

#include <cstddef>
#include <cstdint>

#include "model/utf8.h"

namespace stintra::connectors::iracing {

std::string Latin1ToUtf8IfInvalid(std::string_view text) {
  if (model::IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    model::AppendRune(static_cast<std::uint8_t>(c), out);  // Latin-1 bytes are code points
  }
  return out;
}

}  // namespace stintra::connectors::iracing
