#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"

namespace stintra::base {

// Counts outstanding work; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();
  // False when the context ended before the count reached zero.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any zero_;
  int count_ = 0;
};

// Runs `body` as the whole life of the thread called `name`. An exception that escapes it ends
// only this thread: it is logged with the name ("thread %s ended by an exception: %s") instead of
// terminating the process. Such an escape is still a fault, to be fixed where it was thrown.
void RunThreadBody(std::string_view name, const std::function<void()>& body) noexcept;

// Threads that are always joined: by Wait, or at the latest when the group is destroyed; a task
// that has finished is joined by the next Go already, so a long-lived group (one task per sender
// over a whole race) holds no thread that is done. Nothing started here is ever detached. Each
// runs through RunThreadBody under its name.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::string name, std::function<void()> task);
  // Joins every task started so far, including tasks started by tasks while waiting.
  void Wait();
  // Threads started and not yet joined.
  std::size_t Held();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the task's last step
  };
  // Joins the tasks that are done; mu_ held.
  void JoinFinishedLocked();

  std::mutex mu_;
  std::vector<Task> threads_;
};

}  // namespace stintra::base
