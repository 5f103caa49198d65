#include "syscalls/current_process.h"

#include <fcntl.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "syscalls/posix/errno_text.h"
#include "syscalls/posix/read_link.h"

namespace stintra::syscalls {

std::uint32_t CurrentProcessId() {
  return static_cast<std::uint32_t>(getpid());
}

base::Result<std::string> ExecutablePath() {
  auto path = posix::ReadLinkAt(AT_FDCWD, "/proc/self/exe");
  if (!path) {
    return base::Fail(
        base::Errorf("readlink /proc/self/exe failed ({})", posix::ErrnoText(path.error())));
  }
  return std::move(*path);
}

void ConfigureHeapForLongRuns() {
#if defined(__GLIBC__)
  // A fixed threshold: glibc otherwise raises it to the size of each large block freed, after
  // which blocks of that size stay in the heap for good.
  // The top of the heap is kept up to twice that (what glibc's own adjustment would pick), so
  // that a batch freed and built again every tick does not shrink and grow the heap each time.
  constexpr int kMapBlocksFrom = 256 * 1024;
  constexpr int kKeepHeapTop = 2 * kMapBlocksFrom;
  constexpr int kArenas = 2;
  mallopt(M_MMAP_THRESHOLD, kMapBlocksFrom);
  mallopt(M_TRIM_THRESHOLD, kKeepHeapTop);
  mallopt(M_ARENA_MAX, kArenas);
#endif
}

void ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
  // Also releases whole free pages inside each arena, not only the top of the heap.
  malloc_trim(0);
#endif
}

}  // namespace stintra::syscalls
