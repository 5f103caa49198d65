#pragma once

// Test support: a process resource limit lowered for a scope, restored afterwards, so that file
// writes and opens fail as they do on a full disk or with every descriptor in use.

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace stintra::syscalls::testing {

class ScopedResourceLimit {
 public:
  // RLIMIT_FSIZE: a write that crosses `limit` bytes is cut short and the next one fails
  // (EFBIG) instead of the process being stopped by SIGXFSZ. RLIMIT_NOFILE: opens fail (EMFILE)
  // once descriptors up to `limit` are in use.
  ScopedResourceLimit(int resource, std::size_t limit) : resource_(resource) {
    getrlimit(resource_, &saved_);
    if (resource_ == RLIMIT_FSIZE) previousXfsz_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ok_ = setrlimit(resource_, &lowered) == 0;
  }
  ~ScopedResourceLimit() {
    setrlimit(resource_, &saved_);
    if (resource_ == RLIMIT_FSIZE) std::signal(SIGXFSZ, previousXfsz_);
  }
  ScopedResourceLimit(const ScopedResourceLimit&) = delete;
  ScopedResourceLimit& operator=(const ScopedResourceLimit&) = delete;

  bool Ok() const { return ok_; }

 private:
  const int resource_;
  rlimit saved_{};
  void (*previousXfsz_)(int) = SIG_DFL;
  bool ok_ = false;
};

}  // namespace stintra::syscalls::testing
