#pragma once

#include <atomic>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "services/registry.h"

namespace stintra::desktop {

// The largest message or argument text the page may send; anything longer is refused unread.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;

inline constexpr base::ErrorKind kErrShuttingDown{"the application is shutting down"};

// `value` as compact JSON text; text that is not UTF-8 is replaced, never thrown on.
std::string JsonText(const nlohmann::json& value);

// One message as the page sent it over the WebSocket: a call, or the events it follows.
struct CallMessage {
  nlohmann::json id;  // echoed in the answer; null when the message had none
  std::string service;
  std::string method;
  nlohmann::json args = nlohmann::json::array();
  std::optional<std::string> problem;  // why the message cannot be called
  // Set for {"type":"follow","names":[...]}: the only events the page wants from now on.
  std::optional<std::vector<std::string>> follow;
};

// Reads {"type":"call","id":N,"service":S,"method":M,"args":[...]} or
// {"type":"follow","names":[N,...]}. Never throws: a message that cannot be read comes back with
// `problem` set (and its id when one could be read).
CallMessage ReadCallMessage(std::string_view text);

// The followed event names from a JSON array of strings; nullopt when it is not one.
std::optional<std::vector<std::string>> ReadFollowedNames(const nlohmann::json& names);

// {"type":"result","id":N,"result":...} or {"type":"error","id":N,"message":"..."}.
std::string AnswerMessage(const nlohmann::json& id, const base::Result<nlohmann::json>& result);

// {"type":"event","name":E,"payload":...} from the payload's JSON text.
std::string EventMessage(std::string_view name, std::string_view payloadJson);

// Carries the page's calls to the services registry; knows nothing of which services exist.
// Thread-safe: the registry is read-only once the host has started and every call may run on
// any thread; the shutdown flag is atomic.
class Bridge {
 public:
  explicit Bridge(const services::Registry& registry) : registry_(registry) {}

  // Calls `service`.`method` with a JSON argument array; refused once shutdown has begun.
  base::Result<nlohmann::json> Call(std::string_view service, std::string_view method,
                                    const nlohmann::json& args) const;

  // The window's form: arguments as JSON text; the answer is the result as JSON text, or
  // {"error":"message"}.
  std::string CallText(std::string_view service, std::string_view method,
                       std::string_view argsJson) const;

  // The WebSocket's form: the answer to one message, or nothing for a message without an id
  // that cannot be read.
  std::optional<std::string> Answer(const CallMessage& message) const;

  // From now on every call is refused, so no service is entered while the host tears down.
  void BeginShutdown() { shuttingDown_.store(true); }
  bool ShuttingDown() const { return shuttingDown_.load(); }

 private:
  const services::Registry& registry_;
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace stintra::desktop
