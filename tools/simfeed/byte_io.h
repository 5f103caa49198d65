#pragma once

// Little-endian stores into published memory.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

namespace stintra::simfeed {

using Bytes = std::span<std::byte>;

template <typename T>
requires std::is_arithmetic_v<T>
inline void Put(Bytes out, std::size_t offset, T value) {
  static_assert(std::endian::native == std::endian::little, "published layouts are little-endian");
  assert(offset + sizeof(T) <= out.size());
  std::memcpy(out.data() + offset, &value, sizeof(T));
}

inline void PutF64s(Bytes out, std::size_t offset, double x, double y, double z) {
  Put(out, offset, x);
  Put(out, offset + 8, y);
  Put(out, offset + 16, z);
}

// A zero-padded byte text of `capacity` bytes; always keeps one terminating zero.
inline void PutText(Bytes out, std::size_t offset, std::size_t capacity, std::string_view text) {
  assert(offset + capacity <= out.size());
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out.data() + offset, text.data(), n);
  std::memset(out.data() + offset + n, 0, capacity - n);
}

// A zero-terminated UTF-16 text of `capacity` units, zero-padded.
inline void PutUtf16(Bytes out, std::size_t offset, std::size_t capacity,
                     std::u16string_view text) {
  assert(offset + capacity * 2 <= out.size());
  const std::size_t n = std::min(text.size(), capacity - 1);
  for (std::size_t i = 0; i < n; ++i) {
    Put<std::uint16_t>(out, offset + 2 * i, text[i]);
  }
  std::memset(out.data() + offset + 2 * n, 0, 2 * (capacity - n));
}

// A 32-bit counter that readers of another process poll.
inline void PublishU32(Bytes out, std::size_t offset, std::uint32_t value) {
  assert(offset % alignof(std::uint32_t) == 0 && offset + 4 <= out.size());
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(out.data() + offset))
      .store(value, std::memory_order_release);
}

template <typename T>
requires std::is_arithmetic_v<T>
inline T Get(std::span<const std::byte> in, std::size_t offset) {
  assert(offset + sizeof(T) <= in.size());
  T value;
  std::memcpy(&value, in.data() + offset, sizeof(T));
  return value;
}

}  // namespace stintra::simfeed
