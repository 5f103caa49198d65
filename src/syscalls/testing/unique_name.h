#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "syscalls/current_process.h"

namespace stintra::syscalls::testing {

// A mapping name no other test process uses: `base` plus this process's ID and a counter.
inline std::string UniqueMappingName(std::string_view base) {
  static std::atomic<int> counter{0};
  return std::string(base) + "_" + std::to_string(CurrentProcessId()) + "_" +
         std::to_string(++counter);
}

}  // namespace stintra::syscalls::testing
