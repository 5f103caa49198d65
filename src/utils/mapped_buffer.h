#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "syscalls/handle.h"

namespace stintra::utils {

// A read-only view of a named shared-memory mapping that a simulator publishes, opened by
// trying candidate names in order. Nothing is opened on construction; the destructor closes
// what is open. Calls on one buffer are not synchronised: its owner serialises them.
class MappedBuffer {
 public:
  // The first candidate is the file name until another one opens.
  explicit MappedBuffer(std::vector<std::string> fileNames);
  ~MappedBuffer() { Close(); }

  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  // Opens the first candidate that exists (unless a mapping is already open) and maps all of
  // it (unless already mapped). Failing to open gives "open file mapping %q: %w" for the last
  // candidate; failing to map keeps the mapping open so that the next call only retries the
  // mapping.
  base::Status MapFile();

  // Start of the view; null while not mapped.
  const void* GetPtr() const { return sharedMemPtr_; }

  // Size of the memory region that starts at the view, as the system reports it.
  base::Result<std::size_t> RegionSize() const;

  // The first `expected_size` bytes of the view, or fewer when the region is smaller, so that
  // no read passes the end of the mapped memory.
  base::Result<std::span<const std::byte>> View(std::size_t expected_size) const;

  // Unmaps and closes whatever is open, ignoring failures of the system calls, and returns to
  // the unopened state. The candidates stay, so the buffer can be opened again.
  void Close() noexcept;

  // The mapping that was opened; the first candidate before that.
  const std::string& FileName() const { return fileName_; }
  const std::vector<std::string>& FileNames() const { return fileNames_; }

 private:
  std::string fileName_;
  std::vector<std::string> fileNames_;
  const void* sharedMemPtr_ = nullptr;
  syscalls::Handle hMemMapFile_ = 0;
};

}  // namespace stintra::utils
