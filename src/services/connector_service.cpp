#include "services/connector_service.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <utility>

#include "base/log.h"
#include "ingest/auth_probe.h"
#include "runtime/ingest_sender_factory.h"
#include "services/auth_text.h"
#include "services/local_live_service.h"
#include "services/registry.h"
#include "services/stream_rates.h"
#include "services/tee_sender.h"
#include "services/user_files.h"
#include "updater/url.h"

namespace stintra::services {

using nlohmann::json;

namespace {

constexpr char kMissingKey[] = "Desktop device API key is missing. Sign in again or run setup.";
constexpr char kBadPreferences[] = "Failed to load connector preferences.";
constexpr char kPlainOverride[] =
    "Telemetry server override must use https:// unless it points at this computer.";
constexpr char kInitFailed[] = "Failed to initialize telemetry runtime.";
constexpr char kKeyRejected[] = "Desktop device API key was rejected. Run telemetry setup again.";
constexpr auto kStopWait = std::chrono::seconds(2);

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

StreamingTarget StreamingTargetFromScope(const DesktopScope& rawScope, const SignedInUser& user) {
  const DesktopScope scope = NormaliseLastScope(rawScope);
  const std::string userId = TrimSpace(user.id);
  const std::string userHandle = TrimSpace(user.handle);
  if (scope.kind == "org") return {.kind = "org", .organizationSlug = scope.slug};
  if (scope.kind == "user") {
    return {.kind = "user",
            .userId = userId,
            .userHandle = scope.handle.empty() ? userHandle : scope.handle};
  }
  if (scope.kind == "global") return {.kind = "global"};
  if (!userId.empty() || !userHandle.empty()) {
    return {.kind = "user", .userId = userId, .userHandle = userHandle};
  }
  return {};
}

class RuntimeAdapter final : public MonitorRuntime {
 public:
  explicit RuntimeAdapter(std::unique_ptr<runtime::Runtime> runtime)
      : runtime_(std::move(runtime)) {}
  base::Status Start(const base::Context& ctx) override { return runtime_->Start(ctx); }
  void Stop() override { runtime_->Stop(); }
  monitor::Monitor* Monitor() override { return &runtime_->Monitor(); }

 private:
  std::unique_ptr<runtime::Runtime> runtime_;
};

}  // namespace

json ToJson(const ConnectorRate& rate) {
  return json{{"telemetryHz", rate.telemetryHz},
              {"scoringHz", rate.scoringHz},
              {"droppedFrames", rate.droppedFrames}};
}

json ToJson(const ConnectorStatus& s) {
  json j{{"state", s.state}};
  if (!s.connector.empty()) j["connector"] = s.connector;
  if (!s.sim.empty()) j["sim"] = s.sim;
  if (!s.message.empty()) j["message"] = s.message;
  j["phase"] = s.phase;
  j["canStart"] = s.canStart;
  j["lapFrames"] = s.lapFrames;
  j["droppedFrames"] = s.droppedFrames;
  j["instances"] = s.instances.empty() ? json::array() : json(s.instances);
  j["rate"] = ToJson(s.rate);
  return j;
}

MonitorRuntimeFactory DefaultMonitorRuntimeFactory() {
  return [](runtime::Config config,
            std::vector<runtime::Option> options) -> base::Result<std::unique_ptr<MonitorRuntime>> {
    auto made = runtime::Runtime::New(options, std::move(config));
    if (!made) return base::Fail(std::move(made.error()));
    return std::unique_ptr<MonitorRuntime>(std::make_unique<RuntimeAdapter>(std::move(*made)));
  };
}

base::Result<runtime::IngestConfig> IngestFromOverride(const std::string& serverUrlOverride,
                                                       const DesktopEnvironment& environment) {
  const std::string trimmed = TrimSpace(serverUrlOverride);
  runtime::IngestConfig ingest;
  ingest.TLS = false;
  if (trimmed.empty()) {
    ingest.URL = environment.IngestURL;
    ingest.TLS = environment.IngestTLS;
    return ingest;
  }
  if (StartsWithNoCase(trimmed, "https://")) {
    ingest.URL = trimmed.substr(8);
    ingest.TLS = true;
  } else if (StartsWithNoCase(trimmed, "http://")) {
    ingest.URL = trimmed.substr(7);
  } else {
    ingest.URL = trimmed;
  }
  // The device key must never cross a network in the clear.
  if (!ingest.TLS && !updater::IsLoopbackURL("http://" + ingest.URL)) {
    return base::Fail(base::Errorf(
        "ingest override {:?} has no TLS: plain connections are allowed only to this computer",
        trimmed));
  }
  return ingest;
}

// One started runtime. `runtimeMu` makes stopping the runtime and subscribing to its monitor
// exclusive, so nobody touches the monitor of a stopped runtime.
struct ConnectorService::Running {
  std::unique_ptr<MonitorRuntime> runtime;
  base::CancelFunc cancel;
  bool profileIngest = true;              // the build profile's own ingest address (no override)
  std::shared_ptr<TeeSenderFactory> tee;  // null without a local live view
  std::shared_ptr<StreamCounter> counts = std::make_shared<StreamCounter>();  // what is read

  std::mutex doneMu;  // guards done
  std::condition_variable_any doneChanged;
  bool done = false;  // the runtime's Start has returned

  std::mutex runtimeMu;  // guards stopped
  bool stopped = false;

  base::TaskGroup heartbeat;  // started under the service's mutex, joined by Stop

  void MarkDone() {
    std::lock_guard lock(doneMu);
    done = true;
    doneChanged.notify_all();
  }
  void StopRuntime() {
    cancel();
    std::lock_guard lock(runtimeMu);
    if (stopped) return;
    stopped = true;
    runtime->Stop();
  }
};

namespace {

// `given`, else the user's lap spool folder; "" (laps in memory only) when there is none.
std::string LapSpoolDirOr(std::string given) {
  if (!given.empty()) return given;
  auto dir = DefaultLapSpoolDir();
  if (dir) return *dir;
  base::log::Warn("lap spool off: completed laps are kept in memory only",
                  {{"error", dir.error().Message()}});
  return {};
}

}  // namespace

ConnectorService::ConnectorService(ConnectorServiceOptions options)
    : keys_(*options.keys),
      config_(*options.config),
      events_(options.events),
      clock_(*options.clock),
      factory_(options.factory ? std::move(options.factory) : DefaultMonitorRuntimeFactory()),
      senders_(options.senders ? std::move(options.senders)
                               : IngestSenderFactoryMaker([](const std::string& version,
                                                             const runtime::IngestConfig& ingest,
                                                             const std::string& apiKey) {
                                   return runtime::NewIngestSenderFactory(version, ingest, apiKey);
                                 })),
      firstFactory_(std::move(options.firstFactory)),
      runtimeOptions_(std::move(options.runtimeOptions)),
      monitorVersion_(options.monitorVersion.empty() ? "desktop-dev"
                                                     : std::move(options.monitorVersion)),
      environment_(std::move(options.environment)),
      lapSpoolDir_(LapSpoolDirOr(std::move(options.lapSpoolDir))) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  endKeyWatch_ = cancel;
  keyWatch_.Go("connector key watch", [this, ctx] { WatchKeys(ctx); });
  keys_.WatchKeyChanges(this, [this] {
    {
      std::lock_guard lock(mu_);
      // Stopped by the user, or never started: the next start reads the new key anyway.
      if (status_.state == "stopped") return;
      keyChanged_ = true;
    }
    keyChangedSignal_.notify_all();
  });
}

ConnectorService::~ConnectorService() {
  keys_.WatchKeyChanges(this, {});
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  endKeyWatch_();
  // Ends a restart that waits for its runtime; none starts another from now on.
  Stop();
  keyWatch_.Wait();
}

void ConnectorService::WatchKeys(const base::Context& ctx) {
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!ctx.Wait(lock, keyChangedSignal_, [this] { return keyChanged_; })) return;
      keyChanged_ = false;
    }
    RestartWithNewKey();
  }
}

// The service may refuse the old key as soon as a new one is minted: streams that kept it
// would be refused from then on while the window still said "Streaming". Laps refused
// meanwhile wait in the spool, which the new runtime's senders send first.
void ConnectorService::RestartWithNewKey() {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    if (status_.state == "stopped") return;  // stopped since the key came
    seen = generation_;
  }
  base::log::Printf("device key changed: restarting the telemetry runtime with the new key");
  // A Stop or Start that came in meanwhile wins (a Start reads the new key itself).
  const auto stopped = StopFrom(seen);
  if (!stopped) return;
  if (auto started = StartFrom(stopped->second); !started) {
    base::log::Printf("restart with the new device key: {}", started.error());
  }
}

void ConnectorService::SetLocalLiveService(LocalLiveService* live) {
  std::lock_guard lock(mu_);
  localLive_ = live;
}

ConnectorStatus ConnectorService::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void ConnectorService::Emit(std::string_view name, const json& payload) {
  if (events_ != nullptr) events_->Emit(name, payload);
}

void ConnectorService::SetStatusLocked(std::string state, std::string message) {
  status_.canStart = state == "stopped" || state == "error";
  status_.state = std::move(state);
  status_.message = std::move(message);
  status_.phase = "phase5";
  status_.rate.droppedFrames = status_.droppedFrames;
}

base::Result<ConnectorStatus> ConnectorService::FailStart(const std::string& message,
                                                          std::optional<base::Error> cause,
                                                          std::uint64_t generation) {
  ConnectorStatus status;
  {
    std::lock_guard lock(mu_);
    if (generation_ != generation) return status_;
    SetStatusLocked("error", message);
    status = status_;
  }
  Emit("connector:status", ToJson(status));
  return base::Fail(cause ? std::move(*cause) : base::Error(message));
}

base::Result<ConnectorStatus> ConnectorService::FailRuntimeStart(
    const std::shared_ptr<Running>& run, std::uint64_t generation, base::Error error) {
  ConnectorStatus status;
  {
    std::lock_guard lock(mu_);
    if (running_ != run || generation_ != generation) return base::Fail(std::move(error));
    std::string message = "Telemetry runtime stopped: " + error.Message();
    // A refusal seen through an override or a proxy says nothing about the key itself.
    if (error.Is(ingest::kErrIngestAuthRejected) && run->profileIngest) {
      if (auto cleared = keys_.ClearDeviceApiKey(); cleared) {
        message = kKeyRejected;
      } else {
        error = base::Error::WrapMessage(
            fmt::format("{}; clear rejected device key: {}", error, cleared.error()), error);
        message = "Telemetry runtime stopped: " + error.Message();
      }
    }
    running_.reset();
    SetStatusLocked("error", std::move(message));
    status = status_;
  }
  Emit("connector:status", ToJson(status));
  return base::Fail(std::move(error));
}

base::Status ConnectorService::PersistStreamingTarget() {
  auto prefs = config_.Load();
  if (!prefs) return base::Fail(std::move(prefs.error()));
  auto user = keys_.SignedIn();
  if (!user) return base::Fail(std::move(user.error()));
  return config_.SetStreamingTarget(StreamingTargetFromScope(prefs->lastScope, *user));
}

base::Result<ConnectorStatus> ConnectorService::Start() {
  return StartFrom(std::nullopt);
}

base::Result<ConnectorStatus> ConnectorService::StartFrom(std::optional<std::uint64_t> expected) {
  std::uint64_t generation = 0;
  LocalLiveService* live = nullptr;
  ConnectorStatus starting;
  {
    std::lock_guard lock(mu_);
    if (closing_ || (expected && generation_ != *expected)) return status_;
    if (status_.state == "running" || status_.state == "starting") return status_;
    generation = ++generation_;
    SetStatusLocked("starting", "Starting telemetry runtime");
    starting = status_;
    live = localLive_;
  }
  Emit("connector:status", ToJson(starting));

  auto key = keys_.DeviceApiKey();
  if (!key) return FailStart(kMissingKey, std::move(key.error()), generation);
  const std::string apiKey = TrimSpace(*key);
  if (apiKey.empty()) return FailStart(kMissingKey, std::nullopt, generation);

  auto prefs = config_.Load();
  if (!prefs) return FailStart(kBadPreferences, std::move(prefs.error()), generation);
  auto ingest = IngestFromOverride(prefs->serverUrlOverride, environment_);
  if (!ingest) return FailStart(kPlainOverride, std::move(ingest.error()), generation);
  runtime::Config config{
      .APIKey = apiKey, .Ingest = *ingest, .SimInstallPaths = prefs->installPaths};
  config.Ingest.LapSpoolDir = lapSpoolDir_;

  std::shared_ptr<runtime::SenderFactory> senders =
      senders_(monitorVersion_, config.Ingest, apiKey);
  std::shared_ptr<TeeSenderFactory> tee;
  if (live != nullptr) {
    live->Reset();
    tee = std::make_shared<TeeSenderFactory>(std::move(senders), *live);
    senders = tee;
  }
  auto run = std::make_shared<Running>();
  senders = std::make_shared<CountingSenderFactory>(std::move(senders), run->counts);
  std::vector<runtime::Option> options = runtimeOptions_;
  options.insert(options.begin(), runtime::WithClock(base::SystemClock()));
  if (firstFactory_) {
    options.push_back(runtime::WithFirstHandlerFactory(firstFactory_(config.SimInstallPaths)));
  }
  options.push_back(runtime::WithSenderFactory(senders));
  auto made = factory_(std::move(config), std::move(options));
  if (!made) return FailStart(kInitFailed, std::move(made.error()), generation);

  run->runtime = std::move(*made);
  run->profileIngest = TrimSpace(prefs->serverUrlOverride).empty();
  run->tee = std::move(tee);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  run->cancel = cancel;
  {
    std::unique_lock lock(mu_);
    if (generation_ != generation || status_.state != "starting") {
      ConnectorStatus now = status_;
      lock.unlock();
      run->StopRuntime();
      return now;
    }
    running_ = run;
  }
  return FinishStart(run, generation, ctx);
}

base::Result<ConnectorStatus> ConnectorService::FinishStart(const std::shared_ptr<Running>& run,
                                                            std::uint64_t generation,
                                                            const base::Context& ctx) {
  auto started = run->runtime->Start(ctx);
  run->MarkDone();
  if (!started) {
    const bool canceled = ctx.Err().has_value() || started.error().Is(base::kErrCanceled);
    run->StopRuntime();
    if (canceled) return Status();
    return FailRuntimeStart(run, generation, std::move(started.error()));
  }
  if (auto persisted = PersistStreamingTarget(); !persisted) {
    run->StopRuntime();
    return FailRuntimeStart(
        run, generation,
        base::Error::WrapMessage("persist streaming target: " + persisted.error().Message(),
                                 persisted.error()));
  }
  SubscribeToInstances(run, generation);
  ConnectorStatus status;
  {
    std::unique_lock lock(mu_);
    if (running_ != run || generation_ != generation || status_.state != "starting") {
      status = status_;
      lock.unlock();
      run->StopRuntime();
      return status;
    }
    SetStatusLocked("running", "Telemetry runtime is running");
    status = status_;
    // Started under the lock: a Stop that takes the run out afterwards will join it.
    run->heartbeat.Go("connector heartbeat",
                      [this, run, generation, ctx] { Heartbeat(ctx, run, generation); });
  }
  Emit("connector:status", ToJson(status));
  return Status();
}

void ConnectorService::SubscribeToInstances(const std::shared_ptr<Running>& run,
                                            std::uint64_t generation) {
  std::vector<ConnectorInstance> now;
  {
    std::lock_guard lock(run->runtimeMu);
    monitor::Monitor* monitor = run->stopped ? nullptr : run->runtime->Monitor();
    if (monitor == nullptr) return;
    std::weak_ptr<Running> weak = run;
    monitor->AddOnInstancesChanged(
        [this, weak, generation](const std::vector<monitor::InstanceStatus>& listed) {
          if (auto alive = weak.lock()) ForwardInstances(alive, generation, listed);
        });
    now = monitor->GetInstances();
  }
  ForwardInstances(run, generation, std::move(now));
}

void ConnectorService::ForwardInstances(const std::shared_ptr<Running>& run,
                                        std::uint64_t generation,
                                        std::vector<ConnectorInstance> instances) {
  // A stable order, so a mere reordering by the tracker is no change.
  std::sort(instances.begin(), instances.end(),
            [](const auto& a, const auto& b) { return a.SourceID < b.SourceID; });
  ConnectorStatus status;
  {
    std::lock_guard lock(mu_);
    if (running_ != run || generation_ != generation || status_.instances == instances) return;
    status_.instances = std::move(instances);
    if (!status_.instances.empty()) {
      status_.connector = status_.instances.front().Game;
      status_.sim = status_.connector;
    }
    status = status_;
  }
  Emit("connector:instances",
       json(status.instances.empty() ? json::array() : json(status.instances)));
  Emit("connector:status", ToJson(status));
}

void ConnectorService::Heartbeat(const base::Context& ctx, const std::shared_ptr<Running>& run,
                                 std::uint64_t generation) {
  RateMeter meter(clock_);
  base::Ticker ticker(clock_, std::chrono::seconds(1));
  while (ticker.Wait(ctx)) {
    // The runtime is stopped only after this loop has been joined.
    if (monitor::Monitor* monitor = run->runtime->Monitor()) {
      ForwardInstances(run, generation, monitor->GetInstances());
    }
    const StreamRates read = meter.Sample(*run->counts);
    ConnectorRate rate;
    {
      std::lock_guard lock(mu_);
      if (running_ != run || generation_ != generation) return;
      status_.rate = ConnectorRate{read.telemetryHz, read.scoringHz, status_.droppedFrames};
      rate = status_.rate;
    }
    Emit("connector:rate", ToJson(rate));
  }
}

ConnectorStatus ConnectorService::Stop() {
  return StopFrom(std::nullopt)->first;
}

std::optional<std::pair<ConnectorStatus, std::uint64_t>> ConnectorService::StopFrom(
    std::optional<std::uint64_t> expected) {
  std::lock_guard stopLock(stopMu_);
  std::shared_ptr<Running> run;
  LocalLiveService* live = nullptr;
  ConnectorStatus status;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (expected && generation_ != *expected) return std::nullopt;
    generation = ++generation_;
    run = std::exchange(running_, nullptr);
    live = localLive_;
    status_ = ConnectorStatus{};
    status = status_;
  }
  if (run) {
    run->cancel();
    run->heartbeat.Wait();
    std::unique_lock lock(run->doneMu);
    const auto outcome =
        clock_.WaitUntil(lock, run->doneChanged, base::Context::Background(),
                         clock_.Monotonic() + kStopWait, [&run] { return run->done; });
    lock.unlock();
    // A Start that is still running stops its runtime itself when it returns.
    if (outcome == base::WaitOutcome::kReady) run->StopRuntime();
  }
  if (live != nullptr) live->Reset();
  Emit("connector:status", ToJson(status));
  return std::pair{status, generation};
}

ConnectorStatus ConnectorService::StopForExit(base::Duration flushLimit) {
  std::shared_ptr<Running> run;
  {
    std::lock_guard lock(mu_);
    run = running_;
  }
  if (run && run->tee) run->tee->WaitForLapFrames(clock_, flushLimit);
  return Stop();
}

base::Status RegisterConnectorService(Registry& registry, ConnectorService& service) {
  constexpr std::string_view kName = "ConnectorService";
  const std::vector<std::pair<std::string_view, Operation>> operations = {
      {"Status",
       [&service](const json& args) -> base::Result<json> {
         if (auto ok = ExpectNoArguments(args); !ok) return base::Fail(ok.error());
         return ToJson(service.Status());
       }},
      {"Start",
       [&service](const json& args) -> base::Result<json> {
         if (auto ok = ExpectNoArguments(args); !ok) return base::Fail(ok.error());
         auto status = service.Start();
         if (!status) return base::Fail(status.error());
         return ToJson(*status);
       }},
      {"Stop",
       [&service](const json& args) -> base::Result<json> {
         if (auto ok = ExpectNoArguments(args); !ok) return base::Fail(ok.error());
         return ToJson(service.Stop());
       }},
  };
  for (const auto& [method, operation] : operations) {
    if (auto ok = registry.Register(kName, method, operation); !ok) return ok;
  }
  return {};
}

}  // namespace stintra::services
