#include "updater/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "syscalls/posix/errno_text.h"

namespace stintra::updater {

using syscalls::posix::ErrnoText;

base::Result<DownloadFile> DownloadFile::Create(std::string path) {
  // unlink removes a link itself, never its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Errorf("remove stale {:?}: {}", path, ErrnoText(errno)));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Fail(base::Errorf("create {:?}: {}", path, ErrnoText(errno)));
  }
  return DownloadFile(std::move(path), fd);
}

void DownloadFile::Discard() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
  if (!promoted_) {
    ::unlink(path_.c_str());
    promoted_ = true;
  }
}

base::Status DownloadFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return base::Fail(base::Errorf("write {:?}: {}", path_, ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status DownloadFile::Promote(const std::string& target) {
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  const bool synced = ::fsync(fd) == 0;
  const int syncErr = errno;
  const bool closed = ::close(fd) == 0;
  const int closeErr = errno;
  if (!synced || !closed) {
    return base::Fail(
        base::Errorf("close {:?}: {}", path_, ErrnoText(synced ? closeErr : syncErr)));
  }
  if (std::rename(path_.c_str(), target.c_str()) != 0) {
    return base::Fail(base::Errorf("rename {:?}: {}", path_, ErrnoText(errno)));
  }
  promoted_ = true;
  return {};
}

}  // namespace stintra::updater
