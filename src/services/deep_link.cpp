#include "services/deep_link.h"

#include <cctype>
#include <utility>

#include "base/log.h"

namespace stintra::services {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in a query "+" is a space. Nothing for a broken escape.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(query && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || std::isalpha(static_cast<unsigned char>(s.front())) == 0) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != lower[i]) return false;
  }
  return true;
}

// The first value of `key` in a query; pairs with broken escapes are skipped.
std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const auto name = Unescape(pair.substr(0, eq), true);
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (name && value && *name == key) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AuthCallback> desktopAuthCallback(std::string_view link) {
  for (char c : link) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  const std::size_t colon = link.find(':');
  if (colon == std::string_view::npos || !ValidScheme(link.substr(0, colon)) ||
      !EqualsLower(link.substr(0, colon), "stintra")) {
    return std::nullopt;
  }
  std::string_view rest = link.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  const std::size_t question = rest.find('?');
  const auto path = Unescape(rest.substr(0, question), false);
  if (authority != "auth" || !path || *path != "/callback" || question == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view query = rest.substr(question + 1);
  auto code = FirstQueryValue(query, "code");
  if (!code || code->empty()) return std::nullopt;
  return AuthCallback{std::move(*code), FirstQueryValue(query, "state")};
}

std::optional<std::string> desktopAuthCallbackCode(std::string_view link) {
  auto callback = desktopAuthCallback(link);
  if (!callback) return std::nullopt;
  return std::move(callback->code);
}

StartupDeepLink resolveDesktopStartupDeepLink(
    const std::vector<std::string>& args,
    const std::function<base::Status(const std::string&)>& forward) {
  if (args.size() != 2 || !desktopAuthCallbackCode(args[1])) return {};
  if (forward(args[1])) return {std::nullopt, true};
  return {args[1], false};
}

void handleDesktopAuthCallback(std::string_view link, const CallbackCodeHandler& handleCallback,
                               WindowManager& windows) {
  const auto callback = desktopAuthCallback(link);
  if (!callback) {
    base::log::Printf("deep link missing code");
    return;
  }
  if (auto handled = handleCallback(*callback); !handled) {
    base::log::Printf("HandleCallback: {}", handled.error().Message());
    return;
  }
  if (auto shown = windows.RestoreAll(); !shown) {
    base::log::Printf("show window after auth callback: {}", shown.error().Message());
  }
}

void handleDesktopLaunchURL(std::string_view url, const CallbackCodeHandler& handleCallback) {
  if (url.empty()) return;
  const auto callback = desktopAuthCallback(url);
  if (!callback) {
    base::log::Printf("deep link missing code");
    return;
  }
  if (auto handled = handleCallback(*callback); !handled) {
    base::log::Printf("HandleCallback: {}", handled.error().Message());
  }
}

}  // namespace stintra::services
