#pragma once

// Any local program can hold the loopback hand-over port and answer "ok", so a later copy hands
// a sign-in link over it only to a listener that proves it is this user's running copy: the
// running copy keeps a random key in a file only this user can read, and answers the later
// copy's random challenge with an HMAC under that key. The key itself never crosses the socket.

#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::services {

// Makes a new key and stores it at `path` (owner-only, replacing an older one in one step).
base::Result<std::string> WriteHandOverKey(const std::string& path);

// The key stored at `path`; an error when there is none (no copy has a listener).
base::Result<std::string> ReadHandOverKey(const std::string& path);

// The answer to `challenge` under `key`: unpadded base64url of HMAC-SHA256.
std::string HandOverProof(std::string_view key, std::string_view challenge);

}  // namespace stintra::services
