#include "agent/status_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/log.h"

namespace stintra::agent {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxRequestHead = 8192;
constexpr auto kRequestTimeout = 2s;
constexpr int kAcceptPollMs = 100;  // how soon a stop is noticed

base::Error NotLoopback(std::string_view text) {
  return base::Errorf(
      "status address {:?} is not a loopback address (use 127.0.0.1, ::1 or "
      "localhost with a port)",
      text);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 400:
      return "Bad Request";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

std::string Describe(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

base::Result<LoopbackAddress> ParseLoopbackAddress(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(NotLoopback(text));
  std::string host(text.substr(0, colon));
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return base::Fail(base::Errorf("status address {:?}: invalid port", text));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";

  LoopbackAddress out;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    if ((ntohl(v4.sin_addr.s_addr) >> 24) != 127) return base::Fail(NotLoopback(text));
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&out.addr, &v4, sizeof v4);
    out.len = sizeof v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return base::Fail(NotLoopback(text));
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&out.addr, &v6, sizeof v6);
    out.len = sizeof v6;
  } else {
    return base::Fail(NotLoopback(text));
  }
  return out;
}

base::Result<std::unique_ptr<StatusServer>> StatusServer::Listen(const LoopbackAddress& address,
                                                                 HttpRoute route) {
  Fd fd(::socket(address.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return base::Fail(base::Errorf("status server: socket: {}", strerror(errno)));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return base::Fail(
        base::Errorf("status server: listen on {}: {}", Describe(address.addr), strerror(errno)));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  return std::unique_ptr<StatusServer>(
      new StatusServer(fd.release(), Describe(bound), std::move(route)));
}

StatusServer::StatusServer(int fd, std::string address, HttpRoute route)
    : fd_(fd), address_(std::move(address)), route_(std::move(route)) {}

StatusServer::~StatusServer() {
  Stop();
  ::close(fd_);
}

void StatusServer::Start(const base::Context& ctx) {
  auto [serveCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  tasks_.Go("status server", [this, c = serveCtx] { Serve(c); });
}

void StatusServer::Stop() {
  if (cancel_) cancel_();
  tasks_.Wait();
}

void StatusServer::Serve(const base::Context& ctx) {
  while (!ctx.Done()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kAcceptPollMs) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    Fd owned(client);
    Handle(client, ctx);
  }
}

void StatusServer::Handle(int client, const base::Context& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (ctx.Done() || left.count() <= 0 || head.size() > kMaxRequestHead) return;
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kAcceptPollMs))) <= 0) {
      continue;
    }
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }

  HttpResponse response{400, R"({"error":"bad request"})"};
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 != std::string_view::npos && sp2 != std::string_view::npos &&
      line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    const std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    response = route_(method, target);
  }
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      response.status, StatusText(response.status), response.body.size());
  out += response.body;
  // A blocking write of the small answer, bounded so that a peer that does not read cannot
  // hold the server.
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK);
  const timeval sendLimit{2, 0};
  ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  WriteAll(client, out);
}

}  // namespace stintra::agent
