#pragma once

// Test support: publishes a named mapping the way a simulator would, as the POSIX shared
// memory object the POSIX backend opens for that name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "syscalls/testing/unique_name.h"

namespace stintra::syscalls::testing {

// A writable shared memory object published under a mapping name; removed on destruction.
class ShmObject {
 public:
  ShmObject(std::string name, std::string_view contents) : name_(std::move(name)) {
    const std::string path = "/" + name_;
    fd_ = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      ADD_FAILURE() << "shm_open " << path << ": " << std::strerror(errno);
      return;
    }
    Resize(contents.size());
    Write(0, contents);
  }
  ShmObject(const ShmObject&) = delete;
  ShmObject& operator=(const ShmObject&) = delete;
  ~ShmObject() {
    if (fd_ < 0) return;
    Unlink();
    close(fd_);
  }

  const std::string& Name() const { return name_; }

  // Removes the name; the object lives on for those who opened it.
  void Unlink() {
    if (!unlinked_) shm_unlink(("/" + name_).c_str());
    unlinked_ = true;
  }

  void Resize(std::size_t size) {
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      ADD_FAILURE() << "ftruncate: " << std::strerror(errno);
    }
  }

  // Changes the published bytes in place, as a simulator does while it runs.
  void Write(std::size_t offset, std::string_view bytes) {
    if (pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size())) {
      ADD_FAILURE() << "pwrite: " << std::strerror(errno);
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool unlinked_ = false;
};

}  // namespace stintra::syscalls::testing
