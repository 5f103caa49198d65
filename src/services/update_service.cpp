#include "services/update_service.h"

#include <utility>

#include "base/wait_group.h"
#include "runtime/buildconfig/buildconfig.h"
#include "services/registry.h"
#include "services/user_files.h"
#include "siminstaller/file_io.h"
#include "syscalls/private_files.h"
#include "updater/build_settings.h"
#include "updater/feed.h"

namespace stintra::services {

using base::Error;
using base::Errorf;
using base::Fail;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr auto kQuitDelay = std::chrono::milliseconds(250);

std::string ValidChannel(const std::string& channel) {
  return IsUpdateChannel(channel) ? channel : "stable";
}

// The channel stored at `path`: `fallback` for a missing file, a file that is not JSON or a
// channel that is not one; an error only when an existing file cannot be read.
base::Result<std::string> LoadChannel(const std::string& path, const std::string& fallback) {
  auto text = siminstaller::ReadWholeFile(path);
  if (!text) {
    if (text.error().Is(siminstaller::kErrFileNotFound)) return fallback;
    return Fail(std::move(text.error()));
  }
  const json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("channel") || !doc["channel"].is_string()) {
    return fallback;
  }
  const auto channel = doc["channel"].get<std::string>();
  return IsUpdateChannel(channel) ? channel : fallback;
}

base::Status SaveChannel(const std::string& path, const std::string& channel) {
  const std::string folder = FolderOf(path);
  if (auto ok = syscalls::CreatePrivateFolders(folder); !ok) {
    return Fail(Error::Wrap("save update channel", std::move(ok.error())));
  }
  const ordered_json doc = {{"channel", channel}};
  if (auto ok = syscalls::WritePrivateFileAtomically(path, doc.dump(2) + "\n"); !ok) {
    return Fail(Error::Wrap("save update channel", std::move(ok.error())));
  }
  return {};
}

UpdateServiceDeps Normalised(UpdateServiceDeps deps) {
  if (deps.currentVersion.empty()) {
    deps.currentVersion = "dev";
  }
  deps.defaultChannel = ValidChannel(deps.defaultChannel);
  if (!deps.httpClient) {
    deps.httpClient = updater::NewCurlHttpClient();
  }
  return deps;
}

}  // namespace

ordered_json ToJson(const UpdateStatus& status) {
  return ordered_json{{"channel", status.channel},
                      {"state", status.state},
                      {"version", status.version},
                      {"notes", status.notes},
                      {"error", status.error}};
}

bool IsUpdateChannel(std::string_view channel) {
  return channel == "stable" || channel == "beta" || channel == "dev";
}

std::unique_ptr<UpdateService> UpdateService::NewUpdateServiceWithDeps(UpdateServiceDeps deps) {
  return std::unique_ptr<UpdateService>(new UpdateService(std::move(deps)));
}

std::unique_ptr<UpdateService> UpdateService::NewUpdateServiceWithEnvironment(
    std::string currentVersion, std::string defaultChannel, std::string feedBaseURL,
    EventSink& events, Lifecycle& lifecycle, base::Clock& clock, std::string updateProgram) {
  updater::VelopackApplierOptions applier;
  applier.PublicKey = std::string(updater::BuiltInUpdatePublicKey());
  applier.DefaultUpdateProgram = std::move(updateProgram);
  UpdateServiceDeps deps;
  // Without a configuration folder the channel lives in memory only.
  deps.configPath = DefaultUpdaterConfigPath().value_or("");
  deps.feedBaseURL = std::move(feedBaseURL);
  deps.currentVersion = std::move(currentVersion);
  deps.defaultChannel = std::move(defaultChannel);
  deps.events = &events;
  deps.lifecycle = &lifecycle;
  deps.clock = &clock;
  deps.applier = std::make_shared<updater::VelopackApplier>(std::move(applier));
  return NewUpdateServiceWithDeps(std::move(deps));
}

UpdateService::UpdateService(UpdateServiceDeps deps) : deps_(Normalised(std::move(deps))) {
  std::tie(manualCtx_, manualCancel_) = base::WithCancel(base::Context::Background());
  std::tie(lifetime_, endLifetime_) = base::WithCancel(base::Context::Background());
  status_ = UpdateStatus{deps_.defaultChannel, "idle"};
  if (!deps_.configPath.empty()) {
    auto channel = LoadChannel(deps_.configPath, deps_.defaultChannel);
    if (channel) {
      status_.channel = *channel;
    } else {
      status_.state = "error";
      status_.error = channel.error().Message();
    }
  }
  std::lock_guard lock(mu_);
  RebuildUpdaterLocked();
}

UpdateService::~UpdateService() {
  (void)Stop();
  endLifetime_();
  manualChecks_.Wait();
  quitTasks_.Wait();
}

void UpdateService::RebuildUpdaterLocked() {
  const std::string channel = status_.channel;
  const auto base = buildconfig::FeedURL(deps_.feedBaseURL, channel, "");
  updater::UpdaterOptions options;
  options.FeedURL =
      buildconfig::FeedURL(deps_.feedBaseURL, channel, "releases." + channel + ".json");
  options.Parser = [feed = updater::VelopackFeed(base, std::string(kUpdatePackageId))](
                       std::string_view body) { return feed.Parse(body); };
  options.CurrentVersion = deps_.currentVersion;
  options.PackageApplier = deps_.applier;
  options.OnEvent = [this, generation = ++generation_](const updater::UpdateEvent& event) {
    HandleUpdateEvent(generation, event);
  };
  options.HTTPClient = deps_.httpClient;
  options.Clock = deps_.clock;
  updater_ = std::make_shared<updater::Updater>(std::move(options));
}

void UpdateService::StartLoopLocked() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  loopCancel_ = cancel;
  started_ = true;
  loop_ = std::thread([updater = updater_, loopCtx = ctx] {
    base::RunThreadBody("update checks", [&] { updater->Run(loopCtx); });
  });
}

std::thread UpdateService::CancelChecksLocked() {
  if (loopCancel_) {
    loopCancel_();
    loopCancel_ = {};
  }
  manualCancel_();
  std::tie(manualCtx_, manualCancel_) = base::WithCancel(base::Context::Background());
  return std::exchange(loop_, std::thread());
}

void UpdateService::HandleUpdateEvent(std::uint64_t generation, const updater::UpdateEvent& event) {
  UpdateStatus status;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) {
      return;  // an updater of a channel no longer chosen
    }
    status_.version = event.Version;
    status_.notes = event.Notes;
    status_.error = event.Error;
    if (event.Kind == "noupdate") {
      status_.state = "idle";
    } else {
      status_.state = event.Kind;
    }
    status = status_;
  }
  deps_.events->Emit("update:" + event.Kind, json(ToJson(status)));
}

UpdateStatus UpdateService::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::string UpdateService::GetUpdateChannel() const {
  std::lock_guard lock(mu_);
  return status_.channel;
}

base::Status UpdateService::Start() {
  if (deps_.currentVersion == "dev") {
    return {};  // builds without a version never update
  }
  std::lock_guard lock(mu_);
  if (!updater_) {
    return Fail("updater not initialised");
  }
  if (!started_) {
    StartLoopLocked();
  }
  return {};
}

base::Status UpdateService::Stop() {
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    started_ = false;
    loop = CancelChecksLocked();
  }
  if (loop.joinable()) {
    loop.join();
  }
  return {};
}

base::Status UpdateService::SetUpdateChannel(const std::string& channel) {
  if (!IsUpdateChannel(channel)) {
    return Fail(Errorf("invalid update channel {:?}", channel));
  }
  if (!deps_.configPath.empty()) {
    if (auto ok = SaveChannel(deps_.configPath, channel); !ok) {
      return ok;
    }
  }
  std::thread oldLoop;
  {
    std::lock_guard lock(mu_);
    oldLoop = CancelChecksLocked();
    status_ = UpdateStatus{channel, "idle"};
    // A package of the old channel must not be applied on this one.
    if (deps_.applier) {
      deps_.applier->ClearPending();
    }
    RebuildUpdaterLocked();
    if (started_) {
      StartLoopLocked();
    }
  }
  if (oldLoop.joinable()) {
    oldLoop.join();
  }
  return {};
}

base::Result<UpdateStatus> UpdateService::CheckForUpdateNow() {
  if (deps_.currentVersion == "dev") {
    return Status();
  }
  std::shared_ptr<updater::Updater> updater;
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (!updater_) {
      return Fail("updater not initialised");
    }
    updater = updater_;
    ctx = manualCtx_;
    manualChecks_.Add();
  }
  auto ok = updater->CheckOnce(ctx);
  manualChecks_.Done();
  if (!ok) {
    return Fail(std::move(ok.error()));
  }
  return Status();
}

base::Status UpdateService::ApplyUpdateAndRestart() {
  std::shared_ptr<updater::Updater> updater;
  {
    std::lock_guard lock(mu_);
    updater = updater_;
  }
  if (!updater) {
    return Fail("updater not initialised");
  }
  if (auto ok = updater->ApplyAndRestart(base::Context::Background()); !ok) {
    return ok;
  }
  // The update program waits for this process to exit; quitting goes through the application's
  // one quit path, so a window set to close to the tray really closes.
  quitTasks_.Go("update quit", [this] {
    if (deps_.clock->Sleep(lifetime_, kQuitDelay)) {
      deps_.lifecycle->Quit();
    }
  });
  return {};
}

base::Status RegisterUpdateService(Registry& registry, UpdateService& service) {
  const std::string name = "UpdateService";
  auto noArgs = [](auto body) -> Operation {
    return [body](const json& args) -> base::Result<json> {
      if (auto ok = ExpectNoArguments(args); !ok) {
        return Fail(std::move(ok.error()));
      }
      return body();
    };
  };
  auto nothing = [](base::Status ok) -> base::Result<json> {
    if (!ok) {
      return Fail(std::move(ok.error()));
    }
    return json(nullptr);
  };
  std::pair<const char*, Operation> operations[] = {
      {"Status", noArgs([&service] { return base::Result<json>(json(ToJson(service.Status()))); })},
      {"Start", noArgs([&service, nothing] { return nothing(service.Start()); })},
      {"Stop", noArgs([&service, nothing] { return nothing(service.Stop()); })},
      {"GetUpdateChannel",
       noArgs([&service] { return base::Result<json>(json(service.GetUpdateChannel())); })},
      {"SetUpdateChannel",
       [&service, nothing](const json& args) -> base::Result<json> {
         ArgReader reader(args, 1);
         const auto channel = reader.String(0);
         if (!reader.Ok()) {
           return Fail(reader.Err());
         }
         return nothing(service.SetUpdateChannel(channel));
       }},
      {"CheckForUpdateNow", noArgs([&service]() -> base::Result<json> {
         auto status = service.CheckForUpdateNow();
         if (!status) {
           return Fail(std::move(status.error()));
         }
         return json(ToJson(*status));
       })},
      {"ApplyUpdateAndRestart",
       noArgs([&service, nothing] { return nothing(service.ApplyUpdateAndRestart()); })},
  };
  for (auto& [method, operation] : operations) {
    if (auto ok = registry.Register(name, method, std::move(operation)); !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace stintra::services
