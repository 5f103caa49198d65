#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace stintra::updater::testing {

// One answer of the test server, with the faults a download can meet.
struct TestResponse {
  int status = 200;
  std::string body;
  // The announced Content-Length; the body's size when unset.
  std::optional<std::size_t> contentLength{};
  // Sends only this many body bytes, then closes the connection (a download cut mid-way).
  std::optional<std::size_t> cutAfter{};
  // With cutAfter: keep the connection open instead, sending nothing more (a stalled download).
  bool stallAfterCut = false;
  // When set, the answer waits for it (the server answers nothing else meanwhile).
  std::shared_future<void> holdUntil{};
};

using TestHandler = std::function<TestResponse(const std::string& path)>;

// A small HTTP/1.1 server on 127.0.0.1 for the updater's tests: one request per connection, the
// answer chosen by a handler of the request path (query included). Serves on a thread of its
// own until destroyed.
class TestHttpServer {
 public:
  explicit TestHttpServer(TestHandler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string BaseURL() const;
  // How many requests for `path` have arrived.
  int Requests(const std::string& path) const;
  // Waits (real time, at most `limit`) until `n` requests for `path` have arrived (counted
  // before they are answered).
  bool WaitForRequests(const std::string& path, int n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  void Record(const std::string& path);

  std::unique_ptr<Impl> impl_;
  TestHandler handler_;
  mutable std::mutex mu_;  // guards requests_
  mutable std::condition_variable requestArrived_;
  std::map<std::string, int> requests_;
  std::thread thread_;
};

}  // namespace stintra::updater::testing
