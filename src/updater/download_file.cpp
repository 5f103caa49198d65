#include "updater/download_file.h"

#include <utility>

namespace stintra::updater {

// The platform parts (Create, Discard, Write, Promote) are in posix/ and win32/.

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      promoted_(std::exchange(other.promoted_, true)) {}

DownloadFile::~DownloadFile() {
  Discard();
}

}  // namespace stintra::updater
