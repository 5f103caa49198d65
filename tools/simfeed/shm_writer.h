#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "simfeed/byte_io.h"

namespace stintra::simfeed {

// A named shared-memory object that this process creates, maps read-write and removes again.
// On POSIX the mapping NAME is the shared-memory object "/" + NAME, backslashes kept.
class ShmWriter {
 public:
  // Creates (or takes over a stale) object of `size` bytes and zeroes it.
  static base::Result<ShmWriter> Create(std::string_view name, std::size_t size);

  ShmWriter(ShmWriter&& other) noexcept;
  ShmWriter& operator=(ShmWriter&& other) noexcept;
  ShmWriter(const ShmWriter&) = delete;
  ShmWriter& operator=(const ShmWriter&) = delete;
  // Unmaps, closes and unlinks.
  ~ShmWriter();

  const std::string& Name() const { return name_; }
  Bytes Data() const { return {static_cast<std::byte*>(base_), size_}; }
  std::size_t Size() const { return size_; }

 private:
  ShmWriter(std::string name, int fd, void* base, std::size_t size)
      : name_(std::move(name)), fd_(fd), base_(base), size_(size) {}
  void Release();

  std::string name_;
  int fd_ = -1;
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

// The POSIX object name of mapping `name`.
std::string PosixShmName(std::string_view name);

}  // namespace stintra::simfeed
