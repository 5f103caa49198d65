#pragma once

#include <optional>
#include <string>

namespace stintra::e2e {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 GET to 127.0.0.1:`port` with "Connection: close"; nothing when it fails.
std::optional<HttpAnswer> HttpGet(int port, const std::string& path);

}  // namespace stintra::e2e
