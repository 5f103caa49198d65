#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace stintra::updater {

// Bounds of one GET.
struct GetLimits {
  base::Duration timeout{};    // the whole transfer; zero = no limit besides the context
  std::uint64_t maxBytes = 0;  // the body; zero = no limit
};

// Receives a response body piece by piece; an error stops the transfer.
using BodySink = std::function<base::Status(std::string_view chunk)>;

// The HTTP client of the feed requests and package downloads, an interface so tests and other
// hosts can replace the transport. Get may run on several threads at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // GETs `url` without following redirects and returns the response's status code. The body
  // reaches `sink` only with status 200. A transfer that fails, is cut short, exceeds `limits`
  // or is cancelled through `ctx` is an error.
  virtual base::Result<int> Get(const base::Context& ctx, const std::string& url,
                                const GetLimits& limits, const BodySink& sink) = 0;
};

// HTTP/1.1 and HTTP/2 over libcurl, http and https only. A cancelled context ends a transfer at
// once, not at libcurl's next progress call.
std::shared_ptr<HttpClient> NewCurlHttpClient();

}  // namespace stintra::updater
