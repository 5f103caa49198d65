#include "convert/vehicle_class.h"

#include <algorithm>
#include <iterator>

#include "model/unicode.h"
#include "model/utf8.h"

namespace stintra::convert {
namespace {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

constexpr CodeRange kLetterOrDigit[] = {
#include "convert/alnum_table.inc"
};

static_assert(std::ranges::is_sorted(kLetterOrDigit, {}, &CodeRange::lo));

// The text without leading and trailing Unicode white space; invalid bytes are not space.
std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const model::Rune r = model::DecodeRune(s.substr(i));
    if (!model::unicode::IsSpace(r.cp)) {
      begin = std::min(begin, i);
      end = i + r.len;
    }
    i += r.len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

LiveVehicleClass Unclassified() {
  return {"unclassified", "Unclassified"};
}

}  // namespace

bool IsLetterOrDigit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const auto* it = std::upper_bound(std::begin(kLetterOrDigit), std::end(kLetterOrDigit), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(kLetterOrDigit) && c <= std::prev(it)->hi;
}

namespace internal {

LiveVehicleClass liveTableVehicleClass(std::string_view vehicle_class) {
  const std::string_view display = TrimSpace(vehicle_class);
  std::string key;
  key.reserve(display.size());
  for (std::size_t i = 0; i < display.size();) {
    const model::Rune r = model::DecodeRune(display.substr(i));
    i += r.len;
    const char32_t lower = model::unicode::ToLower(r.cp);
    if (IsLetterOrDigit(lower)) {
      model::AppendRune(lower, key);
    } else if (!key.empty() && key.back() != '-') {
      // A run of separators gives one dash, and none before the first letter or digit.
      key.push_back('-');
    }
  }
  while (!key.empty() && key.back() == '-') {
    key.pop_back();
  }
  if (key.empty()) return Unclassified();
  return {std::move(key), std::string(display)};
}

}  // namespace internal
}  // namespace stintra::convert
