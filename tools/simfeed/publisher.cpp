#include "simfeed/publisher.h"

#include <algorithm>
#include <chrono>

namespace stintra::simfeed {

Publisher::Publisher(const FeedOptions& options, std::vector<StreamPlan> streams)
    : options_(options),
      clock_(options.clock != nullptr ? options.clock : &base::SystemClock()),
      race_(options.race) {
  options_.time_scale = std::max(options_.time_scale, 0.0);
  streams_.reserve(streams.size());
  for (StreamPlan& plan : streams) {
    Stream s;
    s.plan = std::move(plan);
    streams_.push_back(std::move(s));
  }
}

void Publisher::Step(base::Duration dt) {
  elapsed_ += std::max(dt, base::Duration::zero());
  feed_time_ = std::chrono::duration<double>(elapsed_).count() * options_.time_scale;
  race_.AdvanceTo(feed_time_);
  Poll();
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    if (s.plan.period <= base::Duration::zero() || elapsed_ < s.next_due) continue;
    Write(i);
    s.next_due += s.plan.period;
    if (s.next_due <= elapsed_) s.next_due = elapsed_ + s.plan.period;
  }
}

void Publisher::WriteFrame() {
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    Write(i);
  }
}

base::Status Publisher::Run(const base::Context& ctx) {
  base::Ticker ticker(*clock_, PollPeriod());
  base::Instant last = clock_->Monotonic();
  Step(base::Duration::zero());
  while (ticker.Wait(ctx)) {
    const base::Instant now = clock_->Monotonic();
    Step(now - last);
    last = now;
  }
  return {};
}

base::Duration Publisher::PollPeriod() const {
  base::Duration shortest = std::chrono::milliseconds(100);
  for (const Stream& s : streams_) {
    if (s.plan.period > base::Duration::zero()) shortest = std::min(shortest, s.plan.period);
  }
  return shortest;
}

void Publisher::SetPeriod(std::size_t index, base::Duration period) {
  Stream& s = streams_[index];
  if (s.plan.period <= base::Duration::zero() && period > base::Duration::zero()) {
    s.next_due = elapsed_;
  }
  s.plan.period = period;
}

void Publisher::Stamp(std::size_t index, int car) {
  Stream& s = streams_[index];
  const double session_time = race_.SessionTime() + std::max(0.0, feed_time_ - race_.Time());
  SampleStamp stamp{s.plan.name, ++s.sequence, car, session_time, clock_->Now()};
  s.last = stamp;
  if (sink_) sink_(stamp);
}

void Publisher::StampTorn(std::size_t index) {
  Stream& s = streams_[index];
  if (s.torn_name.empty()) s.torn_name = s.plan.name + ".torn";
  const double session_time = race_.SessionTime() + std::max(0.0, feed_time_ - race_.Time());
  if (sink_) sink_(SampleStamp{s.torn_name, ++s.torn_sequence, -1, session_time, clock_->Now()});
}

std::optional<SampleStamp> Publisher::LastStamp(std::string_view stream) const {
  for (const Stream& s : streams_) {
    if (s.plan.name == stream) return s.last;
  }
  return std::nullopt;
}

std::vector<CarSample> Publisher::SampleAll() const {
  std::vector<CarSample> cars;
  cars.reserve(static_cast<std::size_t>(race_.Cars()));
  for (int i = 0; i < race_.Cars(); ++i) {
    cars.push_back(race_.Sample(i, feed_time_));
  }
  return cars;
}

RaceSnapshot Publisher::Truth() const {
  return RaceSnapshot{feed_time_, race_.Session(), race_.Timing(), SampleAll()};
}

}  // namespace stintra::simfeed
