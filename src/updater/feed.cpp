#include "updater/feed.h"

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "updater/url.h"
#include "updater/version.h"

namespace stintra::updater {

using base::Errorf;
using base::Fail;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxLegacyLine = 65536;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The string member `key` of an asset: empty when absent or null, an error for another type.
base::Result<std::string> StringField(const json& asset, const char* key) {
  const auto it = asset.find(key);
  if (it == asset.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail(Errorf("release index: asset {} is not a string", key));
  }
  return it->get<std::string>();
}

// Character classes in ASCII, whatever the process's locale.
bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsWord(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsVersionChar(char c) {
  return IsWord(c) || c == '.' || c == '-';
}

struct IndexAsset {
  std::string PackageId, Version, Type, FileName, SHA256, Signature;
  std::optional<std::uint64_t> Size;
};

struct IndexDocument {
  std::vector<IndexAsset> Assets;
};

base::Result<IndexAsset> ReadAsset(const json& item) {
  if (!item.is_object()) {
    return Fail("release index: an asset is not an object");
  }
  IndexAsset asset;
  for (auto [key, field] :
       {std::pair{"PackageId", &asset.PackageId}, std::pair{"Version", &asset.Version},
        std::pair{"Type", &asset.Type}, std::pair{"FileName", &asset.FileName},
        std::pair{"SHA256", &asset.SHA256}, std::pair{"Signature", &asset.Signature}}) {
    auto value = StringField(item, key);
    if (!value) {
      return Fail(value.error());
    }
    *field = std::move(*value);
  }
  if (auto size = item.find("Size"); size != item.end() && size->is_number_unsigned()) {
    asset.Size = size->get<std::uint64_t>();
  }
  return asset;
}

// The index document when `body` is JSON; nothing when it is not JSON at all; an error when it
// is JSON of another shape.
base::Result<std::optional<IndexDocument>> ReadIndex(std::string_view body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return std::optional<IndexDocument>();
  }
  if (!doc.is_object()) {
    return Fail("release index: the document is not a JSON object");
  }
  IndexDocument index;
  const auto assets = doc.find("Assets");
  if (assets == doc.end() || assets->is_null()) {
    return std::optional(index);
  }
  if (!assets->is_array()) {
    return Fail("release index: Assets is not a list");
  }
  for (const auto& item : *assets) {
    auto asset = ReadAsset(item);
    if (!asset) {
      return Fail(asset.error());
    }
    index.Assets.push_back(std::move(*asset));
  }
  return std::optional(std::move(index));
}

bool IsSha256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), IsHex);
}

// Whether the feed may send us to `artifact`. Its own origin is trusted as the feed is. Elsewhere
// (releases often live on a CDN) only over https and with the package's SHA-256 in the feed, so
// the feed, not the other host, decides which bytes we run; plain http never leaves the feed's
// origin.
bool MayFetch(std::string_view artifactBase, const Artifact& artifact) {
  const auto origin = Origin(artifact.URL);
  if (!origin) {
    return false;
  }
  return origin == Origin(artifactBase) ||
         (origin->starts_with("https://") && IsSha256Hex(artifact.SHA256));
}

// The highest full release of `packageId` in the index.
base::Result<Release> ParseIndex(const IndexDocument& index, std::string_view artifactBase,
                                 std::string_view packageId) {
  const IndexAsset* best = nullptr;
  for (const auto& asset : index.Assets) {
    if ((!packageId.empty() && asset.PackageId != packageId) || Lower(asset.Type) != "full" ||
        asset.Version.empty()) {
      continue;
    }
    if (best == nullptr || CompareVersions(asset.Version, best->Version) > 0) {
      best = &asset;
    }
  }
  Release release;
  if (best == nullptr) {
    return release;
  }
  release.Version = best->Version;
  Artifact artifact{ArtifactURL(artifactBase, best->FileName), best->SHA256, best->Signature,
                    best->Size};
  if (!artifactBase.empty() && !artifact.URL.empty() && !MayFetch(artifactBase, artifact)) {
    return Fail(Errorf(
        "release index: package URL {:?} is not on the feed's origin, nor https with its SHA-256",
        artifact.URL));
  }
  release.Artifacts.emplace(std::string(kVelopackFullArtifact), std::move(artifact));
  return release;
}

// The leading run of `text` whose characters satisfy `accept`.
template <typename Accept>
std::string_view Run(std::string_view text, Accept accept) {
  std::size_t n = 0;
  while (n < text.size() && accept(text[n])) {
    ++n;
  }
  return text.substr(0, n);
}

// The version of a release line: a hexadecimal checksum, white space, "<name>-<version>-full.nupkg"
// (or "-delta.nupkg"), white space and a size. The name is as short as it can be, so the version
// starts after the name's first hyphen that leaves a valid version. Scanned by hand in one pass:
// a backtracking regular expression recurses per character and overflows the stack on long lines.
std::optional<std::string_view> LegacyLineVersion(std::string_view line) {
  const auto checksum = Run(line, IsHex);
  line.remove_prefix(checksum.size());
  const auto gap = Run(line, IsSpace);
  line.remove_prefix(gap.size());
  auto fileName = Run(line, [](char c) { return !IsSpace(c); });
  line.remove_prefix(fileName.size());
  const auto sizeGap = Run(line, IsSpace);
  line.remove_prefix(sizeGap.size());
  if (checksum.empty() || gap.empty() || sizeGap.empty() || line.empty() ||
      !IsDigit(line.front())) {
    return std::nullopt;
  }
  bool kindFound = false;
  for (const std::string_view kind : {"-full.nupkg", "-delta.nupkg"}) {
    if (fileName.ends_with(kind)) {
      fileName.remove_suffix(kind.size());
      kindFound = true;
      break;
    }
  }
  if (!kindFound) {
    return std::nullopt;
  }
  // Where the longest tail of version characters starts: the version and the hyphen before it
  // lie inside it, after a name of at least one character.
  std::size_t tail = fileName.size();
  while (tail > 0 && IsVersionChar(fileName[tail - 1])) {
    --tail;
  }
  for (std::size_t hyphen = std::max<std::size_t>(1, tail); hyphen + 1 < fileName.size();
       ++hyphen) {
    if (fileName[hyphen] == '-' && IsWord(fileName[hyphen + 1])) {
      return fileName.substr(hyphen + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<Release> VelopackFeed::Parse(std::string_view body) const {
  auto index = ReadIndex(body);
  if (!index) {
    return Fail(index.error());
  }
  if (!index->has_value()) {
    return ParseLegacyReleaseList(body);
  }
  return ParseIndex(index->value(), artifactBase_, packageId_);
}

base::Result<Release> ParseLegacyReleaseList(std::string_view body) {
  Release release;
  while (!body.empty()) {
    const auto end = body.find('\n');
    auto line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (line.size() > kMaxLegacyLine) {
      return Fail(Errorf("read release list: a line is longer than {} bytes", kMaxLegacyLine));
    }
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (const auto version = LegacyLineVersion(line)) {
      if (release.Version.empty() || CompareVersions(*version, release.Version) > 0) {
        release.Version = std::string(*version);
      }
    }
  }
  return release;
}

std::string ArtifactURL(std::string_view artifactBase, std::string_view fileName) {
  if (fileName.empty()) {
    return {};
  }
  if (HasScheme(fileName) || artifactBase.empty()) {
    return std::string(fileName);
  }
  auto folder = std::string(artifactBase);
  while (folder.ends_with('/')) {
    folder.pop_back();
  }
  folder += '/';
  return ResolveReference(folder, fileName).value_or(std::string(fileName));
}

}  // namespace stintra::updater
