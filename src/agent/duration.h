#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace stintra::agent {

// A duration written as one or more <number><unit> parts, units "ns", "us", "ms", "s", "m",
// "h" ("100ms", "1.5s", "1m30s"); "0" alone is zero. Negative values are refused.
base::Result<base::Duration> ParseDuration(std::string_view text);

}  // namespace stintra::agent
