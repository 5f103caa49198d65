/*
 * Calls an operation with doubling waits until it succeeds, the context ends, or a sleep is cut
 * short.
 */
#include "utils/retry.h"

#include <algorithm>

namespace stintra::utils {

void RetryFunc(const base::Context& ctx, const std::function<base::Status()>& operation,
               base::Clock& clock) {
  base::Duration delay = kRetryFirstDelay;
  for (;;) {
    if (ctx.Done()) return;
    if (operation()) return;
    if (!clock.Sleep(ctx, delay)) return;
    // Waits run 1, 2, 4, 8, then 10 s.
    delay = std::min(delay * 2, kRetryMaxDelay);
  }
}

}  // namespace stintra::utils
