// The sign-in services as the page calls them: "TokenStoreService.GetAccessToken", ...

#include <optional>
#include <utility>

#include "services/auth_service.h"

namespace stintra::services {
namespace {

using nlohmann::json;

template <typename T>
base::Result<json> ToJson(base::Result<T> result) {
  if (!result) return base::Fail(std::move(result.error()));
  if constexpr (std::is_same_v<T, CurrentUser>) {
    return CurrentUserJson(*result);
  } else {
    return json(std::move(*result));
  }
}

base::Result<json> ToJson(const base::Status& status) {
  if (!status) return base::Fail(status.error());
  return json(nullptr);
}

// An operation without arguments.
template <typename F>
Operation NoArgs(F f) {
  return [f = std::move(f)](const json& args) -> base::Result<json> {
    ArgReader reader(args, 0);
    if (!reader.Ok()) return base::Fail(reader.Err());
    return ToJson(f());
  };
}

base::Status RegisterAll(Registry& registry, std::string_view service,
                         std::initializer_list<std::pair<std::string_view, Operation>> ops) {
  for (const auto& [method, op] : ops) {
    if (auto done = registry.Register(service, method, op); !done) return done;
  }
  return {};
}

Operation SetTokensOp(TokenStore& store) {
  return [&store](const json& args) -> base::Result<json> {
    ArgReader reader(args, 3);
    auto at = reader.String(0);
    auto rt = reader.String(1);
    auto ate = reader.Int(2);
    if (!reader.Ok()) return base::Fail(reader.Err());
    return ToJson(store.SetTokens(std::move(at), std::move(rt), ate));
  };
}

Operation SetCurrentUserOp(TokenStore& store) {
  return [&store](const json& args) -> base::Result<json> {
    ArgReader reader(args, 1);
    const json& user = reader.Object(0);
    if (!reader.Ok()) return base::Fail(reader.Err());
    const auto field = [&](const char* key) {
      const auto it = user.find(key);
      return it != user.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return ToJson(store.SetCurrentUser({field("id"), field("handle"), field("name")}));
  };
}

}  // namespace

base::Status RegisterTokenStoreService(Registry& registry, TokenStore& store) {
  TokenStore* s = &store;
  return RegisterAll(registry, "TokenStoreService",
                     {
                         {"GetAccessToken", NoArgs([s] { return s->GetAccessToken(); })},
                         {"GetRefreshToken", NoArgs([s] { return s->GetRefreshToken(); })},
                         {"GetExpiresAt", NoArgs([s] { return s->GetExpiresAt(); })},
                         {"GetDeviceID", NoArgs([s] { return s->GetDeviceID(); })},
                         {"GetDeviceName", NoArgs([s] { return s->GetDeviceName(); })},
                         {"HasDeviceAPIKey", NoArgs([s] { return s->HasDeviceAPIKey(); })},
                         {"GetCurrentUser", NoArgs([s] { return s->GetCurrentUser(); })},
                         {"SetTokens", SetTokensOp(store)},
                         {"SetCurrentUser", SetCurrentUserOp(store)},
                         {"ClearCurrentUser", NoArgs([s] { return s->ClearCurrentUser(); })},
                         {"Clear", NoArgs([s] { return s->Clear(); })},
                     });
}

base::Status RegisterAuthService(Registry& registry, AuthService& auth) {
  AuthService* a = &auth;
  const Operation handleCallback = [a](const json& args) -> base::Result<json> {
    // The code, and the link's state when it carried one.
    ArgReader reader(args, 1, 2);
    auto code = reader.String(0);
    std::optional<std::string> state;
    if (reader.Count() > 1) state = reader.String(1);
    if (!reader.Ok()) return base::Fail(reader.Err());
    return ToJson(a->HandleCallback(code, state));
  };
  return RegisterAll(registry, "AuthService",
                     {
                         {"BeginSignin", NoArgs([a] { return a->BeginSignin(); })},
                         {"HandleCallback", handleCallback},
                         {"MintDesktopApiKey", NoArgs([a] { return a->MintDesktopApiKey(); })},
                         {"SignOut", NoArgs([a] { return a->SignOut(); })},
                         {"GetCurrentUser", NoArgs([a] { return a->GetCurrentUser(); })},
                         {"IsSignedIn", NoArgs([a] { return a->IsSignedIn(); })},
                     });
}

}  // namespace stintra::services
