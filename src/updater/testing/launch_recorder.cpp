#include "updater/testing/launch_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace stintra::updater::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool WaitReadable(int fd, Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd, POLLIN, 0};
  return left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1;
}

}  // namespace

LaunchRecorder::LaunchRecorder() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 4);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  ::setenv("STINTRA_FAKE_UPDATER_PORT", std::to_string(ntohs(addr.sin_port)).c_str(), 1);
}

LaunchRecorder::~LaunchRecorder() {
  ::close(listenFd_);
}

std::optional<LaunchRecorder::Launch> LaunchRecorder::Next(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  if (!WaitReadable(listenFd_, deadline)) {
    return std::nullopt;
  }
  const int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  while (WaitReadable(conn, deadline)) {
    const auto n = ::read(conn, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(conn);
  std::istringstream lines(text);
  Launch launch;
  std::getline(lines, launch.workDir);
  for (std::string line; std::getline(lines, line);) {
    launch.args.push_back(line);
  }
  return launch;
}

std::string FakeUpdateProgramPath() {
  return STINTRA_FAKE_UPDATE_PROGRAM;
}

}  // namespace stintra::updater::testing
