#pragma once

// The I/O thread of a Client: owns the libcurl multi handle and every easy handle, and is the
// only thread that calls into libcurl. Other threads post commands and wake it.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "connect/call.h"
#include "connect/client.h"
#include "connect/gzip.h"

namespace stintra::connect::internal {

// The Connect error for a context that has ended.
base::Error ContextError(const base::Context& ctx);

class IoLoop : public std::enable_shared_from_this<IoLoop> {
 public:
  static base::Result<std::shared_ptr<IoLoop>> Start(ClientOptions options);
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Starts the request of `call`; also arranges for the call's context to reset it.
  void Submit(const std::shared_ptr<Call>& call);
  // The upload of `call` has new bytes (or was half-closed) while paused.
  void Resume(const std::shared_ptr<Call>& call);
  // Ends `call` with `why` unless it is already done.
  void Abort(const std::shared_ptr<Call>& call, base::Error why);
  // Ends every call and joins the thread. Later submissions fail at once.
  void Shutdown();

  const ClientOptions& Options() const { return options_; }
  // The compressors of this client's request messages.
  GzipCompressorPool& Compressors() { return compressors_; }

 private:
  struct Command;
  struct Impl;

  explicit IoLoop(ClientOptions options);
  void Post(Command command);
  void Run();
  // Waits a little for a command: the loop turned without waiting or moving anything.
  void BackOff();

  const ClientOptions options_;
  GzipCompressorPool compressors_;
  std::unique_ptr<Impl> impl_;      // I/O-thread state (the multi handle, active calls)
  std::mutex mu_;                   // guards commands_ and stopping_
  std::condition_variable posted_;  // a command was posted, or the loop is stopping
  std::vector<Command> commands_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace stintra::connect::internal
