#include "services/config_service.h"

#include <utility>

#include "services/auth_text.h"
#include "services/registry.h"
#include "services/user_files.h"
#include "siminstaller/file_io.h"
#include "syscalls/private_files.h"

namespace stintra::services {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

void ReadString(const json& object, const char* key, std::string& into,
                std::vector<std::string>& mistyped) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  if (it->is_string()) {
    into = it->get<std::string>();
  } else {
    mistyped.push_back(fmt::format("{} must be a string", key));
  }
}

void ReadBool(const json& object, const char* key, bool& into, std::vector<std::string>& mistyped) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  if (it->is_boolean()) {
    into = it->get<bool>();
  } else {
    mistyped.push_back(fmt::format("{} must be a boolean", key));
  }
}

void ReadInt(const json& object, const char* key, std::int64_t& into,
             std::vector<std::string>& mistyped) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  if (it->is_number_integer() &&
      !(it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    into = it->get<std::int64_t>();
  } else {
    mistyped.push_back(fmt::format("{} must be an integer", key));
  }
}

void ReadInstallPaths(const json& object, std::map<std::string, std::string>& into,
                      std::vector<std::string>& mistyped) {
  const auto it = object.find("installPaths");
  if (it == object.end() || it->is_null()) return;
  if (!it->is_object()) {
    mistyped.emplace_back("installPaths must be an object");
    return;
  }
  for (const auto& [sim, path] : it->items()) {
    if (path.is_string()) {
      into[sim] = path.get<std::string>();
    } else {
      mistyped.push_back(fmt::format("installPaths.{} must be a string", sim));
    }
  }
}

void ReadObject(const json& object, const char* key, auto& into,
                std::vector<std::string>& mistyped) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  if (!it->is_object()) {
    mistyped.push_back(fmt::format("{} must be an object", key));
    return;
  }
  ReadJson(*it, into, mistyped);
}

}  // namespace

DesktopScope NormaliseLastScope(DesktopScope scope) {
  DesktopScope out{TrimSpace(scope.kind), TrimSpace(scope.slug), TrimSpace(scope.handle)};
  if (out.kind == "user") {
    out.slug.clear();
    if (out.handle.empty()) return {};
  } else if (out.kind == "org") {
    out.handle.clear();
    if (out.slug.empty()) return {};
  } else if (out.kind == "global") {
    out.slug.clear();
    out.handle.clear();
  } else {
    return {};
  }
  return out;
}

StreamingTarget NormaliseStreamingTarget(StreamingTarget target) {
  StreamingTarget out{TrimSpace(target.kind), TrimSpace(target.userId),
                      TrimSpace(target.userHandle), TrimSpace(target.organizationId),
                      TrimSpace(target.organizationSlug)};
  if (out.kind == "user") {
    out.organizationId.clear();
    out.organizationSlug.clear();
    if (out.userId.empty() && out.userHandle.empty()) return {};
  } else if (out.kind == "org") {
    out.userId.clear();
    out.userHandle.clear();
    if (out.organizationId.empty() && out.organizationSlug.empty()) return {};
  } else if (out.kind == "global") {
    return StreamingTarget{.kind = "global"};
  } else {
    return {};
  }
  return out;
}

DisplayUnits NormaliseUnits(DisplayUnits units) {
  const DisplayUnits metric;
  const auto keep = [](std::string& value, std::string_view other, const std::string& fallback) {
    if (value != fallback && value != other) value = fallback;
  };
  keep(units.speed, "mph", metric.speed);
  keep(units.temperature, "f", metric.temperature);
  keep(units.volume, "gal", metric.volume);
  return units;
}

DesktopPreferences NormalisePreferences(DesktopPreferences prefs) {
  if (prefs.telemetryRateHz < 1) prefs.telemetryRateHz = 10;
  prefs.serverUrlOverride = TrimSpace(prefs.serverUrlOverride);
  prefs.installPaths.try_emplace("rf2", "");
  prefs.installPaths.try_emplace("lmu", "");
  prefs.lastScope = NormaliseLastScope(std::move(prefs.lastScope));
  prefs.streamingTarget = NormaliseStreamingTarget(std::move(prefs.streamingTarget));
  prefs.units = NormaliseUnits(std::move(prefs.units));
  return prefs;
}

ordered_json ToJson(const DesktopScope& scope) {
  return ordered_json{{"kind", scope.kind}, {"slug", scope.slug}, {"handle", scope.handle}};
}

ordered_json ToJson(const StreamingTarget& target) {
  return ordered_json{{"kind", target.kind},
                      {"userId", target.userId},
                      {"userHandle", target.userHandle},
                      {"organizationId", target.organizationId},
                      {"organizationSlug", target.organizationSlug}};
}

ordered_json ToJson(const DisplayUnits& units) {
  return ordered_json{
      {"speed", units.speed}, {"temperature", units.temperature}, {"volume", units.volume}};
}

ordered_json ToJson(const DesktopPreferences& prefs) {
  ordered_json paths = ordered_json::object();
  for (const auto& [sim, path] : prefs.installPaths) {
    paths[sim] = path;  // std::map: sorted keys
  }
  return ordered_json{{"autostart", prefs.autostart},
                      {"telemetryRateHz", prefs.telemetryRateHz},
                      {"pauseOnTray", prefs.pauseOnTray},
                      {"serverUrlOverride", prefs.serverUrlOverride},
                      {"installPaths", std::move(paths)},
                      {"lastScope", ToJson(prefs.lastScope)},
                      {"streamingTarget", ToJson(prefs.streamingTarget)},
                      {"units", ToJson(prefs.units)}};
}

void ReadJson(const json& object, DesktopScope& into, std::vector<std::string>& mistyped) {
  ReadString(object, "kind", into.kind, mistyped);
  ReadString(object, "slug", into.slug, mistyped);
  ReadString(object, "handle", into.handle, mistyped);
}

void ReadJson(const json& object, StreamingTarget& into, std::vector<std::string>& mistyped) {
  ReadString(object, "kind", into.kind, mistyped);
  ReadString(object, "userId", into.userId, mistyped);
  ReadString(object, "userHandle", into.userHandle, mistyped);
  ReadString(object, "organizationId", into.organizationId, mistyped);
  ReadString(object, "organizationSlug", into.organizationSlug, mistyped);
}

void ReadJson(const json& object, DisplayUnits& into, std::vector<std::string>& mistyped) {
  ReadString(object, "speed", into.speed, mistyped);
  ReadString(object, "temperature", into.temperature, mistyped);
  ReadString(object, "volume", into.volume, mistyped);
}

void ReadJson(const json& object, DesktopPreferences& into, std::vector<std::string>& mistyped) {
  ReadBool(object, "autostart", into.autostart, mistyped);
  ReadInt(object, "telemetryRateHz", into.telemetryRateHz, mistyped);
  ReadBool(object, "pauseOnTray", into.pauseOnTray, mistyped);
  ReadString(object, "serverUrlOverride", into.serverUrlOverride, mistyped);
  ReadInstallPaths(object, into.installPaths, mistyped);
  ReadObject(object, "lastScope", into.lastScope, mistyped);
  ReadObject(object, "streamingTarget", into.streamingTarget, mistyped);
  ReadObject(object, "units", into.units, mistyped);
}

ConfigService::ConfigService(std::string path) : path_(std::move(path)) {}

base::Result<DesktopPreferences> ConfigService::LoadLocked() const {
  auto text = siminstaller::ReadWholeFile(path_);
  if (!text) {
    if (text.error().Is(siminstaller::kErrFileNotFound)) return DesktopPreferences{};
    return base::Fail(base::Error::Wrap("read preferences", std::move(text.error())));
  }
  const json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    return base::Fail(base::Errorf("parse preferences: {} is not valid JSON", path_));
  }
  if (!parsed.is_object()) {
    return base::Fail(base::Errorf("parse preferences: {} does not hold a JSON object", path_));
  }
  DesktopPreferences prefs;
  std::vector<std::string> mistyped;  // such keys keep their defaults
  ReadJson(parsed, prefs, mistyped);
  return NormalisePreferences(std::move(prefs));
}

base::Status ConfigService::SaveLocked(const DesktopPreferences& prefs) {
  const std::string text = ToJson(NormalisePreferences(prefs)).dump(2);
  if (auto made = syscalls::CreatePrivateFolders(FolderOf(path_)); !made) return made;
  if (auto written = syscalls::WritePrivateFileAtomically(path_, text); !written) {
    return base::Fail(base::Error::Wrap("write preferences", std::move(written.error())));
  }
  return {};
}

template <typename Change>
base::Status ConfigService::Update(Change change) {
  std::lock_guard lock(mu_);
  auto prefs = LoadLocked();
  if (!prefs) return base::Fail(std::move(prefs.error()));
  change(*prefs);
  return SaveLocked(*prefs);
}

base::Result<DesktopPreferences> ConfigService::Load() const {
  std::lock_guard lock(mu_);
  return LoadLocked();
}

base::Status ConfigService::Save(const DesktopPreferences& prefs) {
  std::lock_guard lock(mu_);
  return SaveLocked(prefs);
}

std::string ConfigService::GetSimInstallPath(const std::string& sim) const {
  auto prefs = Load();
  if (!prefs) return {};
  const auto it = prefs->installPaths.find(sim);
  return it != prefs->installPaths.end() ? it->second : std::string();
}

base::Status ConfigService::SetSimInstallPath(const std::string& sim, const std::string& path) {
  if (sim != "lmu" && sim != "rf2") return base::Fail(base::Errorf("invalid sim {:?}", sim));
  return Update([&](DesktopPreferences& prefs) { prefs.installPaths[sim] = path; });
}

DesktopScope ConfigService::GetLastScope() const {
  auto prefs = Load();
  return prefs ? prefs->lastScope : DesktopScope{};
}

base::Status ConfigService::SetLastScope(const DesktopScope& scope) {
  return Update([&](DesktopPreferences& prefs) { prefs.lastScope = scope; });
}

StreamingTarget ConfigService::GetStreamingTarget() const {
  auto prefs = Load();
  return prefs ? prefs->streamingTarget : StreamingTarget{};
}

base::Status ConfigService::SetStreamingTarget(const StreamingTarget& target) {
  return Update([&](DesktopPreferences& prefs) { prefs.streamingTarget = target; });
}

namespace {

// A record from the page: mistyped keys are a bad argument, not silently dropped.
template <typename Record>
base::Result<Record> RecordArgument(const json& args) {
  ArgReader reader(args, 1);
  const json& object = reader.Object(0);
  if (!reader.Ok()) return base::Fail(reader.Err());
  Record record;
  std::vector<std::string> mistyped;
  ReadJson(object, record, mistyped);
  if (!mistyped.empty()) return base::Fail(base::Error::Of(kErrBadArguments, mistyped.front()));
  return record;
}

base::Result<json> NullOr(const base::Status& status) {
  if (!status) return base::Fail(status.error());
  return json(nullptr);
}

}  // namespace

base::Status RegisterConfigService(Registry& registry, ConfigService& service) {
  constexpr std::string_view kName = "ConfigService";
  const auto getPath = [&service](const json& args) -> base::Result<json> {
    ArgReader reader(args, 1);
    auto sim = reader.String(0);
    if (!reader.Ok()) return base::Fail(reader.Err());
    return json(service.GetSimInstallPath(sim));
  };
  const auto setPath = [&service](const json& args) -> base::Result<json> {
    ArgReader reader(args, 2);
    auto sim = reader.String(0);
    auto path = reader.String(1);
    if (!reader.Ok()) return base::Fail(reader.Err());
    return NullOr(service.SetSimInstallPath(sim, path));
  };
  const std::vector<std::pair<std::string_view, Operation>> operations = {
      {"Load",
       [&service](const json& args) -> base::Result<json> {
         if (auto ok = ExpectNoArguments(args); !ok) return base::Fail(ok.error());
         auto prefs = service.Load();
         if (!prefs) return base::Fail(prefs.error());
         return json(ToJson(*prefs));
       }},
      {"Save",
       [&service](const json& args) -> base::Result<json> {
         auto prefs = RecordArgument<DesktopPreferences>(args);
         if (!prefs) return base::Fail(prefs.error());
         return NullOr(service.Save(*prefs));
       }},
      {"GetSimInstallPath", getPath},
      {"SetSimInstallPath", setPath},
      {"Get", getPath},
      {"Set", setPath},
      {"GetLastScope",
       [&service](const json& args) -> base::Result<json> {
         if (auto ok = ExpectNoArguments(args); !ok) return base::Fail(ok.error());
         return json(ToJson(service.GetLastScope()));
       }},
      {"SetLastScope",
       [&service](const json& args) -> base::Result<json> {
         auto scope = RecordArgument<DesktopScope>(args);
         if (!scope) return base::Fail(scope.error());
         return NullOr(service.SetLastScope(*scope));
       }},
      {"GetStreamingTarget",
       [&service](const json& args) -> base::Result<json> {
         if (auto ok = ExpectNoArguments(args); !ok) return base::Fail(ok.error());
         return json(ToJson(service.GetStreamingTarget()));
       }},
      {"SetStreamingTarget",
       [&service](const json& args) -> base::Result<json> {
         auto target = RecordArgument<StreamingTarget>(args);
         if (!target) return base::Fail(target.error());
         return NullOr(service.SetStreamingTarget(*target));
       }},
  };
  for (const auto& [method, operation] : operations) {
    if (auto ok = registry.Register(kName, method, operation); !ok) return ok;
  }
  return {};
}

}  // namespace stintra::services
