/*
 * Decodes UTF-8 by hand into code points, and builds the UTF-16 and Latin-1 conversions on that
 * decoder, so all three treat malformed input the same way. The lead byte sets how many
 * continuation bytes follow, and each one adds six bits.
 */
#include "simfeed/text.h"

#include <cstdint>

namespace stintra::simfeed {

std::u32string DecodeUtf8(std::string_view utf8) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<std::uint8_t>(utf8[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    // The masks pick the sequence length: 0xxxxxxx takes 0 extra bytes, 110xxxxx 1, 1110xxxx 2 and
    // 11110xxx 3; any other lead byte is replaced and skipped alone.
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // A truncated sequence yields one replacement and ends decoding; for "a\xC3", i = 1 and 1 + 1
    // >= 2.
    if (i + extra >= utf8.size()) {  // sequence cut short by the end of the text
      out.push_back(kReplacement);
      break;
    }
    bool ok = true;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cont = static_cast<std::uint8_t>(utf8[i + k]);
      // On a bad continuation byte only the lead is consumed, so that byte is read again as a new
      // lead: "\xC3(" gives U+FFFD then '('.
      if ((cont & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cont & 0x3F);
    }
    // Surrogate code points and values above U+10FFFF are rejected just like malformed bytes.
    if (!ok || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

std::u16string ToUtf16(std::string_view utf8) {
  std::u16string out;
  for (char32_t cp : DecodeUtf8(utf8)) {
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // U+1F600 minus 0x10000 is 0xF600; its top ten bits, 0x3D, give 0xD83D and its low ten bits,
      // 0x200, give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

std::string ToLatin1(std::string_view utf8) {
  std::string out;
  for (char32_t cp : DecodeUtf8(utf8)) {
    // U+FFFD produced for bad input is above 0xFF too, so it also comes out as '?'.
    out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
  }
  return out;
}

}  // namespace stintra::simfeed
