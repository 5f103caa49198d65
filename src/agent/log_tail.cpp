#include "agent/log_tail.h"

namespace stintra::agent {

void LogTail::Write(const base::log::Record& record) {
  std::string line = base::log::FormatText(record);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > keep_)
    lines_.pop_front();
}

std::vector<std::string> LogTail::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace stintra::agent
