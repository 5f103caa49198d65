#pragma once

// Fakes shared by the monitor's tests: a log sink one can wait on, a scripted connector and a
// handler that records what reaches it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/log.h"
#include "connectors/connector.h"
#include "monitor/handler.h"

namespace stintra::monitor::testing {

using namespace std::chrono_literals;

// Collects plain log lines while alive and lets a test wait for them.
class LogWatch final {
 public:
  LogWatch() : sink_(std::make_shared<Sink>()) { previous_ = base::log::SetSink(sink_); }
  ~LogWatch() { base::log::SetSink(previous_); }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  std::vector<std::string> Matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }
  // Waits (real time, bounded) until at least `n` lines contain `needle`.
  bool WaitFor(std::string_view needle, std::size_t n = 1) const {
    std::unique_lock lock(sink_->mu);
    return sink_->changed.wait_for(lock, 10s, [&] { return CountLocked(needle) >= n; });
  }

 private:
  struct Sink final : base::log::Sink {
    void Write(const base::log::Record& record) override {
      {
        std::lock_guard lock(mu);
        lines.push_back(record.message);
      }
      changed.notify_all();
    }
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<std::string> lines;
  };

  std::size_t CountLocked(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& line : sink_->lines)
      n += line.find(needle) != std::string::npos;
    return n;
  }

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<base::log::Sink> previous_;
};

// A connector whose two listen calls do what the test says. Remembers the contexts it was
// given, so a test can see that the connector's work was ended.
class FakeConnector final : public connectors::Connector {
 public:
  using TelemetryListen = std::function<base::Result<connectors::TelemetryStream>(int call)>;
  using SessionListen = std::function<base::Result<connectors::SessionStream>(int call)>;

  // Streams that open at once and deliver what the test sends.
  FakeConnector()
      : telemetry_(std::make_shared<base::Channel<connectors::TelemetryBatch>>()),
        session_(std::make_shared<base::Channel<model::Session>>()) {
    on_telemetry = [this](int) { return telemetry_; };
    on_session = [this](int) { return session_; };
  }

  base::Result<connectors::TelemetryStream> ListenTelemetry(const base::Context& ctx) override {
    Remember(ctx);
    return on_telemetry(++telemetry_calls);
  }
  base::Result<connectors::SessionStream> ListenSession(const base::Context& ctx) override {
    Remember(ctx);
    return on_session(++session_calls);
  }

  void SetOnSourceGone(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    on_gone_ = std::move(callback);
  }
  // Reports the simulator gone, as a connector's thread would.
  void ReportGone() {
    std::function<void()> gone;
    {
      std::lock_guard lock(mu_);
      gone = on_gone_;
    }
    if (gone) gone();
  }

  base::Channel<connectors::TelemetryBatch>& telemetry() { return *telemetry_; }
  base::Channel<model::Session>& session() { return *session_; }

  // True once every context a listen call was given has ended (and there was one).
  bool WorkEnded() const {
    std::lock_guard lock(mu_);
    if (contexts_.empty()) return false;
    for (const auto& c : contexts_) {
      if (!c.Done()) return false;
    }
    return true;
  }

  TelemetryListen on_telemetry;
  SessionListen on_session;
  std::atomic<int> telemetry_calls{0};
  std::atomic<int> session_calls{0};

 private:
  void Remember(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    contexts_.push_back(ctx);
  }

  std::shared_ptr<base::Channel<connectors::TelemetryBatch>> telemetry_;
  std::shared_ptr<base::Channel<model::Session>> session_;
  mutable std::mutex mu_;
  std::vector<base::Context> contexts_;
  std::function<void()> on_gone_;
};

// What reached the handlers, in order, as "<handler> <kind> <id>" (telemetry: DriverID;
// session: ServerName).
class Journal {
 public:
  void Add(std::string entry) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  bool WaitForSize(std::size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entries_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

class RecordingHandler : public DataHandler {
 public:
  RecordingHandler(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}

  void HandleSession(const model::Session& s) override {
    journal_->Add(name_ + " session " + s.ServerName);
  }
  void HandleTelemetry(const model::Telemetry& t) override {
    if (t.DriverID == throw_on_driver) throw std::runtime_error("handler fault");
    journal_->Add(name_ + " telemetry " + std::to_string(t.DriverID));
  }
  // Remembers which tick it was, then takes its samples one by one.
  void HandleTelemetryTick(const model::TelemetryTick& tick) override {
    {
      std::lock_guard lock(ticks_mu_);
      ticks_.push_back(tick.get());
    }
    DataHandler::HandleTelemetryTick(tick);
  }
  std::vector<const void*> Ticks() const {
    std::lock_guard lock(ticks_mu_);
    return ticks_;
  }

  std::uint64_t throw_on_driver = ~std::uint64_t{0};

 protected:
  std::string name_;
  std::shared_ptr<Journal> journal_;

 private:
  mutable std::mutex ticks_mu_;
  std::vector<const void*> ticks_;
};

class ClosingHandler final : public RecordingHandler, public HandlerCloser {
 public:
  using RecordingHandler::RecordingHandler;
  base::Status Close() override {
    journal_->Add(name_ + " close");
    return base::Fail("close failed");  // ignored by the listener
  }
};

inline model::Telemetry Sample(std::uint64_t driver_id) {
  model::Telemetry t;
  t.DriverID = driver_id;
  return t;
}

inline model::Session SessionOn(std::string server, int drivers = 0) {
  model::Session s;
  s.ServerName = std::move(server);
  s.Drivers.resize(static_cast<std::size_t>(drivers));
  return s;
}

}  // namespace stintra::monitor::testing
