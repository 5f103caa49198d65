#include "updater/feed.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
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
  if (!artifactBase.empty() && !artifact.URL.empty()) {
    const auto feedOrigin = Origin(artifactBase);
    if (!feedOrigin || Origin(artifact.URL) != feedOrigin) {
      return Fail(
          Errorf("release index: package URL {:?} is not on the feed's origin", artifact.URL));
    }
  }
  release.Artifacts.emplace(std::string(kVelopackFullArtifact), std::move(artifact));
  return release;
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
  return ParseIndex(**index, artifactBase_, packageId_);
}

base::Result<Release> ParseLegacyReleaseList(std::string_view body) {
  static const std::regex kLine(
      R"(^[0-9a-fA-F]+\s+\S+?-([\w][\w\.\-]*?)-(full|delta)\.nupkg\s+\d+)");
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
    std::match_results<std::string_view::const_iterator> match;
    if (std::regex_search(line.begin(), line.end(), match, kLine)) {
      const auto version = match[1].str();
      if (release.Version.empty() || CompareVersions(version, release.Version) > 0) {
        release.Version = version;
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
