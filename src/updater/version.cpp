#include "updater/version.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace stintra::updater {

namespace {

// Views into the text it was parsed from.
struct SemVer {
  std::string_view major, minor, patch;  // decimal digits, no leading zeros
  std::vector<std::string_view> prerelease;
};

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsNumber(std::string_view s) {
  return IsDigits(s) && (s.size() == 1 || s[0] != '0');
}

bool IsIdentifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The parts of `s` between dots; an empty text is one empty part.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) {
      return parts;
    }
    s.remove_prefix(dot + 1);
  }
}

// Splits dot-separated identifiers; none may be empty or hold other characters.
std::optional<std::vector<std::string_view>> Identifiers(std::string_view s) {
  auto ids = SplitDots(s);
  const bool valid = std::all_of(ids.begin(), ids.end(), [](std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), IsIdentifierChar);
  });
  return valid ? std::optional(std::move(ids)) : std::nullopt;
}

// Parses MAJOR[.MINOR[.PATCH[-PRERELEASE][+BUILD]]]; the short forms take neither a
// pre-release nor build metadata.
std::optional<SemVer> Parse(std::string_view text) {
  const auto suffixAt = text.find_first_of("-+");
  const auto numbers = SplitDots(text.substr(0, suffixAt));
  const auto suffix = suffixAt == std::string_view::npos ? std::string_view{} : text.substr(suffixAt);
  if (numbers.size() > 3 || !std::all_of(numbers.begin(), numbers.end(), IsNumber)) {
    return std::nullopt;
  }
  if (numbers.size() < 3 && !suffix.empty()) {
    return std::nullopt;
  }
  SemVer v{numbers[0], numbers.size() > 1 ? numbers[1] : "0", numbers.size() > 2 ? numbers[2] : "0",
           {}};
  const auto plus = suffix.find('+');
  if (plus != std::string_view::npos && !Identifiers(suffix.substr(plus + 1))) {
    return std::nullopt;
  }
  const auto pre = suffix.substr(0, plus);
  if (!pre.empty()) {
    auto ids = Identifiers(pre.substr(1));
    // Numeric identifiers take no leading zeros.
    if (!ids || std::any_of(ids->begin(), ids->end(),
                            [](std::string_view id) { return IsDigits(id) && !IsNumber(id); })) {
      return std::nullopt;
    }
    v.prerelease = std::move(*ids);
  }
  return v;
}

// Compares decimal numbers of any length without converting them.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return a.size() < b.size() ? -1 : 1;
  }
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int CompareIdentifier(std::string_view a, std::string_view b) {
  const bool aNum = IsDigits(a);
  const bool bNum = IsDigits(b);
  if (aNum && bNum) {
    return CompareNumbers(a, b);
  }
  if (aNum != bNum) {
    return aNum ? -1 : 1;  // numeric identifiers order below alphanumeric ones
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePrerelease(const std::vector<std::string_view>& a,
                      const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) {
    // A release orders above any of its pre-releases.
    return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  }
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const int c = CompareIdentifier(a[i], b[i]); c != 0) {
      return c;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const auto va = Parse(a);
  const auto vb = Parse(b);
  if (!va || !vb) {
    return va.has_value() == vb.has_value() ? 0 : (va ? 1 : -1);
  }
  for (const auto& [x, y] :
       {std::pair{va->major, vb->major}, std::pair{va->minor, vb->minor},
        std::pair{va->patch, vb->patch}}) {
    if (const int c = CompareNumbers(x, y); c != 0) {
      return c;
    }
  }
  return ComparePrerelease(va->prerelease, vb->prerelease);
}

bool IsNewer(std::string_view current, std::string_view candidate) {
  if (current.empty() || current == "dev") {
    return true;
  }
  return CompareVersions(candidate, current) > 0;
}

}  // namespace stintra::updater
