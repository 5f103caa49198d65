#pragma once

// The update service bound to the page: the chosen update channel (kept in updater.json), the
// background updater that checks the channel's release feed at start and every six hours and
// downloads a newer package ahead of time, and the hand-over to the update program.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wait_group.h"
#include "services/shell.h"
#include "updater/applier.h"
#include "updater/http_client.h"
#include "updater/updater.h"

namespace stintra::services {

class Registry;

// The application's package in the release feed.
inline constexpr std::string_view kUpdatePackageId = "StintraMonitorApp";

// What the service reports, and what every "update:" event carries.
struct UpdateStatus {
  std::string channel{};
  std::string state{};  // "idle", "checking", "ready" or "error"
  std::string version{};
  std::string notes{};
  std::string error{};
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

nlohmann::ordered_json ToJson(const UpdateStatus& status);

// "stable", "beta" or "dev".
bool IsUpdateChannel(std::string_view channel);

struct UpdateServiceDeps {
  std::string configPath{};  // updater.json; empty: the channel lives in memory only
  std::string feedBaseURL{};
  std::string currentVersion{};    // empty: "dev", a build that never updates
  std::string defaultChannel{};    // the build's; anything but a channel reads as "stable"
  EventSink* events = nullptr;     // required
  Lifecycle* lifecycle = nullptr;  // required: the application's one quit path
  base::Clock* clock = nullptr;    // required
  std::shared_ptr<updater::Applier> applier{};        // null: newer releases are only reported
  std::shared_ptr<updater::HttpClient> httpClient{};  // null: libcurl
};

// Thread safety: every operation may be called from any thread. mu_ guards status_, updater_,
// generation_, started_, loop_, loopCancel_, manualCtx_ and manualCancel_; it is never held
// while a check runs, while an event is emitted or while a thread is joined. Checks run on the
// loop thread and on the callers of CheckForUpdateNow; the updater serialises them.
// Lock order: mu_, then the applier's own lock (a channel change clears its pending package).
class UpdateService {
 public:
  static std::unique_ptr<UpdateService> NewUpdateServiceWithDeps(UpdateServiceDeps deps);
  // The application's service: updater.json in the user's folder, the update program of the
  // build's Velopack install (or `updateProgram`: absolute, or relative to the executable's
  // folder) and the build's update key.
  static std::unique_ptr<UpdateService> NewUpdateServiceWithEnvironment(
      std::string currentVersion, std::string defaultChannel, std::string feedBaseURL,
      EventSink& events, Lifecycle& lifecycle, base::Clock& clock, std::string updateProgram = {});

  // Stops the loop, cancels running checks and a pending quit, and joins them.
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  UpdateStatus Status() const;
  // Starts the background updater (nothing for a "dev" build or when started already).
  base::Status Start();
  // Stops the background updater and cancels running checks; never fails.
  base::Status Stop();
  std::string GetUpdateChannel() const;
  // Saves the channel, forgets what the old channel found and restarts the loop when started.
  base::Status SetUpdateChannel(const std::string& channel);
  // One check on the caller's thread; the status after it, or the check's error.
  base::Result<UpdateStatus> CheckForUpdateNow();
  // Starts the update program on the downloaded package, then quits the application.
  base::Status ApplyUpdateAndRestart();

 private:
  explicit UpdateService(UpdateServiceDeps deps);

  void RebuildUpdaterLocked();
  void StartLoopLocked();
  // Cancels the loop and running manual checks; returns the loop thread to join unlocked.
  std::thread CancelChecksLocked();
  void HandleUpdateEvent(std::uint64_t generation, const updater::UpdateEvent& event);

  const UpdateServiceDeps deps_;
  mutable std::mutex mu_;
  UpdateStatus status_;
  std::shared_ptr<updater::Updater> updater_;
  std::uint64_t generation_ = 0;  // bumped per updater; events of older ones are dropped
  bool started_ = false;
  std::thread loop_;
  base::CancelFunc loopCancel_;
  base::Context manualCtx_ = base::Context::Background();
  base::CancelFunc manualCancel_;
  base::WaitGroup manualChecks_;
  // Ends with the service: the delayed quit after an apply waits on it.
  base::Context lifetime_ = base::Context::Background();
  base::CancelFunc endLifetime_;
  base::TaskGroup quitTasks_;
};

// Binds "UpdateService.*".
base::Status RegisterUpdateService(Registry& registry, UpdateService& service);

}  // namespace stintra::services
