#include "base/wait_group.h"

#include <cassert>
#include <exception>
#include <utility>

#include "base/log.h"

namespace stintra::base {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  assert(count_ >= 0 && "WaitGroup counter went negative");
  if (count_ <= 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ <= 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  return ctx.Wait(lock, zero_, [&] { return count_ <= 0; });
}

void RunThreadBody(std::string_view name, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    log::Printf("thread {} ended by an exception: {}", name, e.what());
  } catch (...) {
    log::Printf("thread {} ended by an exception: {}", name, "unknown exception");
  }
}

void TaskGroup::Go(std::string name, std::function<void()> task) {
  std::lock_guard lock(mu_);
  JoinFinishedLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Task{std::thread([name = std::move(name), task = std::move(task), done] {
                            RunThreadBody(name, task);
                            *done = true;
                          }),
                          done});
}

void TaskGroup::JoinFinishedLocked() {
  const auto self = std::this_thread::get_id();
  std::erase_if(threads_, [self](Task& t) {
    // Done means past its last step: the join only waits for the thread to exit.
    if (!t.done->load() || t.thread.get_id() == self) return false;
    t.thread.join();
    return true;
  });
}

std::size_t TaskGroup::Held() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::vector<Task> running;
    {
      std::lock_guard lock(mu_);
      running.swap(threads_);
    }
    if (running.empty()) return;
    bool waiting_on_self = false;
    for (auto& t : running) {
      if (t.thread.get_id() == self) {
        // A task cannot join itself: hand it back to be joined by the group's owner.
        std::lock_guard lock(mu_);
        threads_.push_back(std::move(t));
        waiting_on_self = true;
        continue;
      }
      t.thread.join();
    }
    if (waiting_on_self) return;
  }
}

}  // namespace stintra::base
