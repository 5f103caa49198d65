#pragma once

// The sign-in's calls to the web site and the cloud API, behind one small interface so that the
// sign-in can be tested against fakes, and its HTTP/1.1 client for the web site's pages.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace stintra::services {

// A request that could not be built (a URL that is not http:// or https://, say).
inline constexpr base::ErrorKind kErrBadRequest{"bad request"};

struct HttpReply {
  int status = 0;
  std::string body;
};

class AuthTransport {
 public:
  virtual ~AuthTransport() = default;
  // POSTs `body` with "Content-Type: application/json" to a page of the web site. Any status is
  // a reply; only a request that cannot be built or sent, or an unreadable answer, is an error.
  virtual base::Result<HttpReply> PostJSON(const std::string& url, const std::string& body) = 0;
  // One Connect unary call with the JSON codec and "Authorization: Bearer <bearerToken>": the
  // response message, or the Connect or transport error.
  virtual base::Result<std::string> CallJSON(const std::string& url, const std::string& bearerToken,
                                             const std::string& body) = 0;
};

// The real calls: HTTP/1.1 (TLS for https://) for the web site, the Connect client for the API
// (cleartext HTTP/2 for http://, TLS 1.3 for https://). Each call is bounded by `limit`.
class NetworkAuthTransport final : public AuthTransport {
 public:
  explicit NetworkAuthTransport(base::Duration limit) : limit_(limit) {}

  base::Result<HttpReply> PostJSON(const std::string& url, const std::string& body) override;
  base::Result<std::string> CallJSON(const std::string& url, const std::string& bearerToken,
                                     const std::string& body) override;

 private:
  const base::Duration limit_;
};

// One HTTP/1.1 POST of a JSON body ("Connection: close"), over TLS with the system's
// verification for https://. The whole exchange must finish within `limit`.
base::Result<HttpReply> PostHttpJSON(std::string_view url, std::string_view body,
                                     base::Duration limit);

// The status and body of a complete HTTP/1.1 response (Content-Length, chunked, or up to the
// end of the connection).
base::Result<HttpReply> ParseHttpResponse(std::string_view response);

}  // namespace stintra::services
