#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::syscalls {

// Encrypts data so that only the current user can read it back. On Windows this is the user's
// data protection (DPAPI). Elsewhere it is AES-256-GCM under a random per-user key that the
// Secret Service keeps; where no Secret Service can be reached the key lives in a file only the
// user may read ("Stintra/data-protection.key" in the user's configuration folder), and one
// warning line says so.
//
// Failures read "CryptProtectData: %w" and "CryptUnprotectData: %w". Data that was not
// protected here for this user fails to unprotect; it never crashes. Safe to use from several
// threads; a protector that was moved from may only be destroyed or assigned to.
class DataProtector {
 public:
  DataProtector();
  DataProtector(DataProtector&& other) noexcept;
  DataProtector& operator=(DataProtector&& other) noexcept;
  DataProtector(const DataProtector&) = delete;
  DataProtector& operator=(const DataProtector&) = delete;
  ~DataProtector();

  base::Result<std::string> Protect(std::string_view data) const;
  base::Result<std::string> Unprotect(std::string_view blob) const;

 private:
  // What the backend keeps between calls (the key, where there is one to keep).
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace stintra::syscalls
