#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace stintra::updater {

// Starts `program` with `args` in `workDir`, detached from this process: in a session of its
// own, with standard input and output on the null device and none of this process's other
// handles, so it outlives us and can wait for us to exit. Returns once the program has started
// (an error when it could not be started); never waits for it to finish.
base::Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir);

}  // namespace stintra::updater
