#pragma once

// Sign-in links of the application's own URL scheme ("stintra://auth/callback?code=…") and
// their hand-over from a second copy of the application to the one already running, over one
// line of text on a fixed loopback port.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "services/shell.h"

namespace stintra::services {

inline constexpr std::string_view kDesktopDeepLinkAddress = "127.0.0.1:49387";
// The whole exchange, from the connection on, on both sides.
inline constexpr base::Duration kDeepLinkExchangeLimit = std::chrono::seconds(2);
// How long the hand-over client waits for the connection.
inline constexpr base::Duration kDeepLinkConnectLimit = std::chrono::milliseconds(250);
// The longest line the server reads; longer ones are cut here.
inline constexpr std::size_t kDeepLinkMaxLine = 4096;
// Connections served at once; more are closed at once (a local program flooding the port).
inline constexpr std::size_t kDeepLinkMaxConnections = 8;

// The hand-over was refused or not acknowledged with exactly "ok", or the listener could not
// prove it is this user's running copy: the link is still ours.
inline constexpr base::ErrorKind kErrHandOverNotAcknowledged{
    "deep link hand-over not acknowledged"};

// Before a later copy sends a link, it sends kHandOverChallenge and a random challenge on one
// line; the listener answers kHandOverProof and HandOverProof(key, challenge) on one line (see
// hand_over_key.h). A line without the challenge is taken as a link, as before.
inline constexpr std::string_view kHandOverChallenge = "prove ";
inline constexpr std::string_view kHandOverProof = "proof ";

// What a sign-in callback link carries: the one-time code and, when the link has one, the state
// of the sign-in it answers.
struct AuthCallback {
  std::string code;
  std::optional<std::string> state;
};

// A sign-in callback link: scheme "stintra" (any case), host "auth", path "/callback" and a
// non-empty first "code" value; the first "state" value when there is one. Nothing for any
// other text.
std::optional<AuthCallback> desktopAuthCallback(std::string_view link);

// The code of a sign-in callback link (desktopAuthCallback).
std::optional<std::string> desktopAuthCallbackCode(std::string_view link);

struct StartupDeepLink {
  std::optional<std::string> link;  // to handle in this process once it runs
  bool exitNow = false;             // another copy took the link
};

// At start-up: a command line of exactly the program and one callback link is forwarded; when
// that fails, the link is kept for this process. Anything else is not a deep link.
StartupDeepLink resolveDesktopStartupDeepLink(
    const std::vector<std::string>& args,
    const std::function<base::Status(const std::string&)>& forward);

// Hands `link` to the copy listening on `address` ("ip:port"): only to a listener that proves
// it holds the key stored at `keyPath`, and success only when it then answers with exactly the
// line "ok". Without a key the link is not sent at all.
base::Status forwardDesktopDeepLink(std::string_view address, std::string_view link,
                                    const std::string& keyPath);

// Receives one accepted callback link (trimmed) on the server's handler thread.
using DeepLinkHandler = std::function<void(const std::string& link)>;

// The hand-over server. Once the port is bound it stores a new key at its key path (removed by
// Close) and proves it holds it to a later copy that asks. The I/O thread accepts and reads; a
// callback link seen for the first time is acknowledged with "ok" and queued for the handler
// thread, which runs the handler for one link at a time. Anything else gets no "ok" (so its
// sender handles it itself).
class DeepLinkServer {
 public:
  virtual ~DeepLinkServer() = default;
  // "ip:port" actually bound (the port is known when 0 was asked for).
  virtual std::string Address() const = 0;
  // Stops accepting, ends open connections and joins both threads after the running handler
  // call; links still queued are dropped. Called again, does nothing.
  virtual void Close() = 0;
};

base::Result<std::unique_ptr<DeepLinkServer>> startDesktopDeepLinkServer(std::string_view address,
                                                                         std::string keyPath,
                                                                         DeepLinkHandler handler);

// The sign-in step that consumes a callback: AuthService::HandleCallback in the application.
using CallbackCodeHandler = std::function<base::Status(const AuthCallback& callback)>;

// A link from the hand-over server or the command line: signs in and brings the windows to
// the front.
void handleDesktopAuthCallback(std::string_view link, const CallbackCodeHandler& handleCallback,
                               WindowManager& windows);

// A link the desktop shell reports for a launch: signs in, without bringing windows forward.
void handleDesktopLaunchURL(std::string_view url, const CallbackCodeHandler& handleCallback);

}  // namespace stintra::services
