#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "monitor/sender.h"

namespace stintra::runtime {

// Makes the sender of one instance. A factory that starts work of its own for a sender ties it
// to `ctx`, keeps the sender until that work has ended, and joins it in Wait: through its
// factory, the runtime owns its senders.
class SenderFactory {
 public:
  virtual ~SenderFactory() = default;
  virtual std::shared_ptr<monitor::Sender> NewSender(const base::Context& ctx,
                                                     const std::string& sourceID) = 0;
  // The clock of the runtime that uses the factory, given before the first NewSender; the
  // senders' own timing (back-off, ticks) runs on it. A wrapping factory passes it on.
  virtual void SetClock(base::Clock& clock) { (void)clock; }
  // Returns once everything started for the senders has ended (their contexts have ended).
  virtual void Wait() {}
  // At start: sends, with `ctx`, the laps an earlier run kept for servers that may never be seen
  // again, each through a sender of its own that stops once they are delivered.
  virtual void DeliverKeptLaps(const base::Context& ctx) { (void)ctx; }
};

// A function that serves as a SenderFactory.
class SenderFactoryFunc final : public SenderFactory {
 public:
  using Func =
      std::function<std::shared_ptr<monitor::Sender>(const base::Context&, const std::string&)>;
  explicit SenderFactoryFunc(Func func) : func_(std::move(func)) {}

  std::shared_ptr<monitor::Sender> NewSender(const base::Context& ctx,
                                             const std::string& sourceID) override {
    return func_(ctx, sourceID);
  }

 private:
  Func func_;
};

}  // namespace stintra::runtime
