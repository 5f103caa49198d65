#include "base/context.h"

#include <chrono>

namespace stintra::base {

namespace {

struct StopChild {
  std::shared_ptr<std::stop_source> child;
  void operator()() const noexcept { child->request_stop(); }
};

}  // namespace

struct Context::State {
  std::shared_ptr<std::stop_source> source = std::make_shared<std::stop_source>();
  std::optional<Instant> deadline;
  // Forwards the parent's cancellation; unregisters itself when this scope goes away.
  std::optional<std::stop_callback<StopChild>> from_parent;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

bool Context::Done() const {
  if (state_->source->stop_requested()) return true;
  return state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
}

std::optional<Error> Context::Err() const {
  if (state_->source->stop_requested()) return Error::Of(kErrCanceled);
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return Error::Of(kErrDeadlineExceeded);
  }
  return std::nullopt;
}

std::optional<Instant> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->source->get_token(); }

bool Context::WaitFor(Duration d) const {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool Context::WaitUntil(Instant t) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitUntil(lock, cv, t, [] { return false; });
  return !state_->source->stop_requested() && std::chrono::steady_clock::now() >= t;
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  Wait(lock, cv, [] { return false; });
}

void CancelFunc::operator()() const {
  if (state_) state_->request_stop();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  state->deadline = parent.state_->deadline;
  state->from_parent.emplace(parent.StopToken(), StopChild{state->source});
  CancelFunc cancel(state->source);
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Instant deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace stintra::base
