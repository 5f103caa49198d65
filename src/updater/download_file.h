#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::updater {

// A package on its way to disk: created exclusively, readable only by its owner, and removed
// again unless it is promoted to its final name. One thread uses an object at a time.
class DownloadFile {
 public:
  // Creates `path`. A file left there by an interrupted run is removed first (never followed
  // if it is a link); the new file is opened only if it did not exist.
  static base::Result<DownloadFile> Create(std::string path);

  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&&) = delete;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  // Removes the file when it was not promoted.
  ~DownloadFile();

  base::Status Write(std::string_view data);
  // Flushes and closes the file, then renames it to `target` (replacing an older file).
  base::Status Promote(const std::string& target);

 private:
  DownloadFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void Discard();

  std::string path_;
  std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE; -1 when closed
  bool promoted_ = false;
};

}  // namespace stintra::updater
