#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "monitor/sender.h"

namespace stintra::runtime {

// Makes the sender of one instance. A factory that starts work of its own for a sender ties it
// to `ctx` and joins it in Wait.
class SenderFactory {
 public:
  virtual ~SenderFactory() = default;
  virtual std::shared_ptr<monitor::Sender> NewSender(const base::Context& ctx,
                                                     const std::string& sourceID) = 0;
  // Returns once everything started for the senders has ended (their contexts have ended).
  virtual void Wait() {}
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
