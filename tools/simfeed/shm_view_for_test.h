/*
 * Opens an already created object read-only and maps all of it, so a test sees exactly what an
 * outside reader would. Any failure along the way leaves the base pointer null, which makes Ok
 * false and Bytes empty, instead of throwing. The destructor unmaps and closes but never unlinks,
 * so the object's lifetime stays with its writer.
 */
#pragma once

// A reader's independent, read-only mapping of a published object, for tests.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "simfeed/shm_writer.h"

namespace stintra::simfeed::testing {

class ShmView {
 public:
  explicit ShmView(const std::string& name) {
    fd_ = ::shm_open(PosixShmName(name).c_str(), O_RDONLY, 0);
    if (fd_ < 0) return;
    struct stat st {};
    // An object of size zero is treated as absent and is not mapped.
    if (::fstat(fd_, &st) != 0 || st.st_size <= 0) return;
    size_ = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) base_ = p;
  }
  ShmView(const ShmView&) = delete;
  ShmView& operator=(const ShmView&) = delete;
  ~ShmView() {
    if (base_ != nullptr) ::munmap(base_, size_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool Ok() const { return base_ != nullptr; }
  std::span<const std::byte> Bytes() const {
    return {static_cast<const std::byte*>(base_), base_ != nullptr ? size_ : 0};
  }

 private:
  int fd_ = -1;
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

// A name suffix no other test process uses.
inline std::string UniqueSuffix(std::string_view test) {
  // Combines the process id with the test's label, so parallel test processes and the different
  // tests within one process never share an object name.
  return "-simfeed-test-" + std::to_string(::getpid()) + "-" + std::string(test);
}

}  // namespace stintra::simfeed::testing
