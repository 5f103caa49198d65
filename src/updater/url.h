#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::updater {

// URL handling for the feed and its packages, on libcurl's URL parser (RFC 3986).

// True when `text` parses as an absolute URL with a scheme of any kind.
bool HasScheme(std::string_view text);

// `reference` resolved against `base` as a relative reference; nothing when either does not
// parse.
std::optional<std::string> ResolveReference(std::string_view base, std::string_view reference);

// The path of an absolute URL, as written (not decoded); nothing when it does not parse.
std::optional<std::string> UrlPath(std::string_view url);

// "scheme://host:port" in lower case with the scheme's default port filled in, so two URLs of
// one origin compare equal; nothing when `url` does not parse.
std::optional<std::string> Origin(std::string_view url);

// True when `host` is this machine by its address: "localhost", an IPv4 address in 127.0.0.0/8
// or the IPv6 loopback, bracketed or not. Nothing is resolved, so a name that merely starts like
// an address ("127.evil.example") is not this machine.
bool IsLoopbackHost(std::string_view host);

// True when `url` parses and its host is this machine (IsLoopbackHost).
bool IsLoopbackURL(std::string_view url);

// A feed is code we will run: only https, or plain http to this machine (a development feed).
base::Status CheckFeedURL(std::string_view url);

}  // namespace stintra::updater
