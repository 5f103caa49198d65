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

// The hand-over was refused or not acknowledged with exactly "ok": the link is still ours.
inline constexpr base::ErrorKind kErrHandOverNotAcknowledged{
    "deep link hand-over not acknowledged"};

// The code of a sign-in callback link: scheme "stintra" (any case), host "auth", path
// "/callback" and a non-empty first "code" value. Nothing for any other text.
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

// Hands `link` to the copy listening on `address` ("ip:port"): success only when it answers
// with exactly the line "ok".
base::Status forwardDesktopDeepLink(std::string_view address, std::string_view link);

// Receives one accepted callback link (trimmed) on the server's handler thread.
using DeepLinkHandler = std::function<void(const std::string& link)>;

// The hand-over server. The I/O thread accepts and reads; a callback link seen for the first
// time is acknowledged with "ok" and queued for the handler thread, which runs the handler
// for one link at a time. Anything else gets no "ok" (so its sender handles it itself).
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
                                                                         DeepLinkHandler handler);

// The sign-in step that consumes a code: AuthService::HandleCallback in the application.
using CallbackCodeHandler = std::function<base::Status(std::string_view code)>;

// A link from the hand-over server or the command line: signs in and brings the windows to
// the front.
void handleDesktopAuthCallback(std::string_view link, const CallbackCodeHandler& handleCallback,
                               WindowManager& windows);

// A link the desktop shell reports for a launch: signs in, without bringing windows forward.
void handleDesktopLaunchURL(std::string_view url, const CallbackCodeHandler& handleCallback);

}  // namespace stintra::services
