#include "connect/end_stream.h"

#include <nlohmann/json.hpp>

#include "connect/code.h"

namespace stintra::connect {
namespace {

using nlohmann::json;

// The error of a parsed {"code", "message"} object; `fallback` when no known code is named.
base::Error ErrorFromJson(const json& obj, Code fallback) {
  Code code = fallback;
  std::string message;
  if (obj.is_object()) {
    if (auto it = obj.find("code"); it != obj.end() && it->is_string()) {
      code = CodeFromName(it->get<std::string>()).value_or(Code::kUnknown);
    }
    if (auto it = obj.find("message"); it != obj.end() && it->is_string()) {
      message = it->get<std::string>();
    }
  }
  return NewError(code, std::move(message));
}

}  // namespace

base::Result<EndStream> ParseEndStream(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Fail(NewError(Code::kInternal, "protocol error: invalid end-of-stream message"));
  }
  EndStream out;
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    out.error = ErrorFromJson(*it, Code::kUnknown);
  }
  if (auto it = doc.find("metadata"); it != doc.end() && it->is_object()) {
    for (const auto& [key, values] : it->items()) {
      if (!values.is_array()) continue;
      for (const auto& v : values) {
        if (v.is_string()) out.metadata.emplace_back(key, v.get<std::string>());
      }
    }
  }
  return out;
}

base::Error ParseUnaryError(std::string_view body, long httpStatus) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  const Code fallback = CodeFromHttpStatus(httpStatus);
  if (doc.is_discarded() || !doc.is_object()) {
    return NewError(fallback, fmt::format("HTTP status {}", httpStatus));
  }
  return ErrorFromJson(doc, fallback);
}

}  // namespace stintra::connect
