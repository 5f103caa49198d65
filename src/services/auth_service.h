#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "services/auth_http.h"
#include "services/registry.h"
#include "services/shell.h"
#include "services/signin_secret.h"
#include "services/token_store.h"

namespace stintra::services {

// A callback that no sign-in of this application asked for (none begun, already used, too old,
// or carrying another sign-in's state): any local program could otherwise sign the user in to
// another account. The text is what the page shows.
inline constexpr base::ErrorKind kErrNoPendingSignin{
    "This sign-in link has expired. Sign in again."};

// Emitted with {"message": text} when a sign-in callback fails, so the page can say why: the
// callback arrives from the browser, not from a call the page made.
inline constexpr std::string_view kSigninFailedEvent = "auth:signin-failed";

// How long after BeginSignin the browser may come back with a code.
inline constexpr base::Duration kSigninPendingLimit = std::chrono::minutes(10);
// Each call to the web site or the API.
inline constexpr base::Duration kAuthRequestLimit = std::chrono::seconds(15);

// The user named by the code exchange's answer: per field, the first candidate that is not
// blank, normalised. Keys match without regard to case.
CurrentUser currentUserFromDesktopExchange(const nlohmann::json& response);

// "desktop-" and 32 lower-case hexadecimal digits from the system's secure random source.
base::Result<std::string> newDeviceID();
// The host name, trimmed, or "Desktop app" when it is unknown or blank.
std::string defaultDeviceName(const base::Result<std::string>& hostName);

struct AuthServiceDeps {
  std::string webBaseURL;
  std::string apiBaseURL;  // blank: the web base URL
  TokenStore* store = nullptr;
  EventSink* events = nullptr;
  Browser* browser = nullptr;
  base::Clock* clock = nullptr;
  std::shared_ptr<AuthTransport> transport{};  // none: the network, 15 s per request
  // This computer's name; none: the system's.
  std::function<base::Result<std::string>()> hostName{};
};

// Sign-in through the browser, the code exchange and the device key. Any thread may call any
// operation. mu_ guards only the pending sign-in and its secrets; the store serialises its own
// file, and no lock is held over a network call or an event.
class AuthService {
 public:
  struct DeviceIdentity {
    std::string id;
    std::string name;
  };

  explicit AuthService(AuthServiceDeps deps);  // NewAuthServiceWithDeps

  // Opens "<web base>/auth/login/discord?desktop=1" with a fresh `state` and PKCE challenge
  // and expects one callback from it; a new sign-in replaces one still pending.
  base::Status BeginSignin();
  // Completes the pending sign-in with the browser's one-time code. A callback link that
  // carries a `state` must carry the pending sign-in's. A failure is also emitted as
  // kSigninFailedEvent.
  base::Status HandleCallback(std::string_view code,
                              std::optional<std::string_view> state = std::nullopt);
  base::Status MintDesktopApiKey();
  base::Status SignOut();
  base::Result<CurrentUser> GetCurrentUser() const;
  base::Result<bool> IsSignedIn() const;
  base::Result<DeviceIdentity> EnsureDeviceIdentity();

  const std::string& WebBaseURL() const { return webBaseURL_; }
  const std::string& APIBaseURL() const { return apiBaseURL_; }

 private:
  struct PendingSignin {
    base::Instant since;
    SigninSecret secret;
  };

  // The verifier of the sign-in this callback completes. A stale or unknown sign-in is forgotten;
  // a foreign state leaves the pending sign-in for its own link.
  base::Result<std::string> TakePendingSignin(std::optional<std::string_view> state);
  base::Status CompleteSignin(std::string_view code, std::optional<std::string_view> state);
  base::Result<nlohmann::json> ExchangeCode(std::string_view code, std::string_view verifier);
  base::Status StoreSignin(const nlohmann::json& exchanged);
  base::Result<nlohmann::json> RequestDeviceKey(const std::string& accessToken,
                                                const DeviceIdentity& local);

  const std::string webBaseURL_;
  const std::string apiBaseURL_;
  TokenStore& store_;
  EventSink& events_;
  Browser& browser_;
  base::Clock& clock_;
  const std::shared_ptr<AuthTransport> transport_;
  const std::function<base::Result<std::string>()> hostName_;

  std::mutex mu_;
  std::optional<PendingSignin> pending_;  // guarded by mu_
};

// Binds "TokenStoreService.*" and "AuthService.*" to the registry.
base::Status RegisterTokenStoreService(Registry& registry, TokenStore& store);
base::Status RegisterAuthService(Registry& registry, AuthService& auth);

}  // namespace stintra::services
