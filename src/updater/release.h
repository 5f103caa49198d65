#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace stintra::updater {

// The name of the one artifact a Velopack feed fills: the release's full package.
inline constexpr std::string_view kVelopackFullArtifact = "velopack_full";

struct Artifact {
  std::string URL;
  std::string SHA256;     // hexadecimal, either case
  std::string Signature;  // base64 Ed25519 signature (see signature.h); empty when unsigned
  std::optional<std::uint64_t> Size{};  // bytes, when the feed states it
};

// What a feed yields. An empty Version means the feed lists no usable release.
struct Release {
  std::string Version;
  std::string Notes;
  std::map<std::string, Artifact, std::less<>> Artifacts;
};

}  // namespace stintra::updater
