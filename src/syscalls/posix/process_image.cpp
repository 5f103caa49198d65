// The image of a process is what /proc/<pid>/exe links to. Opening /proc/<pid> stands for
// opening the process, so a process that has gone and one whose image cannot be read fail
// differently, as on Windows.

#include "syscalls/process_image.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "syscalls/posix/errno_text.h"
#include "syscalls/posix/read_link.h"
#include "syscalls/posix/unique_fd.h"

namespace stintra::syscalls {

base::Result<std::string> ProcessImagePath(std::uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const posix::UniqueFd process(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process) return base::Fail(base::Error(posix::ErrnoText(errno)));
  auto image = posix::ReadLinkAt(process.get(), "exe");
  if (!image) {
    return base::Fail(base::Error::Wrap("QueryFullProcessImageNameW",
                                        base::Error(posix::ErrnoText(image.error()))));
  }
  return std::move(*image);
}

}  // namespace stintra::syscalls
