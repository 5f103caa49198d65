#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace stintra::updater::testing {

// The loopback end the fake update program reports to. Construction sets
// STINTRA_FAKE_UPDATER_PORT for programs started afterwards.
class LaunchRecorder {
 public:
  LaunchRecorder();
  ~LaunchRecorder();
  LaunchRecorder(const LaunchRecorder&) = delete;
  LaunchRecorder& operator=(const LaunchRecorder&) = delete;

  struct Launch {
    std::string workDir;
    std::vector<std::string> args;
  };
  // The next report of a started fake program; nothing when none arrives within `limit`.
  std::optional<Launch> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int listenFd_ = -1;
};

// Path of the fake update program built beside the tests.
std::string FakeUpdateProgramPath();

}  // namespace stintra::updater::testing
