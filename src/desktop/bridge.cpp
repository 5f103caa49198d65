#include "desktop/bridge.h"

#include <fmt/format.h>

namespace stintra::desktop {

using base::Fail;
using nlohmann::json;

namespace {

std::string TooLarge(std::size_t size) {
  return fmt::format("message too large ({} bytes, at most {})", size, kMaxMessageBytes);
}

// The string member `key`, or a problem text.
std::optional<std::string> StringMember(const json& message, const char* key, std::string& out) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return fmt::format("the call needs a non-empty string \"{}\"", key);
  }
  out = it->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::string JsonText(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

CallMessage ReadCallMessage(std::string_view text) {
  CallMessage call;
  if (text.size() > kMaxMessageBytes) {
    call.problem = TooLarge(text.size());
    return call;
  }
  const json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) {
    call.problem = "the message is not a JSON object";
    return call;
  }
  if (const auto id = message.find("id");
      id != message.end() && (id->is_number() || id->is_string())) {
    call.id = *id;
  }
  const auto type = message.find("type");
  if (type != message.end() && *type == "follow") {
    const auto names = message.find("names");
    call.follow = names == message.end() ? std::nullopt : ReadFollowedNames(*names);
    if (!call.follow) call.problem = "the followed events must be a JSON array of names";
    return call;
  }
  if (type == message.end() || *type != "call") {
    call.problem = "unknown message type";
    return call;
  }
  if (auto problem = StringMember(message, "service", call.service)) {
    call.problem = std::move(problem);
    return call;
  }
  if (auto problem = StringMember(message, "method", call.method)) {
    call.problem = std::move(problem);
    return call;
  }
  if (const auto args = message.find("args"); args != message.end()) {
    if (!args->is_array()) {
      call.problem = "the arguments must be a JSON array";
      return call;
    }
    call.args = *args;
  }
  return call;
}

std::optional<std::vector<std::string>> ReadFollowedNames(const json& names) {
  if (!names.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    if (!name.is_string()) return std::nullopt;
    out.push_back(name.get<std::string>());
  }
  return out;
}

std::string AnswerMessage(const json& id, const base::Result<json>& result) {
  json answer = result ? json{{"type", "result"}, {"id", id}, {"result", *result}}
                       : json{{"type", "error"}, {"id", id}, {"message", result.error().Message()}};
  return JsonText(answer);
}

std::string EventMessage(std::string_view name, std::string_view payloadJson) {
  // The payload is already JSON text (the hub encodes it once for every page).
  return fmt::format(R"({{"type":"event","name":{},"payload":{}}})", JsonText(json(name)),
                     payloadJson.empty() ? std::string_view("null") : payloadJson);
}

base::Result<json> Bridge::Call(std::string_view service, std::string_view method,
                                const json& args) const {
  if (ShuttingDown()) return Fail(kErrShuttingDown);
  return registry_.Call(service, method, args);
}

std::string Bridge::CallText(std::string_view service, std::string_view method,
                             std::string_view argsJson) const {
  base::Result<json> result = Fail("no result");
  if (argsJson.size() > kMaxMessageBytes) {
    result = Fail(TooLarge(argsJson.size()));
  } else {
    json args = argsJson.empty() ? json::array()
                                 : json::parse(argsJson, nullptr, /*allow_exceptions=*/false);
    result = args.is_discarded() ? Fail("the arguments are not valid JSON")
                                 : Call(service, method, args);
  }
  const json answer = result ? *result : json{{"error", result.error().Message()}};
  return JsonText(answer);
}

std::optional<std::string> Bridge::Answer(const CallMessage& message) const {
  if (message.problem) {
    if (message.id.is_null()) return std::nullopt;
    return AnswerMessage(message.id, Fail(*message.problem));
  }
  return AnswerMessage(message.id, Call(message.service, message.method, message.args));
}

}  // namespace stintra::desktop
