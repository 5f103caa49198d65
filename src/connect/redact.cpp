#include "connect/redact.h"

#include <strings.h>

#include <string>
#include <vector>

namespace stintra::connect::internal {
namespace {

void ReplaceAll(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 1)) {
    text.replace(pos, secret.size(), "[redacted]");
  }
}

}  // namespace

base::Error RedactCredentials(base::Error err, const Headers& request) {
  std::vector<std::string> secrets;
  for (const auto& [k, v] : request) {
    if (strcasecmp(k.c_str(), "authorization") != 0 || v.empty()) continue;
    secrets.push_back(v);
    if (auto space = v.find(' '); space != std::string::npos && space + 1 < v.size()) {
      secrets.push_back(v.substr(space + 1));
    }
  }
  if (secrets.empty()) return err;
  auto needs = [&](const std::string& text) {
    for (const auto& s : secrets) {
      if (text.find(s) != std::string::npos) return true;
    }
    return false;
  };
  if (!needs(err.Message())) return err;
  auto ce = AsConnectError(err);
  std::string message = ce ? ce->message : err.Message();
  for (const auto& s : secrets)
    ReplaceAll(message, s);
  if (ce) return NewError(ce->code, std::move(message));
  return base::Error(std::move(message));
}

}  // namespace stintra::connect::internal
