#pragma once

// Test support: a private D-Bus session bus on which no service runs (so no Secret Service
// either), for as long as the object lives.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "syscalls/posix/scoped_env.h"

extern char** environ;

namespace stintra::syscalls::testing {

class EmptySessionBus {
 public:
  // `dir` holds the bus configuration and its socket.
  explicit EmptySessionBus(const std::filesystem::path& dir) {
    const std::filesystem::path config = dir / "session-bus.conf";
    // No service folders: nothing can be started on demand.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                          << "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                          << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                          << "</busconfig>";
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    std::string config_arg = "--config-file=" + config.string();
    char program[] = "dbus-daemon";
    char nofork[] = "--nofork";
    char print_address[] = "--print-address=3";
    char* argv[] = {program, nofork, print_address, config_arg.data(), nullptr};
    const int err = posix_spawnp(&pid_, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (err != 0) {
      ADD_FAILURE() << "dbus-daemon: " << std::strerror(err);
      pid_ = 0;
      close(pipe_fds[0]);
      return;
    }
    // The daemon writes its address once it listens.
    std::string address;
    char c = 0;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n')
      address.push_back(c);
    close(pipe_fds[0]);
    if (address.empty()) ADD_FAILURE() << "dbus-daemon printed no address";
    bus_.emplace("DBUS_SESSION_BUS_ADDRESS", address);
  }
  EmptySessionBus(const EmptySessionBus&) = delete;
  EmptySessionBus& operator=(const EmptySessionBus&) = delete;
  ~EmptySessionBus() {
    bus_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = 0;
  std::optional<ScopedEnv> bus_;
};

}  // namespace stintra::syscalls::testing
