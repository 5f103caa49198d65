#pragma once

// Test fixture: the Node ingest dev server as a child process on loopback ports it picks
// itself, with a small HTTP/1.1 client for its status and control port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace stintra::connect::testing {

#ifndef STINTRA_DEV_SERVER_JS
#define STINTRA_DEV_SERVER_JS ""
#endif

class DevServer {
 public:
  // The server script, or empty when it has not been built.
  static std::string Script() {
    const std::string path = STINTRA_DEV_SERVER_JS;
    return !path.empty() && std::filesystem::exists(path) ? path : std::string();
  }

  // Starts the server with `args` added to "--port 0 --status-port 0"; nullopt (and `*why`) when
  // it did not come up within 30 s.
  // `script` overrides the built-in location.
  static std::optional<DevServer> Start(const std::vector<std::string>& args, std::string* why,
                                        const std::string& script = Script()) {
    DevServer s;
    if (!s.Spawn(script, args, why)) return std::nullopt;
    return s;
  }

  DevServer(DevServer&& o) noexcept { *this = std::move(o); }
  DevServer& operator=(DevServer&& o) noexcept {
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    port_ = o.port_;
    status_port_ = o.status_port_;
    return *this;
  }
  ~DevServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
  }

  int Port() const { return port_; }
  // The server's process, for a test that freezes it (SIGSTOP) to hold calls open.
  pid_t Pid() const { return pid_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  nlohmann::json Status() const { return Get("/status"); }
  nlohmann::json Get(const std::string& path_and_query) const {
    return Json(Http("GET", path_and_query));
  }
  nlohmann::json Control(const std::string& path_and_query) const {
    return Json(Http("POST", path_and_query));
  }

  // Polls the status until `pred` holds; false after `limit`.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred(Status())) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      usleep(20'000);
    }
  }

 private:
  DevServer() = default;

  bool Spawn(const std::string& script, const std::vector<std::string>& extra, std::string* why) {
    int fds[2];
    if (pipe(fds) != 0) return Fail(why, "pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args = {"node", script, "--port", "0", "--status-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      return Fail(why, "cannot start node");
    }
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return Fail(why, "no \"listening\" line from the dev server");
      }
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return Fail(why, "dev server exited");
      line.append(buf, static_cast<std::size_t>(n));
    }
    auto doc = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (doc.is_discarded() || doc.value("event", "") != "listening") {
      return Fail(why, "unexpected first line: " + line);
    }
    port_ = doc["port"].get<int>();
    status_port_ = doc["statusPort"].get<int>();
    return true;
  }

  static bool Fail(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  }

  static nlohmann::json Json(const std::string& body) {
    return nlohmann::json::parse(body, nullptr, false);
  }

  // One HTTP/1.1 request with "Connection: close"; the body of the answer.
  std::string Http(const std::string& method, const std::string& target) const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(status_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request = method + " " + target +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n";
      if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
          response.append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    close(fd);
    const auto split = response.find("\r\n\r\n");
    if (split == std::string::npos) return {};
    std::string head = response.substr(0, split);
    std::string body = response.substr(split + 4);
    for (auto& c : head) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (head.find("transfer-encoding: chunked") == std::string::npos) return body;
    std::string out;
    for (std::size_t pos = 0;;) {
      const auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      const std::size_t n = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (n == 0) break;
      out.append(body, eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    return out;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  int status_port_ = 0;
};

}  // namespace stintra::connect::testing
