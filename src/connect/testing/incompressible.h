#pragma once

// Test support: a protobuf message that gzip cannot shrink, for filling stream windows and
// queues with a known number of bytes.

#include <cstddef>
#include <random>
#include <string>

namespace stintra::connect::testing {

// One unknown length-delimited field (number 1000) of `length` random bytes: valid for any
// message type, skipped by the server, and as long on the wire as it is here.
inline std::string IncompressibleMessage(std::size_t length) {
  std::string message = {'\xc2', '\x3e'};
  for (std::size_t v = length; v != 0; v >>= 7) {
    message += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
  }
  std::mt19937 random(11);
  for (std::size_t i = 0; i < length; ++i) {
    message += static_cast<char>(random());
  }
  return message;
}

}  // namespace stintra::connect::testing
