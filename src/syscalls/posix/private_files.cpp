/*
 * Creates files and folders that only their owner may use. CreatePrivateFolders makes each missing
 * folder with mode 0700 and then checks that the path is a folder. WritePrivateFileAtomically
 * writes to a mode-0600 temporary file from mkostemp, flushes it, renames it over the target and
 * syncs the folder. CreatePrivateFile creates an empty mode-0600 file, or opens an existing one
 * without truncating it.
 */
#include "syscalls/private_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "syscalls/posix/errno_text.h"
#include "syscalls/posix/unique_fd.h"

namespace stintra::syscalls {
namespace {

using posix::ErrnoText;
using posix::UniqueFd;

base::Error SystemError(std::string_view what, const std::string& path, int code) {
  return base::Errorf("{} {}: {}", what, path, ErrnoText(code));
}

// Retries on EINTR and drops the written prefix after each partial write.
base::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return base::Fail(base::Error(ErrnoText(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// "a.json" gives ".", "/a.json" gives "/", and "x/y/a.json" gives "x/y".
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename is durable only once the folder's entry is on disk too.
void SyncFolder(const std::string& dir) {
  const UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Failures to open or sync the folder are ignored, because the file is already in place by then.
  if (fd) fsync(fd.get());
}

}  // namespace

base::Status CreatePrivateFolders(const std::string& dir) {
  if (dir.empty()) return base::Fail("create folder: empty path");
  // Each prefix up to a slash is created, ending with the whole path. "/x/y" tries "/x" and then
  // "/x/y", and existing folders pass through EEXIST with their mode unchanged.
  for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(SystemError("create folder", part, errno));
    }
    if (at == std::string::npos) break;
  }
  struct stat info {};
  // An existing file also makes mkdir fail with EEXIST, so stat confirms that the path really is a
  // folder.
  if (stat(dir.c_str(), &info) != 0) return base::Fail(SystemError("create folder", dir, errno));
  if (!S_ISDIR(info.st_mode))
    return base::Fail(base::Errorf("create folder {}: not a folder", dir));
  return {};
}

base::Status WritePrivateFileAtomically(const std::string& path, std::string_view contents) {
  std::string temp = path + ".XXXXXX";
  const UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return base::Fail(SystemError("create", temp, errno));
  // The guard reads this flag through a reference; once the rename succeeds, the temporary name no
  // longer exists and is not unlinked.
  bool renamed = false;
  struct Unlink {
    const std::string& path;
    const bool& renamed;
    ~Unlink() {
      if (!renamed) unlink(path.c_str());
    }
  } unlinkTemp{temp, renamed};
  if (auto ok = WriteAll(fd.get(), contents); !ok) {
    return base::Fail(base::Error::Wrap("write " + temp, std::move(ok.error())));
  }
  if (fsync(fd.get()) != 0) return base::Fail(SystemError("flush", temp, errno));
  // rename replaces an existing target in one step, so readers see either the old contents or the
  // new.
  if (rename(temp.c_str(), path.c_str()) != 0) {
    return base::Fail(SystemError("replace", path, errno));
  }
  renamed = true;
  SyncFolder(FolderOf(path));
  return {};
}

base::Status CreatePrivateFile(const std::string& path) {
  // Without O_TRUNC, existing contents are kept; mode 0600 applies only when the file is created
  // here.
  const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(SystemError("create", path, errno));
  return {};
}

}  // namespace stintra::syscalls
