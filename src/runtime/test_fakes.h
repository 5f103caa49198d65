#pragma once

// Fakes shared by the runtime's tests: a sender that records what reaches it and a factory that
// hands out such senders; and the count of this process's threads, which a stopped runtime or
// sender must bring back down.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitor/sender.h"
#include "runtime/sender_factory.h"

namespace stintra::runtime::testing {

using namespace std::chrono_literals;

class FakeSender final : public monitor::Sender {
 public:
  void SendSession(const model::Session& session) override {
    Record([&] { sessions_.push_back(session); });
  }
  void SendTelemetry(const model::Telemetry& telemetry) override {
    Record([&] { telemetry_.push_back(telemetry); });
  }
  void SendLapFrame(std::shared_ptr<const ingest::v1::LapFrame> frame) override {
    Record([&] { laps_.push_back(std::move(frame)); });
  }
  void SetConnector(std::string_view name) override {
    Record([&] { connectors_.emplace_back(name); });
  }

  std::vector<model::Session> Sessions() const { return Locked(sessions_); }
  std::vector<model::Telemetry> Telemetry() const { return Locked(telemetry_); }
  std::vector<std::shared_ptr<const ingest::v1::LapFrame>> Laps() const { return Locked(laps_); }
  std::vector<std::string> Connectors() const { return Locked(connectors_); }

  // Waits (real time, bounded) until `n` sessions have arrived.
  bool WaitForSessions(std::size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return sessions_.size() >= n; });
  }
  bool WaitForTelemetry(std::size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return telemetry_.size() >= n; });
  }
  bool WaitForLaps(std::size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return laps_.size() >= n; });
  }

 private:
  template <typename F>
  void Record(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    changed_.notify_all();
  }
  template <typename T>
  T Locked(const T& v) const {
    std::lock_guard lock(mu_);
    return v;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<model::Session> sessions_;
  std::vector<model::Telemetry> telemetry_;
  std::vector<std::shared_ptr<const ingest::v1::LapFrame>> laps_;
  std::vector<std::string> connectors_;
};

// Hands out one FakeSender per source ID and remembers it.
class FakeSenderFactory final : public SenderFactory {
 public:
  std::shared_ptr<monitor::Sender> NewSender(const base::Context&,
                                             const std::string& sourceID) override {
    auto sender = std::make_shared<FakeSender>();
    std::lock_guard lock(mu_);
    senders_[sourceID] = sender;
    return sender;
  }

  std::shared_ptr<FakeSender> For(const std::string& sourceID) const {
    std::lock_guard lock(mu_);
    auto it = senders_.find(sourceID);
    return it == senders_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeSender>> senders_;
};

inline int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A count that may lag the join for a moment while the kernel reaps the threads: true once
// `count()` is at most `n`, false when it is still above after ten seconds.
inline bool DownTo(const std::function<int()>& count, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace stintra::runtime::testing
