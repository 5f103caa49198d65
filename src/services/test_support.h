#pragma once

// Test support: an event sink that records what it is given and lets a test wait for it, and
// a fresh folder for a test's files.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "services/shell.h"

namespace stintra::services::testing {

class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  void Emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
    changed_.notify_all();
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<nlohmann::json> Payloads(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : Events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      out.push_back(e.name);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Waits (real time, at most `limit`) until `ready(events)` holds.
  template <typename Pred>
  bool WaitFor(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return ready(events_); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A fresh folder, removed with everything in it when the test ends.
class TempFolder {
 public:
  TempFolder() {
    std::string dir = (std::filesystem::temp_directory_path() / "stintra-services-XXXXXX").string();
    if (mkdtemp(dir.data()) != nullptr) root_ = dir;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::filesystem::path Path(const std::string& relative = {}) const {
    return relative.empty() ? root_ : root_ / relative;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace stintra::services::testing
