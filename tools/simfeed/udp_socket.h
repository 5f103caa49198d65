#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace stintra::simfeed {

// An IPv4 address and port, host byte order.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  std::string ToString() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

base::Result<Endpoint> ParseEndpoint(std::string_view address, std::uint16_t port);

struct Datagram {
  Endpoint from;
  std::vector<std::uint8_t> bytes;
};

// A non-blocking IPv4 UDP socket.
class UdpSocket {
 public:
  // Port 0 takes any free port.
  static base::Result<UdpSocket> Bind(const Endpoint& local);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  Endpoint Local() const { return local_; }
  base::Status SendTo(const Endpoint& to, std::span<const std::uint8_t> bytes) const;
  // The next pending datagram, or nothing when none is waiting (after up to `wait`).
  base::Result<std::optional<Datagram>> Receive(base::Duration wait = base::Duration::zero()) const;

 private:
  UdpSocket(int fd, Endpoint local) : fd_(fd), local_(local) {}

  int fd_ = -1;
  Endpoint local_;
};

}  // namespace stintra::simfeed
