#pragma once

// The lap frame queue: bounded like a LeakyBuffer, and able to put frames whose delivery was not
// confirmed back at its front, in order, so a retried batch keeps the laps' order.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "stintra/ingest/v1/session.pb.h"

namespace stintra::ingest {

using LapFrameRef = std::shared_ptr<const ::stintra::ingest::v1::LapFrame>;

class LapQueue {
 public:
  explicit LapQueue(std::size_t capacity) : capacity_(capacity) {}

  // Appends; when full, the oldest frame is dropped.
  void Add(LapFrameRef frame) {
    std::lock_guard lock(mu_);
    if (frames_.size() >= capacity_) frames_.pop_front();
    frames_.push_back(std::move(frame));
  }

  std::vector<LapFrameRef> GetAll() {
    std::lock_guard lock(mu_);
    std::vector<LapFrameRef> out(std::make_move_iterator(frames_.begin()),
                                 std::make_move_iterator(frames_.end()));
    frames_.clear();
    return out;
  }

  // Puts `frames` (older than everything queued) back in front; beyond the capacity the oldest
  // frames are dropped.
  void PutBackFront(std::vector<LapFrameRef> frames) {
    std::lock_guard lock(mu_);
    frames_.insert(frames_.begin(), std::make_move_iterator(frames.begin()),
                   std::make_move_iterator(frames.end()));
    while (frames_.size() > capacity_)
      frames_.pop_front();
  }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return frames_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<LapFrameRef> frames_;
};

}  // namespace stintra::ingest
