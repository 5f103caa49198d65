#pragma once

#include <map>
#include <mutex>
#include <string>

#include "updater/testing/http_server.h"

namespace stintra::updater::testing {

// A test HTTP server whose answers are set per path; unknown paths get 404.
class FeedServer {
 public:
  FeedServer() : server_([this](const std::string& path) { return Answer(path); }) {}

  void Set(const std::string& path, TestResponse response) {
    std::lock_guard lock(mu_);
    responses_[path] = std::move(response);
  }
  void Set(const std::string& path, std::string body) {
    Set(path, TestResponse{200, std::move(body)});
  }

  std::string URL(const std::string& path) const { return server_.BaseURL() + path; }
  const TestHttpServer& Server() const { return server_; }

 private:
  TestResponse Answer(const std::string& path) {
    std::lock_guard lock(mu_);
    const auto it = responses_.find(path);
    return it == responses_.end() ? TestResponse{404, "not found"} : it->second;
  }

  std::mutex mu_;  // guards responses_
  std::map<std::string, TestResponse> responses_;
  TestHttpServer server_;  // last: stops before the answers go
};

}  // namespace stintra::updater::testing
