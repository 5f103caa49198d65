#include "updater/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>
#include <memory>

namespace stintra::updater {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// Any scheme is accepted here; which ones may be fetched is decided by the callers.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

UrlHandle ParseAbsolute(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), kParseFlags) != CURLUE_OK) {
    return nullptr;
  }
  return url;
}

std::optional<std::string> Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string text = Lower(std::string(host));
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text == "localhost") {
    return true;
  }
  std::error_code ec;
  const auto address = asio::ip::make_address(text, ec);
  return !ec && address.is_loopback();
}

bool IsLoopbackURL(std::string_view url) {
  auto parsed = ParseAbsolute(url);
  const auto host = parsed ? Part(parsed.get(), CURLUPART_HOST) : std::nullopt;
  return host && IsLoopbackHost(*host);
}

bool HasScheme(std::string_view text) {
  return ParseAbsolute(text) != nullptr;
}

std::optional<std::string> ResolveReference(std::string_view base, std::string_view reference) {
  auto url = ParseAbsolute(base);
  // With a URL in the handle, setting another one resolves it as a relative reference.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(), kParseFlags) !=
                  CURLUE_OK) {
    return std::nullopt;
  }
  return Part(url.get(), CURLUPART_URL);
}

std::optional<std::string> UrlPath(std::string_view url) {
  auto parsed = ParseAbsolute(url);
  return parsed ? Part(parsed.get(), CURLUPART_PATH) : std::nullopt;
}

std::optional<std::string> Origin(std::string_view url) {
  auto parsed = ParseAbsolute(url);
  if (!parsed) {
    return std::nullopt;
  }
  auto scheme = Part(parsed.get(), CURLUPART_SCHEME);
  auto host = Part(parsed.get(), CURLUPART_HOST);
  auto port = Part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty()) {
    return std::nullopt;
  }
  return Lower(*scheme) + "://" + Lower(*host) + ":" + port.value_or("");
}

base::Status CheckFeedURL(std::string_view url) {
  auto parsed = ParseAbsolute(url);
  const auto scheme = parsed ? Part(parsed.get(), CURLUPART_SCHEME) : std::nullopt;
  const auto host = parsed ? Part(parsed.get(), CURLUPART_HOST) : std::nullopt;
  if (!scheme || !host) {
    return base::Fail(base::Errorf("invalid update feed URL {:?}", url));
  }
  if (Lower(*scheme) == "https" || (Lower(*scheme) == "http" && IsLoopbackHost(*host))) {
    return {};
  }
  return base::Fail(
      base::Errorf("update feed URL {:?} must use https (plain http only to this machine)", url));
}

}  // namespace stintra::updater
