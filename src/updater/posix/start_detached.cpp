#include "updater/start_detached.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "syscalls/posix/errno_text.h"
#include "syscalls/posix/unique_fd.h"

namespace stintra::updater {

namespace {

using syscalls::posix::ErrnoText;
using syscalls::posix::UniqueFd;

// Runs in the forked child, where only async-signal-safe calls are allowed: becomes a session
// leader, forks the program's process (so nothing waits for it and it never becomes our
// zombie), and reports a failure to start through `report` as an errno value.
[[noreturn]] void RunDetachedChild(int report, const char* program, char* const* argv,
                                   const char* workDir) {
  auto fail = [report](int err) {
    [[maybe_unused]] auto written = ::write(report, &err, sizeof err);
    ::_exit(127);
  };
  if (::setsid() < 0) {
    fail(errno);
  }
  const pid_t grandchild = ::fork();
  if (grandchild < 0) {
    fail(errno);
  }
  if (grandchild > 0) {
    ::_exit(0);
  }
  if (::chdir(workDir) != 0) {
    fail(errno);
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) {
    fail(errno);
  }
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  // Every other handle closes on exec, the report pipe included, so a successful start reads
  // as end of file on the other side.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program, argv);
  fail(errno);
  ::_exit(127);
}

}  // namespace

base::Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir) {
  // Everything the child needs is prepared before the fork.
  std::vector<std::string> owned{program};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Fail(base::Errorf("start {:?}: {}", program, ErrnoText(errno)));
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    return base::Fail(base::Errorf("start {:?}: {}", program, ErrnoText(errno)));
  }
  if (child == 0) {
    RunDetachedChild(writeEnd.get(), program.c_str(), argv.data(), workDir.c_str());
  }
  writeEnd = UniqueFd();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(readEnd.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    return base::Fail(base::Errorf("start {:?}: {}", program, ErrnoText(err)));
  }
  return {};
}

}  // namespace stintra::updater
