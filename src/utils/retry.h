#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace stintra::utils {

inline constexpr base::Duration kRetryFirstDelay = std::chrono::seconds(1);
inline constexpr base::Duration kRetryMaxDelay = std::chrono::seconds(10);

// Runs `operation` until it succeeds or the context ends, waiting 1 s after the first failure
// and doubling the wait up to 10 s. Logs nothing: the operation decides what to say.
void RetryFunc(const base::Context& ctx, const std::function<base::Status()>& operation,
               base::Clock& clock);

}  // namespace stintra::utils
