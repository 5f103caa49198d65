#pragma once

// Counts heap allocations so a benchmark can report them per iteration. Replaces the global
// allocation functions: include it from exactly one source file of a benchmark executable.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace stintra::bench {

inline std::atomic<std::uint64_t> allocations{0};

}  // namespace stintra::bench

// Kept out of line: inlined into a caller, GCC takes the malloc/free pair behind these for a
// mismatched new/delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
  stintra::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
