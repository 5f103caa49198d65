/*
 * Implements Context as a shared State holding a stop_source, an optional deadline and the clock
 * that deadline belongs to. WithCancel copies the parent's deadline and clock and registers a
 * callback on the parent's token, so a stop requested on the parent passes to the child and on
 * down the tree. WithDeadline builds on WithCancel and keeps the earlier deadline on the same
 * clock. A clock that is not steady is asked to stop the scope itself, while steady deadlines are
 * checked by reading the clock during waits.
 */
#include "base/context.h"

#include <algorithm>
#include <chrono>

#include "base/clock.h"

namespace stintra::base {

namespace {

// Runs when stop is requested on the parent, or at once when it is registered on a parent that has
// already stopped, and passes the stop on to the child.
struct StopChild {
  std::shared_ptr<std::stop_source> child;
  void operator()() const noexcept { child->request_stop(); }
};

}  // namespace

struct Context::State {
  std::shared_ptr<std::stop_source> source = std::make_shared<std::stop_source>();
  std::optional<Instant> deadline;
  // Null while there is no deadline; Passed tests the deadline first, so this pointer is only read
  // when a deadline is set.
  Clock* clock = nullptr;  // the deadline's
  // Forwards the parent's cancellation; unregisters itself when this scope goes away.
  std::optional<std::stop_callback<StopChild>> from_parent;
};

Context Context::Background() {
  return Context(std::make_shared<State>());
}

namespace {

bool Passed(const std::optional<Instant>& deadline, const Clock* clock) {
  return deadline && clock->Monotonic() >= *deadline;
}

}  // namespace

bool Context::Done() const {
  return state_->source->stop_requested() || Passed(state_->deadline, state_->clock);
}

std::optional<Error> Context::Err() const {
  // A clock that is not the system's stops the scope at the deadline: that is no cancellation.
  if (Passed(state_->deadline, state_->clock)) return Error::Of(kErrDeadlineExceeded);
  if (state_->source->stop_requested()) return Error::Of(kErrCanceled);
  return std::nullopt;
}

std::optional<Instant> Context::Deadline() const {
  return state_->deadline;
}

std::optional<Duration> Context::TimeLeft() const {
  const std::optional<Instant> deadline = state_->deadline;
  if (!deadline) return std::nullopt;
  // Clamped at zero: with a 10s deadline and the clock at 14s, -4s becomes zero.
  return std::max(Duration::zero(), *deadline - state_->clock->Monotonic());
}

std::optional<Instant> Context::SteadyDeadline() const {
  // Deadlines on a clock that is not steady end waits through the stop token that StopAt requests,
  // so no time bound is returned for them.
  if (!state_->deadline || !state_->clock->IsSteady()) return std::nullopt;
  return state_->deadline;
}

std::stop_token Context::StopToken() const {
  return state_->source->get_token();
}

bool Context::WaitFor(Duration d) const {
  // The wait is timed on the steady clock whatever the context's clock is. On a manual clock, only
  // the stop token that StopAt requests ends it early.
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool Context::WaitUntil(Instant t) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so only the stop token or the time limit ends this wait, and the
  // result is worked out from state afterwards.
  WaitUntil(lock, cv, t, [] { return false; });
  // An earlier steady deadline cuts the wait short before t, so the result is false. For example,
  // a context whose deadline has passed returns from WaitFor(1h) at once with false.
  return !state_->source->stop_requested() && std::chrono::steady_clock::now() >= t;
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  Wait(lock, cv, [] { return false; });
}

void CancelFunc::operator()() const {
  // A repeated request_stop does nothing more, so calling a CancelFunc twice is harmless.
  if (state_) state_->request_stop();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  state->deadline = parent.state_->deadline;
  state->clock = parent.state_->clock;
  // When the parent has already stopped, the callback runs here during registration, and the child
  // starts out ended.
  state->from_parent.emplace(parent.StopToken(), StopChild{state->source});
  CancelFunc cancel(state->source);
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Instant deadline, Clock& clock) {
  auto [ctx, cancel] = WithCancel(parent);
  Context::State& state = *ctx.state_;
  // The new deadline is set when none was inherited, when it is on another clock, or when it is
  // earlier. For example, a 2h timeout under a 1h parent on the same clock keeps the 1h deadline.
  if (!state.deadline || state.clock != &clock || deadline < *state.deadline) {
    state.deadline = deadline;
    state.clock = &clock;
    // The shared source converts to a weak_ptr here, so the clock's pending stop does not keep the
    // scope alive.
    if (!clock.IsSteady()) clock.StopAt(deadline, state.source);
  }
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Monotonic() + timeout, clock);
}

}  // namespace stintra::base
