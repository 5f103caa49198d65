#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace stintra::convert {

// The standard text form of an address given in 4- or 16-byte form: dotted decimal for IPv4 and
// for IPv4-mapped IPv6 addresses, the canonical compressed form (RFC 5952) for other IPv6
// addresses. Empty for an empty address and for any other length, which is no address at all.
std::string IpText(std::span<const std::uint8_t> address);

// True for 0.0.0.0 in either form and for ::.
bool IsUnspecifiedIp(std::span<const std::uint8_t> address);

}  // namespace stintra::convert
