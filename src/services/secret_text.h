#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::services {

// Small secrets written as text: sign-in state and PKCE verifiers, the link hand-over key.

// Unpadded base64url of `size` bytes at `data` (URL-safe as it stands).
std::string Base64Url(const unsigned char* data, std::size_t size);

// 32 bytes from the system's secure random source, as unpadded base64url (43 characters).
base::Result<std::string> RandomSecretText();

// Compares two secrets in time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace stintra::services
