#include "services/auth_http.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "connect/client.h"

namespace stintra::services {
namespace {

constexpr std::size_t kMaxResponseBytes = std::size_t{1} << 20;

struct HttpTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string pathAndQuery;
};

std::optional<HttpTarget> ParseTarget(std::string_view url) {
  HttpTarget t;
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
    t.port = "80";
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
    t.tls = true;
    t.port = "443";
  } else {
    return std::nullopt;
  }
  const std::size_t slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? "" : url.substr(slash);
  rest = rest.substr(0, rest.find('#'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  t.hostHeader = std::string(authority);
  std::string_view host = authority;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(host.substr(1, close - 1));
    host.remove_prefix(close + 1);
    if (!host.empty() && host.front() != ':') return std::nullopt;
    if (!host.empty()) t.port = std::string(host.substr(1));
  } else {
    const std::size_t colon = host.find(':');
    t.host = std::string(host.substr(0, colon));
    if (colon != std::string_view::npos) t.port = std::string(host.substr(colon + 1));
  }
  if (t.host.empty() || t.port.empty() || rest.find_first_of(" \r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  t.pathAndQuery =
      rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return t;
}

std::string BuildRequest(const HttpTarget& t, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: stintra-desktop\r\n"
      "Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      t.pathAndQuery, t.hostHeader, body.size(), body);
}

// Drives one request over `stream` (a socket or a TLS stream) on `io`: connect, (handshake),
// write, read to the end. Asynchronous so that `limit` bounds everything through run_for.
class Exchange {
 public:
  Exchange(asio::io_context& io, HttpTarget target, std::string request)
      : io_(io), target_(std::move(target)), request_(std::move(request)) {}

  template <typename Stream, typename Handshake>
  void Start(Stream& stream, Handshake handshake) {
    resolver_.async_resolve(
        target_.host, target_.port, [this, &stream, handshake](auto ec, auto results) {
          if (ec) return Finish(ec);
          asio::async_connect(stream.lowest_layer(), results,
                              [this, &stream, handshake](auto connectEc, auto) {
                                if (connectEc) return Finish(connectEc);
                                handshake([this, &stream](std::error_code handshakeEc) {
                                  if (handshakeEc) return Finish(handshakeEc);
                                  WriteAndRead(stream);
                                });
                              });
        });
  }

  const std::optional<std::error_code>& Outcome() const { return outcome_; }
  const std::string& Response() const { return response_; }

 private:
  template <typename Stream>
  void WriteAndRead(Stream& stream) {
    asio::async_write(stream, asio::buffer(request_), [this, &stream](auto ec, std::size_t) {
      if (ec) return Finish(ec);
      asio::async_read(stream, asio::dynamic_buffer(response_, kMaxResponseBytes),
                       [this](auto readEc, std::size_t) {
                         // The end of the connection ends the response; TLS peers that close
                         // without a close_notify are common and harmless here.
                         const bool ended = readEc == asio::error::eof ||
                                            readEc == asio::ssl::error::stream_truncated;
                         Finish(ended ? std::error_code() : readEc);
                       });
    });
  }

  void Finish(std::error_code ec) {
    outcome_ = ec;
    io_.stop();
  }

  asio::io_context& io_;
  asio::ip::tcp::resolver resolver_{io_};
  HttpTarget target_;
  std::string request_;
  std::string response_;
  std::optional<std::error_code> outcome_;
};

base::Result<std::string> RunExchange(const HttpTarget& target, std::string request,
                                      base::Duration limit) {
  asio::io_context io;
  Exchange exchange(io, target, std::move(request));
  std::optional<asio::ssl::context> tls;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> tlsStream;
  asio::ip::tcp::socket plain(io);
  if (target.tls) {
    tls.emplace(asio::ssl::context::tls_client);
    std::error_code ec;
    tls->set_default_verify_paths(ec);
    if (!ec) tls->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return base::Fail(base::Errorf("TLS setup: {}", ec.message()));
    tlsStream.emplace(io, *tls);
    tlsStream->set_verify_callback(asio::ssl::host_name_verification(target.host), ec);
    if (ec || SSL_set_tlsext_host_name(tlsStream->native_handle(), target.host.c_str()) != 1) {
      return base::Fail("TLS setup: server name");
    }
    exchange.Start(*tlsStream, [&](auto done) {
      tlsStream->async_handshake(asio::ssl::stream_base::client, done);
    });
  } else {
    exchange.Start(plain, [](auto done) { done(std::error_code()); });
  }
  io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!exchange.Outcome()) return base::Fail("request timed out");
  if (*exchange.Outcome()) return base::Fail(exchange.Outcome()->message());
  return exchange.Response();
}

std::optional<std::size_t> ParseSize(std::string_view text, int base) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::optional<std::string> Dechunk(std::string_view data) {
  std::string out;
  while (true) {
    const std::size_t lineEnd = data.find("\r\n");
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const auto size = ParseSize(data.substr(0, lineEnd), 16);
    if (!size || data.size() < lineEnd + 2 + *size) return std::nullopt;
    if (*size == 0) return out;
    out.append(data.substr(lineEnd + 2, *size));
    data.remove_prefix(std::min(data.size(), lineEnd + 2 + *size + 2));
  }
}

}  // namespace

base::Result<HttpReply> ParseHttpResponse(std::string_view response) {
  const std::size_t headEnd = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.") || response.size() < 12 ||
      headEnd == std::string_view::npos) {
    return base::Fail("malformed HTTP response");
  }
  const auto status = ParseSize(response.substr(9, 3), 10);
  if (!status) return base::Fail("malformed HTTP response");
  HttpReply reply{static_cast<int>(*status), {}};
  std::string_view body = response.substr(headEnd + 4);
  bool chunked = false;
  std::optional<std::size_t> length;
  std::string_view head = response.substr(0, headEnd + 2);
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
  for (std::size_t end; (end = head.find("\r\n")) != std::string_view::npos;
       head.remove_prefix(end + 2)) {
    const std::string_view line = head.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(line.substr(0, colon));
    std::string value = Lower(line.substr(colon + 1));
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "transfer-encoding") chunked = value.find("chunked") != std::string::npos;
    if (name == "content-length") length = ParseSize(value, 10);
  }
  if (chunked) {
    auto decoded = Dechunk(body);
    if (!decoded) return base::Fail("malformed chunked HTTP body");
    reply.body = std::move(*decoded);
  } else if (length) {
    if (body.size() < *length) return base::Fail("HTTP body cut short");
    reply.body = std::string(body.substr(0, *length));
  } else {
    reply.body = std::string(body);
  }
  return reply;
}

base::Result<HttpReply> PostHttpJSON(std::string_view url, std::string_view body,
                                     base::Duration limit) {
  const auto target = ParseTarget(url);
  if (!target) return base::Fail(base::Error::Of(kErrBadRequest, "not an http(s) URL"));
  auto response = RunExchange(*target, BuildRequest(*target, body), limit);
  if (!response) return base::Fail(response.error());
  return ParseHttpResponse(*response);
}

base::Result<HttpReply> NetworkAuthTransport::PostJSON(const std::string& url,
                                                       const std::string& body) {
  return PostHttpJSON(url, body, limit_);
}

base::Result<std::string> NetworkAuthTransport::CallJSON(const std::string& url,
                                                         const std::string& bearerToken,
                                                         const std::string& body) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return base::Fail(base::Error::Of(kErrBadRequest, "not an http(s) URL"));
  }
  connect::ClientOptions options;
  options.cleartext = url.starts_with("http://");
  options.user_agent = "stintra-desktop";
  auto client = connect::Client::New(std::move(options));
  if (!client) return base::Fail(client.error());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit_, base::SystemClock());
  connect::UnaryRequest request;
  request.url = url;
  request.content_type = "application/json";
  request.body = body;
  request.headers = {{"Authorization", "Bearer " + bearerToken}};
  auto response = (*client)->CallUnary(ctx, std::move(request));
  cancel();
  if (!response) return base::Fail(response.error());
  return std::move(response->body);
}

}  // namespace stintra::services
