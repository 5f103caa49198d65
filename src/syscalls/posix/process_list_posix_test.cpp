// Processes started under a compatibility layer, or by the emulator, are listed by the last
// element of their argv[0].

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "syscalls/process_list.h"

// Passed to posix_spawn so that children inherit the test's environment.
extern char** environ;

namespace stintra::syscalls {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Child processes that run /bin/sleep under a chosen argv[0], as a simulator started under a
// compatibility layer (or the emulator) shows up. Killed and reaped at the end of each test.
class PosixProcessListTest : public ::testing::Test {
 protected:
  // Kills and reaps every child, so no sleep process outlives a test, even one that failed.
  ~PosixProcessListTest() override {
    for (pid_t pid : children_)
      Reap(pid);
  }

  // Runs /bin/sleep for 600 seconds under the given argv[0]. It records a failure and returns 0 if
  // the spawn fails, and otherwise returns only once /proc shows the new argv[0].
  pid_t Spawn(const std::string& argv0) {
    std::string seconds = "600";
    char* argv[] = {const_cast<char*>(argv0.c_str()), seconds.data(), nullptr};
    pid_t pid = 0;
    const int err = posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ);
    if (err != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(err);
      return 0;
    }
    children_.push_back(pid);
    WaitForArgv0(pid, argv0);
    return pid;
  }

  // SIGKILL followed by waitpid, so the child leaves no zombie entry behind in /proc.
  static void Reap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

 private:
  // The new program's arguments appear a moment after the spawn returns.
  static void WaitForArgv0(pid_t pid, const std::string& argv0) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    // /proc/<pid>/cmdline separates arguments with zero bytes, so argv[0] followed by a zero is
    // its exact first argument.
    const std::string expected = argv0 + '\0';
    // Polls for up to ten seconds, yielding between reads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(path, std::ios::binary);
      const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
      if (cmdline.starts_with(expected)) return;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "process " << pid << " never showed argv[0] " << argv0;
  }

  std::vector<pid_t> children_;
};

// A name that is absent from the result gives an empty list.
std::vector<std::uint32_t> PidsOf(const ProcessesByName& found, const std::string& name) {
  auto it = found.find(name);
  return it == found.end() ? std::vector<std::uint32_t>{} : it->second;
}

TEST_F(PosixProcessListTest, FindsProcessesByTheLastElementOfArgv0) {
  const auto rf2 = static_cast<std::uint32_t>(Spawn("rFactor2 Dedicated.exe"));
  const auto ac = static_cast<std::uint32_t>(Spawn("C:\\Sim\\acs.exe"));
  const auto ir = static_cast<std::uint32_t>(Spawn("/opt/sim/iRacingSim64DX11.exe"));

  struct Case {
    std::string name;
    std::uint32_t pid;
    bool listed;
  };
  // Each case pairs a requested name with a child and says whether that child must be listed under
  // it. The negative cases check that other spellings, prefixes and the program file's own name do
  // not match.
  const std::vector<Case> cases = {
      {"rFactor2 Dedicated.exe", rf2, true},
      {"acs.exe", ac, true},
      {"iRacingSim64DX11.exe", ir, true},
      {"RFACTOR2 DEDICATED.EXE", rf2, false},  // case matters
      {"C:\\Sim\\acs.exe", ac, false},         // only the last path element is the name
      {"Sim\\acs.exe", ac, false},
      {"acs", ac, false},
      {"sleep", rf2, false},  // the program file is not the name
  };
  std::vector<std::string> names;
  for (const Case& c : cases)
    names.push_back(c.name);

  auto found = GetProcessesByName(names);
  ASSERT_TRUE(found) << found.error().Message();
  for (const Case& c : cases) {
    if (c.listed) {
      EXPECT_THAT(PidsOf(*found, c.name), Contains(c.pid)) << c.name;
    } else {
      EXPECT_THAT(PidsOf(*found, c.name), Not(Contains(c.pid))) << c.name;
    }
  }
  // The result holds only requested names, and every name it holds has at least one process.
  for (const auto& [name, pids] : *found) {
    EXPECT_THAT(names, Contains(name)) << "unrequested name in the result";
    EXPECT_FALSE(pids.empty()) << name;
  }
}

TEST_F(PosixProcessListTest, ListsEveryProcessOfAName) {
  // The test's own pid in the name keeps concurrent test runs from seeing each other's children.
  const std::string name = "stintra-test-" + std::to_string(getpid()) + ".exe";
  const auto first = static_cast<std::uint32_t>(Spawn(name));
  // After the backslash, the last element equals `name`, so both children must be listed under it.
  const auto second = static_cast<std::uint32_t>(Spawn("D:\\" + name));
  auto found = GetProcessesByName({name});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_THAT(PidsOf(*found, name), ::testing::UnorderedElementsAre(first, second));
}

TEST_F(PosixProcessListTest, NamesWithoutAProcessAreAbsent) {
  const std::string name = "stintra-test-" + std::to_string(getpid()) + ".exe";
  // The name belonged to a live process a moment ago, and it must be absent once that process is
  // reaped.
  const pid_t gone = Spawn(name);
  Reap(gone);
  auto found = GetProcessesByName({name, "no-such-simulator.exe"});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->empty());

  // An empty request gives an empty map, not an error.
  auto none = GetProcessesByName({});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace stintra::syscalls
