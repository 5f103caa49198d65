/*
 * Owns one POSIX shared-memory object from creation to removal: Create opens or creates it with
 * owner-only permissions, sizes it, maps it read-write and zeroes it. If resizing or mapping
 * fails, Create closes and unlinks what it made, then returns an error that carries errno's text.
 * Moves hand the descriptor, mapping and size over and reset the source to -1, null and 0, so
 * exactly one instance ends up calling Release, which unmaps, closes and unlinks.
 */
#include "simfeed/shm_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace stintra::simfeed {

// Only a leading slash is added; the name is otherwise passed through unchanged.
std::string PosixShmName(std::string_view name) {
  std::string object;
  object.reserve(name.size() + 1);
  object.push_back('/');
  object.append(name);
  return object;
}

base::Result<ShmWriter> ShmWriter::Create(std::string_view name, std::size_t size) {
  const std::string object = PosixShmName(name);
  // Without O_EXCL an existing object of the same name is opened and reused, not rejected.
  const int fd = ::shm_open(object.c_str(), O_CREAT | O_RDWR, 0600);
  if (fd < 0) return base::Fail(base::Errorf("shm_open {}: {}", object, std::strerror(errno)));
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // errno is saved first, because close and unlink may overwrite it before the message is built.
    const int err = errno;
    ::close(fd);
    ::shm_unlink(object.c_str());
    return base::Fail(base::Errorf("resize {} to {} bytes: {}", object, size, std::strerror(err)));
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    ::shm_unlink(object.c_str());
    return base::Fail(base::Errorf("map {}: {}", object, std::strerror(err)));
  }
  // A stale object left by a killed run may hold old data.
  std::memset(base, 0, size);
  return ShmWriter(std::string(name), fd, base, size);
}

ShmWriter::ShmWriter(ShmWriter&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ShmWriter& ShmWriter::operator=(ShmWriter&& other) noexcept {
  if (this != &other) {
    // The current object is released before the other's is taken, so its mapping and name are not
    // leaked.
    Release();
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ShmWriter::~ShmWriter() {
  Release();
}

void ShmWriter::Release() {
  if (base_ != nullptr) ::munmap(base_, size_);
  // Unlinking is tied to holding a descriptor; a moved-from writer, whose name may be empty, does
  // not unlink anything.
  if (fd_ >= 0) {
    ::close(fd_);
    ::shm_unlink(PosixShmName(name_).c_str());
  }
  base_ = nullptr;
  fd_ = -1;
  size_ = 0;
}

}  // namespace stintra::simfeed
