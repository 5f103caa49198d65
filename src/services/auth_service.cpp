#include "services/auth_service.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <utility>

#include "base/log.h"
#include "services/auth_text.h"
#include "services/secret_text.h"
#include "syscalls/computer_name.h"

namespace stintra::services {
namespace {

using nlohmann::json;

constexpr std::string_view kExchangePath = "/auth/desktop-exchange";
constexpr std::string_view kMintPath = "/stintra.user.v1.UserService/MintDesktopApiKey";

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') {
    s.pop_back();
  }
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The value of `key` in `object`: the exact key, else the first that matches without case.
const json* FindKey(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (const auto it = object.find(key); it != object.end()) return &*it;
  for (const auto& [name, value] : object.items()) {
    if (EqualFold(name, key)) return &value;
  }
  return nullptr;
}

std::string StringAt(const json& object, std::string_view key) {
  const json* v = FindKey(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The string keys of a response must be strings and the numbers numbers; a null is absent.
base::Status CheckTypes(const json& object, std::initializer_list<std::string_view> strings,
                        std::initializer_list<std::string_view> integers) {
  for (std::string_view key : strings) {
    const json* v = FindKey(object, key);
    if (v != nullptr && !v->is_null() && !v->is_string()) {
      return base::Fail(base::Errorf("{} is not a string", key));
    }
  }
  for (std::string_view key : integers) {
    const json* v = FindKey(object, key);
    if (v != nullptr && !v->is_null() && !v->is_number_integer()) {
      return base::Fail(base::Errorf("{} is not an integer", key));
    }
  }
  return {};
}

// The JSON object in `body`; error texts never quote the body, which carries secrets.
base::Result<json> DecodeObject(std::string_view body) {
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return base::Fail("invalid JSON");
  if (!parsed.is_object()) return base::Fail("not a JSON object");
  return parsed;
}

std::string FirstNotBlank(std::initializer_list<std::string> candidates) {
  for (const std::string& c : candidates) {
    if (!IsBlank(c)) return c;
  }
  return {};
}

base::Error RequestError(std::string_view what, const base::Error& e) {
  return e.Is(kErrBadRequest) ? base::Error::Wrap(fmt::format("create {} request", what), e)
                              : base::Error::Wrap(what, e);
}

}  // namespace

CurrentUser currentUserFromDesktopExchange(const json& response) {
  static const json kNoUser = json::object();
  const json* found = FindKey(response, "user");
  const json& user = found != nullptr && found->is_object() ? *found : kNoUser;
  return normaliseCurrentUser({
      FirstNotBlank({StringAt(user, "id"), StringAt(user, "userId"), StringAt(response, "userId"),
                     StringAt(response, "user_id")}),
      FirstNotBlank({StringAt(user, "handle"), StringAt(user, "nickname"),
                     StringAt(response, "handle"), StringAt(response, "nickname")}),
      FirstNotBlank({StringAt(user, "name"), StringAt(user, "fullname"), StringAt(response, "name"),
                     StringAt(response, "fullname")}),
  });
}

base::Result<std::string> newDeviceID() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::array<char, 256> text{};
    ERR_error_string_n(ERR_get_error(), text.data(), text.size());
    return base::Fail(base::Error::Wrap("create device id", base::Error(text.data())));
  }
  std::string id = "desktop-";
  for (unsigned char b : bytes) {
    id += fmt::format("{:02x}", b);
  }
  return id;
}

std::string defaultDeviceName(const base::Result<std::string>& hostName) {
  std::string name = hostName ? TrimSpace(*hostName) : std::string();
  return name.empty() ? std::string("Desktop app") : name;
}

AuthService::AuthService(AuthServiceDeps deps)
    : webBaseURL_(std::move(deps.webBaseURL)),
      apiBaseURL_(
          TrimTrailingSlashes(IsBlank(deps.apiBaseURL) ? webBaseURL_ : TrimSpace(deps.apiBaseURL))),
      store_(*deps.store),
      events_(*deps.events),
      browser_(*deps.browser),
      clock_(*deps.clock),
      transport_(deps.transport ? std::move(deps.transport)
                                : std::make_shared<NetworkAuthTransport>(kAuthRequestLimit)),
      hostName_(deps.hostName ? std::move(deps.hostName)
                              : [] { return syscalls::ComputerName(); }) {}

base::Status AuthService::BeginSignin() {
  auto secret = NewSigninSecret();
  if (!secret) return base::Fail(secret.error());
  const std::string url = fmt::format(
      "{}/auth/login/discord?desktop=1&state={}&code_challenge={}&code_challenge_method=S256",
      webBaseURL_, secret->state, secret->challenge);
  const std::string state = secret->state;
  {
    std::lock_guard lock(mu_);
    pending_ = PendingSignin{clock_.Monotonic(), std::move(*secret)};
  }
  auto opened = browser_.OpenURL(url);
  if (!opened) {
    std::lock_guard lock(mu_);
    if (pending_ && pending_->secret.state == state) pending_.reset();
  }
  return opened;
}

base::Result<std::string> AuthService::TakePendingSignin(std::optional<std::string_view> state) {
  std::lock_guard lock(mu_);
  if (!pending_ || clock_.Monotonic() - pending_->since > kSigninPendingLimit) {
    pending_.reset();
    return base::Fail(kErrNoPendingSignin);
  }
  if (state && !SameSecret(*state, pending_->secret.state)) {
    return base::Fail(kErrNoPendingSignin);
  }
  std::string verifier = std::move(pending_->secret.verifier);
  pending_.reset();
  return verifier;
}

base::Status AuthService::HandleCallback(std::string_view code,
                                         std::optional<std::string_view> state) {
  auto completed = CompleteSignin(code, state);
  if (!completed) {
    events_.Emit(kSigninFailedEvent, json{{"message", completed.error().Message()}});
  }
  return completed;
}

base::Status AuthService::CompleteSignin(std::string_view code,
                                         std::optional<std::string_view> state) {
  auto verifier = TakePendingSignin(state);
  if (!verifier) return base::Fail(verifier.error());
  auto exchanged = ExchangeCode(code, *verifier);
  if (!exchanged) return base::Fail(exchanged.error());
  if (auto stored = StoreSignin(*exchanged); !stored) return stored;
  if (auto minted = MintDesktopApiKey(); !minted) {
    base::log::Printf("MintDesktopApiKey: {}", minted.error().Message());
  }
  events_.Emit("auth:signed-in", nullptr);
  return {};
}

base::Result<json> AuthService::ExchangeCode(std::string_view code, std::string_view verifier) {
  // The verifier proves this process began the sign-in the code was issued to.
  const std::string body = json{{"code", code}, {"code_verifier", verifier}}.dump();
  auto reply = transport_->PostJSON(webBaseURL_ + std::string(kExchangePath), body);
  if (!reply) return base::Fail(RequestError("desktop-exchange", reply.error()));
  if (reply->status != 200) {
    return base::Fail(base::Errorf("desktop-exchange: status {}", reply->status));
  }
  auto decoded = DecodeObject(reply->body);
  if (decoded) {
    if (auto typed = CheckTypes(
            *decoded, {"at", "rt", "userId", "user_id", "handle", "nickname", "name", "fullname"},
            {"ate"});
        !typed) {
      decoded = base::Fail(typed.error());
    }
  }
  if (!decoded) {
    return base::Fail(base::Error::Wrap("decode desktop-exchange response", decoded.error()));
  }
  return decoded;
}

base::Status AuthService::StoreSignin(const json& exchanged) {
  const json* ate = FindKey(exchanged, "ate");
  const std::int64_t expiresAt =
      ate != nullptr && ate->is_number_integer() ? ate->get<std::int64_t>() : 0;
  auto stored = store_.UpdateReplacingDamaged([&](Tokens& t) {
    t.AccessToken = StringAt(exchanged, "at");
    t.RefreshToken = StringAt(exchanged, "rt");
    t.AccessTokenExpiresAt = expiresAt;
  });
  if (!stored) return stored;
  const CurrentUser user = currentUserFromDesktopExchange(exchanged);
  if (IsEmptyUser(user)) return {};
  return store_.SetCurrentUser(user);
}

base::Result<AuthService::DeviceIdentity> AuthService::EnsureDeviceIdentity() {
  auto tokens = store_.Load();
  if (!tokens) return base::Fail(tokens.error());
  if (!tokens->DeviceID.empty() && !IsBlank(tokens->DeviceName)) {
    return DeviceIdentity{tokens->DeviceID, tokens->DeviceName};
  }
  DeviceIdentity identity{tokens->DeviceID, {}};
  if (identity.id.empty()) {
    auto made = newDeviceID();
    if (!made) return base::Fail(made.error());
    identity.id = std::move(*made);
  }
  identity.name = defaultDeviceName(hostName_());
  auto stored = store_.Update([&](Tokens& t) {
    t.DeviceID = identity.id;
    t.DeviceName = identity.name;
  });
  if (!stored) return base::Fail(stored.error());
  return identity;
}

base::Result<json> AuthService::RequestDeviceKey(const std::string& accessToken,
                                                 const DeviceIdentity& local) {
  nlohmann::ordered_json request;
  request["deviceId"] = local.id;
  request["deviceName"] = local.name;
  auto reply =
      transport_->CallJSON(apiBaseURL_ + std::string(kMintPath), accessToken, request.dump());
  if (!reply) return base::Fail(RequestError("mint desktop api key", reply.error()));
  auto decoded = DecodeObject(*reply);
  if (decoded) {
    if (auto typed = CheckTypes(*decoded, {"apikey", "deviceId", "deviceName"}, {}); !typed) {
      decoded = base::Fail(typed.error());
    }
  }
  if (!decoded) {
    return base::Fail(base::Error::Wrap("decode mint desktop api key response", decoded.error()));
  }
  return decoded;
}

base::Status AuthService::MintDesktopApiKey() {
  auto tokens = store_.Load();
  if (!tokens) return base::Fail(base::Error::Wrap("get access token", tokens.error()));
  const std::string accessToken = TrimSpace(tokens->AccessToken);
  if (accessToken.empty()) return base::Fail("access token is required");
  auto local = EnsureDeviceIdentity();
  if (!local) return base::Fail(base::Error::Wrap("ensure device identity", local.error()));
  auto minted = RequestDeviceKey(accessToken, *local);
  if (!minted) return base::Fail(minted.error());
  const std::string apiKey = TrimSpace(StringAt(*minted, "apikey"));
  if (apiKey.empty()) return base::Fail("mint desktop api key response missing api key");
  std::string deviceID = TrimSpace(StringAt(*minted, "deviceId"));
  std::string deviceName = TrimSpace(StringAt(*minted, "deviceName"));
  if (deviceID.empty()) deviceID = local->id;
  if (deviceName.empty()) deviceName = local->name;
  if (auto stored = store_.SetDevice(deviceID, deviceName, apiKey); !stored) return stored;
  events_.Emit("auth:device-key", json{{"deviceId", deviceID}, {"deviceName", deviceName}});
  return {};
}

base::Status AuthService::SignOut() {
  {
    std::lock_guard lock(mu_);
    pending_.reset();
  }
  if (auto cleared = store_.Clear(); !cleared) return cleared;
  events_.Emit("auth:signed-out", nullptr);
  return {};
}

base::Result<CurrentUser> AuthService::GetCurrentUser() const {
  return store_.GetCurrentUser();
}

base::Result<bool> AuthService::IsSignedIn() const {
  auto refresh = store_.GetRefreshToken();
  if (!refresh) return base::Fail(refresh.error());
  return !refresh->empty();
}

}  // namespace stintra::services
