// Process list from /proc. The executable name is the last element of argv[0], split on both
// separators, so that programs started under a Windows compatibility layer (argv[0]
// "C:\Games\acs.exe") and stand-ins that name themselves after a simulator are found.

#include "syscalls/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "syscalls/posix/errno_text.h"
#include "syscalls/posix/unique_fd.h"
#include "syscalls/process_collector.h"

namespace stintra::syscalls {
namespace {

using posix::ErrnoText;
using posix::UniqueFd;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// A /proc entry that names a process: all digits, fitting 32 bits.
bool ParsePid(std::string_view entry, std::uint32_t& pid) {
  if (entry.empty()) return false;
  const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
  return ec == std::errc() && end == entry.data() + entry.size();
}

// argv[0] of the process listed as `pid_entry` in /proc (`proc_fd`); false when the process
// has gone or cannot be read.
bool ReadArgv0(int proc_fd, std::string_view pid_entry, std::string& argv0) {
  char path[32];
  const auto n = pid_entry.copy(path, sizeof(path) - sizeof("/cmdline"));
  std::memcpy(path + n, "/cmdline", sizeof("/cmdline"));
  const UniqueFd fd(openat(proc_fd, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  argv0.clear();
  char chunk[512];
  for (;;) {
    const ssize_t got = read(fd.get(), chunk, sizeof(chunk));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const std::string_view part(chunk, static_cast<std::size_t>(got));
    const auto zero = part.find('\0');
    argv0.append(part.substr(0, zero));
    if (zero != std::string_view::npos || got == 0) return true;
  }
}

std::string_view LastPathElement(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace

base::Result<ProcessesByName> GetProcessesByName(const std::vector<std::string>& names) {
  const std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
  if (!proc) {
    return base::Fail(base::Errorf("failed to create process snapshot: {}", ErrnoText(errno)));
  }
  const int proc_fd = dirfd(proc.get());

  ProcessCollector collector(names);
  std::string argv0;
  bool first = true;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(proc.get());
    if (entry == nullptr) {
      // Only a failure to read the very first entry is reported; a later one ends the walk.
      if (first && errno != 0) {
        return base::Fail(
            base::Errorf("failed to retrieve process information: {}", ErrnoText(errno)));
      }
      break;
    }
    first = false;
    const std::string_view entry_name(entry->d_name);
    std::uint32_t pid = 0;
    if (!ParsePid(entry_name, pid) || !ReadArgv0(proc_fd, entry_name, argv0)) continue;
    const std::string_view exe = LastPathElement(argv0);
    if (!exe.empty()) collector.Add(exe, pid);  // kernel threads have no argv
  }
  return collector.Take();
}

}  // namespace stintra::syscalls
