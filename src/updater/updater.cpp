#include "updater/updater.h"

#include <utility>

#include "updater/url.h"
#include "updater/version.h"

namespace stintra::updater {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

UpdaterOptions WithDefaults(UpdaterOptions options) {
  if (!options.HTTPClient) {
    options.HTTPClient = NewCurlHttpClient();
  }
  return options;
}

// A copy without the update program (one not set up by the installer, such as a development
// build) cannot install anything: the user reads that, not the missing file's name.
Error DownloadError(const std::string& version, Error cause) {
  if (cause.Is(kErrUpdateExeNotFound)) {
    return Error::WrapMessage(fmt::format(kNotInstallable, version), std::move(cause));
  }
  std::string message = fmt::format("download {}: {}", version, cause.Message());
  return Error::WrapMessage(std::move(message), std::move(cause));
}

}  // namespace

Updater::Updater(UpdaterOptions options) : options_(WithDefaults(std::move(options))) {}

void Updater::Send(std::string kind, std::string version, std::string notes,
                   std::string error) const {
  if (options_.OnEvent) {
    options_.OnEvent(
        UpdateEvent{std::move(kind), std::move(version), std::move(notes), std::move(error)});
  }
}

base::Status Updater::CheckOnce(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(lock, checkDone_, [this] { return !checking_; })) {
      return Fail(ctx.Err().value_or(Error("update check canceled")));
    }
    checking_ = true;
  }
  auto result = CheckLocked(ctx);
  {
    std::lock_guard lock(mu_);
    checking_ = false;
  }
  checkDone_.notify_all();
  if (!result) {
    Send("error", {}, {}, result.error().Message());
  }
  return result;
}

base::Status Updater::CheckLocked(const base::Context& ctx) {
  Send("checking");
  auto body = FetchFeed(ctx);
  if (!body) {
    return Fail(std::move(body.error()));
  }
  auto release = options_.Parser(*body);
  if (!release) {
    return Fail(std::move(release.error()));
  }
  if (release->Version.empty()) {
    Send("noupdate");
    return {};
  }
  if (!IsNewer(options_.CurrentVersion, release->Version)) {
    Send("noupdate", release->Version);
    return {};
  }
  const bool downloaded = PendingVersion() == release->Version;
  if (!downloaded && options_.PackageApplier) {
    if (auto ok = options_.PackageApplier->Download(ctx, *release); !ok) {
      return Fail(DownloadError(release->Version, std::move(ok.error())));
    }
  }
  {
    std::lock_guard lock(mu_);
    pending_ = release->Version;
  }
  Send("ready", release->Version, release->Notes);
  return {};
}

base::Result<std::string> Updater::FetchFeed(const base::Context& ctx) {
  if (auto ok = CheckFeedURL(options_.FeedURL); !ok) {
    return Fail(std::move(ok.error()));
  }
  std::string body;
  auto status = options_.HTTPClient->Get(ctx, options_.FeedURL,
                                         GetLimits{options_.FeedTimeout, options_.MaxFeedBytes},
                                         [&body](std::string_view chunk) -> base::Status {
                                           body.append(chunk);
                                           return {};
                                         });
  if (!status) {
    return Fail(std::move(status.error()));
  }
  if (*status != 200) {
    return Fail(Errorf("feed returned {}", *status));
  }
  return body;
}

void Updater::Run(const base::Context& ctx) {
  base::Ticker ticker(*options_.Clock, options_.PollInterval);
  do {
    // A failure is reported by its event; the next tick tries again.
    (void)CheckOnce(ctx);
  } while (ticker.Wait(ctx));
}

base::Status Updater::ApplyAndRestart(const base::Context& ctx) {
  if (!options_.PackageApplier) {
    return Fail("no applier configured");
  }
  return options_.PackageApplier->ApplyAndRestart(ctx);
}

std::string Updater::PendingVersion() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace stintra::updater
