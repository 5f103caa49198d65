#pragma once

// A program the test starts: its output goes to files in the test's folder, it dies with the
// test, and it is stopped (SIGTERM, then SIGKILL) when the object goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace stintra::e2e {

class Child {
 public:
  // Starts `argv` with the test's environment less STINTRA_API_KEY, plus `env` ("NAME=value"),
  // whose variables replace the test's of the same name.
  // Its standard output and error go to <dir>/<name>.out and <dir>/<name>.err.
  static Child Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::filesystem::path& dir, const std::string& name);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  std::string Stdout() const;
  // The first line of its standard output once it is written; nothing after `limit`.
  std::optional<std::string> FirstStdoutLine(std::chrono::milliseconds limit) const;
  std::string Stderr() const;

  void Signal(int signal) const;
  // The exit status (128 + signal number when killed by a signal), or nothing when the program
  // is still running after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // SIGCONT and SIGTERM, then SIGKILL after `grace`; the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  Child(pid_t pid, std::filesystem::path out, std::filesystem::path err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// Polls `ready` every 50 ms until it holds (true) or `limit` passes (false).
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit);

}  // namespace stintra::e2e
