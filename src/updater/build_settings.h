#pragma once

#include <string_view>

namespace stintra::updater {

// The update program as this build names it: an absolute path, or one relative to the folder of
// the running executable ("../Update.exe" in a Velopack install on Windows).
std::string_view BuiltInUpdateProgram();

// The base64 raw Ed25519 public key update packages must be signed with; empty when the build
// carries none (packages are then checked by their SHA-256 alone).
std::string_view BuiltInUpdatePublicKey();

}  // namespace stintra::updater
