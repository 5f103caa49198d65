/*
 * Opens a named shared-memory mapping by trying candidate names in order, maps a view of it, and
 * hands out byte spans that stay inside that view. MapFile fills the handle first and the view
 * second, and skips each step that is already done, so a failed view mapping leaves the handle in
 * place for the next call. RegionSize and View need the view to be mapped. Close and the move
 * operations release the handle and view or hand them over, so that only the buffer that holds
 * them releases them.
 */
#include "utils/mapped_buffer.h"

#include <algorithm>
#include <utility>

#include "syscalls/file_mapping.h"

namespace stintra::utils {

// fileName_ is declared before fileNames_, so it is initialised first and reads the front element
// before the vector is moved away. An empty list leaves it empty.
MappedBuffer::MappedBuffer(std::vector<std::string> fileNames)
    : fileName_(fileNames.empty() ? std::string() : fileNames.front()),
      fileNames_(std::move(fileNames)) {}

// The exchanges leave the source with a null view and a zero handle, so its destructor's Close
// releases nothing.
MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : fileName_(std::move(other.fileName_)),
      fileNames_(std::move(other.fileNames_)),
      sharedMemPtr_(std::exchange(other.sharedMemPtr_, nullptr)),
      hMemMapFile_(std::exchange(other.hMemMapFile_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  // Without this check, a self-move would Close the mapping and then take over the null view and
  // zero handle that Close just left.
  if (this != &other) {
    Close();
    fileName_ = std::move(other.fileName_);
    fileNames_ = std::move(other.fileNames_);
    sharedMemPtr_ = std::exchange(other.sharedMemPtr_, nullptr);
    hMemMapFile_ = std::exchange(other.hMemMapFile_, 0);
  }
  return *this;
}

base::Status MappedBuffer::MapFile() {
  // A zero handle means that no candidate has been opened yet.
  if (hMemMapFile_ == 0) {
    if (fileNames_.empty()) return base::Fail("open file mapping: no candidate names");
    // Each failed candidate overwrites this, so only the error of the last name tried is reported.
    base::Error last("");
    for (const std::string& name : fileNames_) {
      auto handle = syscalls::OpenFileMapping(name);
      if (handle) {
        // fileName_ changes only here, so after a failed search it still names the first
        // candidate.
        fileName_ = name;
        hMemMapFile_ = *handle;
        break;
      }
      std::string message =
          fmt::format("open file mapping {:?}: {}", name, handle.error().Message());
      // The system error is kept as the cause under the formatted message.
      last = base::Error::WrapMessage(std::move(message), std::move(handle.error()));
    }
    if (hMemMapFile_ == 0) return base::Fail(std::move(last));
  }
  if (sharedMemPtr_ == nullptr) {
    // On failure the handle stays open, so the next MapFile call retries only this step.
    auto view = syscalls::MapViewOfFile(hMemMapFile_, 0);
    if (!view) return base::Fail(std::move(view.error()));
    sharedMemPtr_ = *view;
  }
  return {};
}

base::Result<std::size_t> MappedBuffer::RegionSize() const {
  if (sharedMemPtr_ == nullptr) return base::Fail("buffer not mapped");
  return syscalls::VirtualQueryRegionSize(sharedMemPtr_);
}

base::Result<std::span<const std::byte>> MappedBuffer::View(std::size_t expected_size) const {
  auto region = RegionSize();
  if (!region) return base::Fail(std::move(region.error()));
  // Clamped to the reported region. For a 100-byte region, 4096 gives 100 bytes and 10 gives 10.
  return std::span(static_cast<const std::byte*>(sharedMemPtr_), std::min(expected_size, *region));
}

void MappedBuffer::Close() noexcept {
  // Nothing useful can be done about a failure here; the buffer is reset either way.
  if (sharedMemPtr_ != nullptr) (void)syscalls::UnmapViewOfFile(sharedMemPtr_);
  if (hMemMapFile_ != 0) (void)syscalls::CloseHandle(hMemMapFile_);
  sharedMemPtr_ = nullptr;
  hMemMapFile_ = 0;
}

}  // namespace stintra::utils
