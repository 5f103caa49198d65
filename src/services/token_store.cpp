#include "services/token_store.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "services/auth_text.h"
#include "services/user_files.h"
#include "siminstaller/file_io.h"
#include "syscalls/private_files.h"
#include "syscalls/user_folders.h"

namespace stintra::services {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

base::Error PathEmpty() {
  return base::Error::Of(kErrTokenStorePathEmpty);
}

// "<context>: <inner>" that is also recognisable as an unreadable store.
base::Error Unreadable(std::string_view context, const base::Error& inner) {
  return base::Error::WrapMessage(fmt::format("{}: {}", context, inner.Message()),
                                  base::Error::Of(kErrTokensUnreadable));
}

// Reads `key` into `out` when present; false when it has another type.
template <typename T>
bool ReadField(const json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else {
    if (!it->is_number_integer()) return false;
    out = it->template get<T>();
  }
  return true;
}

}  // namespace

CurrentUser normaliseCurrentUser(const CurrentUser& user) {
  return {TrimSpace(user.id), TrimSpace(user.handle), TrimSpace(user.name)};
}

bool IsEmptyUser(const CurrentUser& user) {
  return IsBlank(user.id) && IsBlank(user.handle) && IsBlank(user.name);
}

bool IsDifferentUser(const CurrentUser& previous, const CurrentUser& next) {
  const CurrentUser a = normaliseCurrentUser(previous);
  const CurrentUser b = normaliseCurrentUser(next);
  if (IsEmptyUser(a) || IsEmptyUser(b)) return false;
  if (!a.id.empty() || !b.id.empty()) return a.id != b.id;
  return a.handle != b.handle;
}

nlohmann::json CurrentUserJson(const CurrentUser& user) {
  return json{{"id", user.id}, {"handle", user.handle}, {"name", user.name}};
}

std::string EncodeTokens(const Tokens& tokens) {
  ordered_json user;
  user["id"] = tokens.User.id;
  user["handle"] = tokens.User.handle;
  user["name"] = tokens.User.name;
  ordered_json out;
  out["at"] = tokens.AccessToken;
  out["rt"] = tokens.RefreshToken;
  out["ate"] = tokens.AccessTokenExpiresAt;
  out["deviceId"] = tokens.DeviceID;
  out["deviceName"] = tokens.DeviceName;
  out["deviceApiKey"] = tokens.DeviceAPIKey;
  out["currentUser"] = std::move(user);
  return out.dump();
}

base::Result<Tokens> DecodeTokens(std::string_view text) {
  const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return base::Fail("invalid JSON");
  if (!parsed.is_object()) return base::Fail("not a JSON object");
  Tokens t;
  bool ok = ReadField(parsed, "at", t.AccessToken) && ReadField(parsed, "rt", t.RefreshToken) &&
            ReadField(parsed, "ate", t.AccessTokenExpiresAt) &&
            ReadField(parsed, "deviceId", t.DeviceID) &&
            ReadField(parsed, "deviceName", t.DeviceName) &&
            ReadField(parsed, "deviceApiKey", t.DeviceAPIKey);
  if (const auto user = parsed.find("currentUser");
      ok && user != parsed.end() && !user->is_null()) {
    ok = user->is_object() && ReadField(*user, "id", t.User.id) &&
         ReadField(*user, "handle", t.User.handle) && ReadField(*user, "name", t.User.name);
  }
  if (!ok) return base::Fail("a field has the wrong type");
  return t;
}

std::string DefaultTokenStorePath() {
  auto dir = syscalls::UserConfigDir();
  if (!dir || dir->empty()) return {};
  return (std::filesystem::path(*dir) / "Stintra" / "tokens.bin").string();
}

TokenStore::TokenStore(std::string path) : path_(std::move(path)) {}

base::Result<Tokens> TokenStore::Load() const {
  std::lock_guard lock(mu_);
  return LoadLocked();
}

base::Result<Tokens> TokenStore::LoadLocked() const {
  if (path_.empty()) return base::Fail(PathEmpty());
  auto blob = siminstaller::ReadWholeFile(path_);
  if (!blob) {
    if (blob.error().Is(siminstaller::kErrFileNotFound)) return Tokens{};
    return base::Fail(base::Error::Wrap("read tokens", std::move(blob.error())));
  }
  auto text = protector_.Unprotect(*blob);
  if (!text) return base::Fail(Unreadable("decrypt tokens", text.error()));
  auto tokens = DecodeTokens(*text);
  if (!tokens) return base::Fail(Unreadable("parse tokens", tokens.error()));
  return tokens;
}

base::Status TokenStore::SaveLocked(const Tokens& tokens) const {
  auto blob = protector_.Protect(EncodeTokens(tokens));
  if (!blob) return base::Fail(base::Error::Wrap("encrypt tokens", blob.error()));
  const std::string dir = FolderOf(path_);
  if (auto made = syscalls::CreatePrivateFolders(dir); !made) {
    return base::Fail(base::Error::Wrap("write tokens", made.error()));
  }
  if (auto written = syscalls::WritePrivateFileAtomically(path_, *blob); !written) {
    return base::Fail(base::Error::Wrap("write tokens", written.error()));
  }
  return {};
}

base::Status TokenStore::MoveDamagedAsideLocked(const base::Error& why) const {
  const std::string aside = path_ + ".damaged";
  std::error_code ec;
  std::filesystem::rename(path_, aside, ec);
  if (ec) return base::Fail(base::Errorf("move damaged tokens aside: {}", ec.message()));
  base::log::Warn("token store unreadable, moved aside; starting a fresh one",
                  {{"file", aside}, {"error", why.Message()}});
  return {};
}

base::Status TokenStore::Update(const std::function<void(Tokens&)>& change) {
  std::lock_guard lock(mu_);
  auto tokens = LoadLocked();
  if (!tokens) return base::Fail(tokens.error());
  change(*tokens);
  return SaveLocked(*tokens);
}

base::Status TokenStore::UpdateReplacingDamaged(const std::function<void(Tokens&)>& change) {
  std::lock_guard lock(mu_);
  auto tokens = LoadLocked();
  if (!tokens && tokens.error().Is(kErrTokensUnreadable)) {
    if (auto moved = MoveDamagedAsideLocked(tokens.error()); !moved) {
      return base::Fail(moved.error());
    }
    tokens = Tokens{};
  }
  if (!tokens) return base::Fail(tokens.error());
  change(*tokens);
  return SaveLocked(*tokens);
}

template <typename T>
base::Result<T> TokenStore::Get(T Tokens::*field) const {
  auto tokens = Load();
  if (!tokens) return base::Fail(tokens.error());
  return std::move(*tokens).*field;
}

base::Result<std::string> TokenStore::GetAccessToken() const {
  return Get(&Tokens::AccessToken);
}
base::Result<std::string> TokenStore::GetRefreshToken() const {
  return Get(&Tokens::RefreshToken);
}
base::Result<std::int64_t> TokenStore::GetExpiresAt() const {
  return Get(&Tokens::AccessTokenExpiresAt);
}
base::Result<std::string> TokenStore::GetDeviceID() const {
  return Get(&Tokens::DeviceID);
}
base::Result<std::string> TokenStore::GetDeviceName() const {
  return Get(&Tokens::DeviceName);
}

base::Result<bool> TokenStore::HasDeviceAPIKey() const {
  auto key = Get(&Tokens::DeviceAPIKey);
  if (!key) return base::Fail(key.error());
  return !IsBlank(*key);
}

base::Result<CurrentUser> TokenStore::GetCurrentUser() const {
  auto user = Get(&Tokens::User);
  if (!user) return base::Fail(user.error());
  return normaliseCurrentUser(*user);
}

base::Status TokenStore::SetTokens(std::string accessToken, std::string refreshToken,
                                   std::int64_t expiresAt) {
  return Update([&](Tokens& t) {
    t.AccessToken = std::move(accessToken);
    t.RefreshToken = std::move(refreshToken);
    t.AccessTokenExpiresAt = expiresAt;
  });
}

base::Status TokenStore::SetCurrentUser(const CurrentUser& user) {
  return Update([&](Tokens& t) {
    const CurrentUser next = normaliseCurrentUser(user);
    if (IsDifferentUser(t.User, next)) t.DeviceAPIKey.clear();
    t.User = next;
  });
}

base::Status TokenStore::ClearCurrentUser() {
  return Update([](Tokens& t) { t.User = {}; });
}

base::Status TokenStore::Clear() {
  std::lock_guard lock(mu_);
  if (path_.empty()) return base::Fail(PathEmpty());
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec) return base::Fail(base::Errorf("remove tokens: {}", ec.message()));
  return {};
}

base::Result<std::string> TokenStore::DeviceApiKey() {
  auto key = Get(&Tokens::DeviceAPIKey);
  if (!key) return base::Fail(key.error());
  return TrimSpace(*key);
}

base::Status TokenStore::ClearDeviceApiKey() {
  return Update([](Tokens& t) { t.DeviceAPIKey.clear(); });
}

base::Result<SignedInUser> TokenStore::SignedIn() {
  auto tokens = Load();
  if (!tokens) return base::Fail(tokens.error());
  if (tokens->RefreshToken.empty()) return SignedInUser{};
  const CurrentUser user = normaliseCurrentUser(tokens->User);
  return SignedInUser{user.id, user.handle};
}

base::Status TokenStore::SetDevice(std::string deviceID, std::string deviceName,
                                   std::string apiKey) {
  bool keyChanged = false;
  auto stored = Update([&](Tokens& t) {
    keyChanged = !TrimSpace(apiKey).empty() && TrimSpace(apiKey) != TrimSpace(t.DeviceAPIKey);
    t.DeviceID = std::move(deviceID);
    t.DeviceName = std::move(deviceName);
    t.DeviceAPIKey = std::move(apiKey);
  });
  if (stored && keyChanged) KeyChangedNow();
  return stored;
}

}  // namespace stintra::services
