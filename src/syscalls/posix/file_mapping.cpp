// Named mappings on POSIX: the mapping "<name>" is the shared memory object "/<name>", so a
// process on this side publishes what a simulator publishes on Windows under the same name.

#include "syscalls/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "syscalls/posix/errno_text.h"
#include "syscalls/zero_free.h"

namespace stintra::syscalls {
namespace {

using posix::ErrnoText;

// Windows remembers the extent of every view it mapped; munmap needs the length back and
// nothing here can ask the kernel for it, so this table of the views mapped through this file
// stands in for that bookkeeping.
class ViewTable {
 public:
  void Add(const void* start, std::size_t length) {
    std::lock_guard lock(mu_);
    views_[Key(start)] = length;
  }

  // Bytes from `address` to the end of the view holding it; 0 when no view holds it.
  std::size_t Remaining(const void* address) const {
    std::lock_guard lock(mu_);
    const std::uintptr_t at = Key(address);
    auto it = views_.upper_bound(at);
    if (it == views_.begin()) return 0;
    --it;
    const std::uintptr_t end = it->first + it->second;
    return at < end ? end - at : 0;
  }

  // Unmaps the view starting at `start`; an errno code on failure.
  int Unmap(const void* start) {
    // Held across munmap so that a new view at the same address is recorded only after the
    // old one is gone.
    std::lock_guard lock(mu_);
    auto it = views_.find(Key(start));
    if (it == views_.end()) return EINVAL;
    if (munmap(const_cast<void*>(start), it->second) != 0) return errno;
    views_.erase(it);
    return 0;
  }

 private:
  static std::uintptr_t Key(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

  mutable std::mutex mu_;
  std::map<std::uintptr_t, std::size_t> views_;
};

ViewTable& Views() {
  static ViewTable table;
  return table;
}

// The descriptor a handle stands for, or -1 when it cannot be one (0 is never handed out, so
// closing "handle 0" can never close standard input).
int Descriptor(Handle handle) {
  return handle != 0 && handle <= static_cast<Handle>(INT_MAX) ? static_cast<int>(handle) : -1;
}

}  // namespace

base::Result<Handle> OpenFileMapping(std::string_view name) {
  if (auto ok = CheckNoZero(name); !ok) return base::Fail(std::move(ok.error()));
  std::string path;
  path.reserve(name.size() + 1);
  path.append("/").append(name);
  int fd = shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("OpenFileMappingW failed ({})", ErrnoText(errno)));
  if (fd == 0) {
    // Handle 0 means "nothing open" to callers; only reachable when stdin was closed.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    const int err = errno;
    close(fd);
    if (moved < 0) return base::Fail(base::Errorf("OpenFileMappingW failed ({})", ErrnoText(err)));
    fd = moved;
  }
  return static_cast<Handle>(fd);
}

base::Result<const void*> MapViewOfFile(Handle handle, std::size_t size) {
  const auto fail = [](int code) {
    return base::Fail(base::Errorf("MapViewOfFile failed ({})", ErrnoText(code)));
  };
  const int fd = Descriptor(handle);
  if (fd < 0) return fail(EBADF);
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(errno);
  const auto object_size = static_cast<std::size_t>(st.st_size);
  // Reading past the end of the object would raise SIGBUS, so a view may not reach beyond it.
  if (size > object_size) return fail(EINVAL);
  const std::size_t length = size == 0 ? object_size : size;
  if (length == 0) return fail(EINVAL);
  void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return fail(errno);
  Views().Add(view, length);
  return static_cast<const void*>(view);
}

// Windows reports whole pages; this is the exact length mapped, which is never more than can
// be read.
base::Result<std::size_t> VirtualQueryRegionSize(const void* address) {
  const std::size_t remaining = Views().Remaining(address);
  if (remaining == 0) {
    return base::Fail(base::Error::Wrap("VirtualQuery failed",
                                        base::Errorf("no view mapped at {}", fmt::ptr(address))));
  }
  return remaining;
}

base::Status CloseHandle(Handle handle) {
  const int fd = Descriptor(handle);
  const int err = fd < 0 ? EBADF : (close(fd) == 0 ? 0 : errno);
  if (err != 0) return base::Fail(base::Errorf("CloseHandle failed ({})", ErrnoText(err)));
  return {};
}

base::Status UnmapViewOfFile(const void* address) {
  if (const int err = Views().Unmap(address); err != 0) {
    return base::Fail(base::Errorf("UnmapViewOfFile failed ({})", ErrnoText(err)));
  }
  return {};
}

}  // namespace stintra::syscalls
