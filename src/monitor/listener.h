#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_throttle.h"
#include "base/wait_group.h"
#include "monitor/handler.h"
#include "monitor/instance.h"
#include "utils/sslice.h"

namespace stintra::monitor {

// After this long without a first record on a stream, one warning is logged.
inline constexpr base::Duration kSilenceWarning = std::chrono::seconds(10);
// Listen failures of one stream are logged at most once per this interval; the rest are counted.
inline constexpr base::Duration kListenFailureLogInterval = std::chrono::seconds(30);

// Connects one instance's connector to that instance's handlers: opens the session and
// telemetry streams with back-off, hands every record to every handler in list order, and stops
// everything on Close. Each stream has its own opening task and handling loop, so the handlers
// see sessions and telemetry from two threads at once.
//
// Threads: Run, Close and the destructor come from the monitor's thread; the opening tasks and
// handling loops run on tasks_. mu_ guards cancel_, started_ and closed_; the handler list is
// an SSLice with its own lock, never held while a handler runs.
class ConnectorListener {
 public:
  ConnectorListener(std::shared_ptr<const Instance> instance,
                    std::vector<std::shared_ptr<DataHandler>> handlers, base::Clock& clock);
  // Cancels what Run started and waits for it; closes no handler. Not to be destroyed from one
  // of its own handler calls.
  ~ConnectorListener();
  ConnectorListener(const ConnectorListener&) = delete;
  ConnectorListener& operator=(const ConnectorListener&) = delete;

  // Starts opening both streams under a context derived from `ctx` and returns at once. Fails
  // only for an instance without a connector, or a listener already run or closed.
  base::Status Run(const base::Context& ctx);
  // Ends both streams (waiting for a handler call in progress to return), then closes every
  // handler that offers Close, ignoring the results. Also valid on a listener never run.
  void Close();

  // True on the listener's own tasks, that is inside one of its handler calls.
  bool OnOwnTask() const;

 private:
  base::Status OpenWithLog(std::string_view kind, base::LogThrottle& log,
                           const std::function<base::Status()>& listen);
  // A handler raised: the stream's loop ends, and says so.
  void LogHandlerFailure(std::string_view kind, std::string_view what) const;
  template <typename Item>
  using Listen = base::Result<std::shared_ptr<base::Channel<Item>>> (connectors::Connector::*)(
      const base::Context&);

  // A task that opens one stream with back-off, then starts its handling loop.
  template <typename Item>
  void OpenStream(std::string_view kind, const base::Context& ctx, Listen<Item> listen);
  // Starts the stream's handling loop when the connector opened it.
  template <typename Item>
  base::Status StartStream(std::string_view kind, const base::Context& ctx,
                           base::Result<std::shared_ptr<base::Channel<Item>>> opened);
  template <typename Item>
  void HandleStream(const base::Context& ctx, base::Channel<Item>& stream, std::string_view kind);
  void CancelAndJoin();

  const std::shared_ptr<const Instance> instance_;
  const std::string sourceID_;
  utils::SSLice<std::shared_ptr<DataHandler>> handlers_;
  base::Clock& clock_;

  std::mutex mu_;  // guards cancel_, started_ and closed_
  base::CancelFunc cancel_;
  bool started_ = false;
  bool closed_ = false;
  base::TaskGroup tasks_;
};

}  // namespace stintra::monitor
