#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace stintra::agent {

// Keeps the last lines logged, as text, for the live view to show under its table while it
// owns the terminal.
class LogTail final : public base::log::Sink {
 public:
  explicit LogTail(std::size_t keep) : keep_(keep) {}

  void Write(const base::log::Record& record) override;
  std::vector<std::string> Lines() const;

 private:
  const std::size_t keep_;
  mutable std::mutex mu_;  // guards lines_
  std::deque<std::string> lines_;
};

}  // namespace stintra::agent
