#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "updater/applier.h"
#include "updater/feed.h"
#include "updater/http_client.h"

namespace stintra::updater {

// What a check reports: "checking" when it begins, then exactly one of "ready" (a newer
// version's package is downloaded), "noupdate" or "error".
struct UpdateEvent {
  std::string Kind;
  std::string Version;
  std::string Notes;
  std::string Error;
};

using EventCallback = std::function<void(const UpdateEvent&)>;

// What a check reports when a newer version exists but this copy has no update program to
// install it with; {} is the version.
inline constexpr std::string_view kNotInstallable =
    "Version {} is available, but this copy of Stintra was not set up by its installer and "
    "cannot update itself. Install the new version from the Stintra website.";

struct UpdaterOptions {
  std::string FeedURL;
  FeedParser Parser;
  std::string CurrentVersion;
  std::shared_ptr<Applier> PackageApplier;  // null: newer versions are reported, not fetched
  EventCallback OnEvent;
  std::shared_ptr<HttpClient> HTTPClient;  // null: libcurl
  base::Duration FeedTimeout = std::chrono::seconds(30);
  std::uint64_t MaxFeedBytes = std::uint64_t{16} << 20;
  base::Duration PollInterval = std::chrono::hours(6);
  base::Clock* Clock = nullptr;  // required for Run
};

// Checks a release feed and fetches newer packages through its applier.
//
// Thread safety: CheckOnce may be called from several threads (the loop and manual checks);
// checks are serialised, so a second one waits for the first and then finds its package
// already downloaded instead of fetching it again. mu_ guards checking_ and pending_. Events
// are sent without holding mu_.
class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // One check. Every check ends with its event; a failure is also returned.
  base::Status CheckOnce(const base::Context& ctx);
  // Checks at once, then every poll interval on the clock, until `ctx` ends.
  void Run(const base::Context& ctx);
  // Hands the pending package to the applier's update program.
  base::Status ApplyAndRestart(const base::Context& ctx);
  // The version whose package was last downloaded; empty when none.
  std::string PendingVersion() const;

 private:
  base::Status CheckLocked(const base::Context& ctx);
  base::Result<std::string> FetchFeed(const base::Context& ctx);
  void Send(std::string kind, std::string version = {}, std::string notes = {},
            std::string error = {}) const;

  const UpdaterOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any checkDone_;
  bool checking_ = false;
  std::string pending_;
};

}  // namespace stintra::updater
