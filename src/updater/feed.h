#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/release.h"

namespace stintra::updater {

// Turns a feed's body into the release it offers.
using FeedParser = std::function<base::Result<Release>(std::string_view body)>;

// A Velopack feed: the JSON release index ("releases.<channel>.json"), or, when the body is not
// JSON at all, the older plain-text release list.
class VelopackFeed {
 public:
  // `artifactBase` is the channel folder package names are resolved against (empty: names are
  // used as they stand); only assets of `packageId` count (every asset when it is empty).
  VelopackFeed(std::string artifactBase, std::string packageId)
      : artifactBase_(std::move(artifactBase)), packageId_(std::move(packageId)) {}

  // The highest full release of the package. A valid index with no qualifying asset gives a
  // release without a version. The feed decides what we run: a package on another origin than
  // the feed is taken only over https and with its SHA-256 in the feed, so the other host cannot
  // choose the bytes.
  base::Result<Release> Parse(std::string_view body) const;

 private:
  std::string artifactBase_;
  std::string packageId_;
};

// The highest version named by the lines of a plain-text release list, full and delta packages
// alike, without artifacts (such a release can be reported but not downloaded).
base::Result<Release> ParseLegacyReleaseList(std::string_view body);

// `fileName` resolved against the channel folder `artifactBase`: absolute URLs stay as they
// are, plain names land in the folder. When either does not parse the name is kept unchanged.
std::string ArtifactURL(std::string_view artifactBase, std::string_view fileName);

}  // namespace stintra::updater
