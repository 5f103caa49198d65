#pragma once

// The JSON documents in which a Connect server reports the outcome of a call: the end-of-stream
// message of streaming calls and the error body of unary calls.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace stintra::connect {

// Header or trailer pairs; names in lower case.
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct EndStream {
  std::optional<base::Error> error;  // none: the call ended cleanly
  Metadata metadata;                 // trailing metadata, in document order
};

// {"error": {"code": "...", "message": "..."}, "metadata": {"key": ["value", ...]}}; every part
// optional. An error without a known code counts as "unknown".
base::Result<EndStream> ParseEndStream(std::string_view json);

// The error body of a unary call ({"code": ..., "message": ...}); `httpStatus` supplies the code
// when the body names none or is not JSON.
base::Error ParseUnaryError(std::string_view body, long httpStatus);

}  // namespace stintra::connect
