#pragma once

#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls::win32 {

// Owns memory the system allocated for the caller with LocalAlloc and frees it with LocalFree.
class LocalMemory {
 public:
  explicit LocalMemory(void* memory) : memory_(memory) {}
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (memory_ != nullptr) LocalFree(memory_);
  }

 private:
  void* memory_;
};

}  // namespace stintra::syscalls::win32
