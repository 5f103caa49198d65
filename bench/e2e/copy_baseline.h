#pragma once

// The cost floor of reading a simulator: map its shared memory and copy it out whole at the
// rate it is written, and nothing else.

#include <string>
#include <vector>

namespace stintra::bench {

struct CopyTarget {
  std::string name;  // the mapping's name; on POSIX the object "/" + name
  double hz = 0;
};

// "NAME@HZ".
bool ParseCopyTarget(const std::string& text, CopyTarget* out);
std::string FormatCopyTarget(const CopyTarget& target);

// Copies every target at its rate until SIGTERM or SIGINT; the process exit status.
int RunCopyBaseline(const std::vector<CopyTarget>& targets);

}  // namespace stintra::bench
