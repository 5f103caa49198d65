#pragma once

// Optional SPKI pinning of the ingest connection: a server is accepted only when a certificate it
// presents carries one of the configured public keys.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connect/client.h"

namespace stintra::ingest::tlspin {

inline constexpr base::ErrorKind kErrNoPinMatch{"tlspin: no pinned SPKI matched server chain"};

// Base64 (with padding) of the SHA-256 of the certificate's DER SubjectPublicKeyInfo: 44
// characters. Fails on input that is not a DER certificate.
base::Result<std::string> SPKIPin(std::string_view der_certificate);

// The check to run after the system's verification on every handshake: accepts as soon as one
// presented certificate (leaf first) has a pin in `pins`.
connect::PeerChainCheck PinCheck(const std::vector<std::string>& pins);

// TLS settings for the ingest connection: TLS 1.3 or newer, the system's verification and, when
// `pins` is not empty, the pin check after it.
connect::ClientOptions Config(const std::vector<std::string>& pins);

}  // namespace stintra::ingest::tlspin
